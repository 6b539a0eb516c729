// An "L" mask put as the alpha of packed RGB bytes: one RGBA word a pixel.
// Bytes past `rgb_byte_len` or `mask_byte_len` read as 0.
struct Params {
  width: u32,
  height: u32,
  rgb_byte_len: u32,
  mask_byte_len: u32,
}

@group(0) @binding(0) var<storage, read> rgb: array<u32>;
//! splice put_alpha_mask.wgsl

fn rgb_byte(index: u32) -> u32 {
  if (index >= params.rgb_byte_len) {
    return 0u;
  }
  return (rgb[index >> 2u] >> ((index & 3u) * 8u)) & 0xffu;
}

fn colour_of(i: u32) -> u32 {
  return rgb_byte(3u * i) | (rgb_byte(3u * i + 1u) << 8u) | (rgb_byte(3u * i + 2u) << 16u);
}
