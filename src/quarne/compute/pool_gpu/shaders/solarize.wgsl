// Solarize: each processed sample at or above the threshold becomes 255 - v.
// Alpha (LA, RGBA) is copied unchanged; byte 3 of the other modes is 255.
// In mode 9 (four stored bytes) all four bytes of a word are solarized, up
// to the valid word count in _pad; threshold 0 inverts every byte.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  threshold: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn mode_has_g(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_b(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_a(mode: u32) -> bool { return mode == 1u || mode == 3u; }

fn solarize(v: u32) -> u32 {
  return select(v, 255u - v, v >= params.threshold);
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  let w = input[i];
  if (params.mode == 9u) {
    if (i >= params._pad) {
      return;
    }
    output[i] = solarize(w & 0xffu) | (solarize((w >> 8u) & 0xffu) << 8u) |
                (solarize((w >> 16u) & 0xffu) << 16u) | (solarize(w >> 24u) << 24u);
    return;
  }
  let r = solarize(w & 0xffu);
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  var a = 255u;
  if (mode_has_g(params.mode)) { g = solarize(g); }
  if (mode_has_b(params.mode)) { b = solarize(b); }
  if (mode_has_a(params.mode)) { a = w >> 24u; }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
