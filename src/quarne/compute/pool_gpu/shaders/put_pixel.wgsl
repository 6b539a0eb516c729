// PutPixel: only pixel (x, y) changes. R takes byte 0 of the colour, G and B
// when the mode has them, byte 3 for the modes with a fourth channel.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  x: u32,
  y: u32,
  color: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn mode_has_g(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_b(mode: u32) -> bool { return mode >= 2u; }

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  let w = input[i];
  if (gid.x != params.x || gid.y != params.y) {
    output[i] = w;
    return;
  }
  let c = params.color;
  var out = (w & 0xffffff00u) | (c & 0xffu);
  if (mode_has_g(params.mode)) { out = (out & 0xffff00ffu) | (c & 0xff00u); }
  if (mode_has_b(params.mode)) { out = (out & 0xff00ffffu) | (c & 0xff0000u); }
  let m = params.mode;
  if (m == 1u || m == 3u || m == 4u || m == 6u || m == 7u || m == 8u) {
    out = (out & 0x00ffffffu) | (c & 0xff000000u);
  }
  output[i] = out;
}
