// Channel-op invert: every processed sample becomes 255 - v. Alpha (LA,
// RGBA) and K (CMYK) are inverted too; G and B of grey modes are copied,
// byte 3 of the other modes is 255.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn mode_has_g(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_b(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_a(mode: u32) -> bool { return mode == 1u || mode == 3u || mode == 4u; }

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  let w = input[i];
  let r = w & 0xffu;
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  var a = 255u;
  if (mode_has_g(params.mode)) { g = 255u - g; }
  if (mode_has_b(params.mode)) { b = 255u - b; }
  if (mode_has_a(params.mode)) { a = 255u - (w >> 24u); }
  output[i] = (255u - r) | (g << 8u) | (b << 16u) | (a << 24u);
}
