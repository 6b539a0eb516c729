// ==== inverting transport words ==============================================
// Every processed sample becomes 255 - v: R always, G and B unless the mode
// is grey (whose copies are kept); byte 3 where the splicing shader's
// inverts_byte3 says so, else 255.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

//! splice gpu_modes.wgsl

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
  if (!mode_is_grey(params.mode)) {
    g = 255u - g;
    b = 255u - b;
  }
  if (inverts_byte3(params.mode)) { a = 255u - (w >> 24u); }
  output[i] = (255u - r) | (g << 8u) | (b << 16u) | (a << 24u);
}
