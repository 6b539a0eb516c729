// PutAlphaData: every pixel takes its alpha from byte 0 of the mask word. A
// CMYK source (`source_mode` 6) becomes RGB first, as in PutAlpha.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  _unused: u32,
  source_mode: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> unread: array<u32>;
@group(0) @binding(2) var<storage, read> mask: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<u32>;
@group(0) @binding(4) var<uniform> params: Params;

fn muldiv255(a: u32, b: u32) -> u32 {
  let t = a * b + 128u;
  return ((t >> 8u) + t) >> 8u;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  let w = input[i];
  var rgb = w & 0xffffffu;
  if (params.source_mode == 6u) {
    let nk = 255u - (w >> 24u);
    let c = nk - muldiv255(w & 0xffu, nk);
    let m = nk - muldiv255((w >> 8u) & 0xffu, nk);
    let y = nk - muldiv255((w >> 16u) & 0xffu, nk);
    rgb = c | (m << 8u) | (y << 16u);
  }
  output[i] = rgb | ((mask[i] & 0xffu) << 24u);
}
