// An "L" mask put as the alpha of packed RGB bytes: one RGBA word a pixel.
// Bytes past `rgb_byte_len` or `mask_byte_len` read as 0.
struct Params {
  width: u32,
  height: u32,
  rgb_byte_len: u32,
  mask_byte_len: u32,
}

@group(0) @binding(0) var<storage, read> rgb: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

fn rgb_byte(index: u32) -> u32 {
  if (index >= params.rgb_byte_len) {
    return 0u;
  }
  return (rgb[index >> 2u] >> ((index & 3u) * 8u)) & 0xffu;
}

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
  output[i] = rgb_byte(3u * i) | (rgb_byte(3u * i + 1u) << 8u) | (rgb_byte(3u * i + 2u) << 16u) |
              (alpha << 24u);
}
