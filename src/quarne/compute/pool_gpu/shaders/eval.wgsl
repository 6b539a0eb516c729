// Eval: a point lookup of transport words. R through byte 0 of lut[r], G and B
// through bytes 1 and 2 of lut[g], lut[b] when the mode has them, alpha
// through byte 3 of lut[a] for LA, RGBA and CMYK (else 255).
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@group(0) @binding(3) var<storage, read> lut: array<u32>;

//! splice gpu_modes.wgsl

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  let w = input[i];
  let r = lut[w & 0xffu] & 0xffu;
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  var a = 255u;
  if (!mode_is_grey(params.mode)) {
    g = (lut[g] >> 8u) & 0xffu;
    b = (lut[b] >> 16u) & 0xffu;
  }
  if (mode_has_byte3_band(params.mode)) { a = lut[w >> 24u] >> 24u; }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
