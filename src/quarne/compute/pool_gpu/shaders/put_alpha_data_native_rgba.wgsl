// An "L" mask put as the alpha of RGBA words: bytes 0 to 2 are kept, byte 3
// becomes the mask byte (0 past `mask_byte_len`).
struct Params {
  width: u32,
  height: u32,
  mask_byte_len: u32,
  _reserved: u32,
}

@group(0) @binding(0) var<storage, read> rgba: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  var alpha = 0u;
  if (i < params.mask_byte_len) {
    alpha = (mask[i >> 2u] >> ((i & 3u) * 8u)) & 0xffu;
  }
  output[i] = (rgba[i] & 0x00ffffffu) | (alpha << 24u);
}
