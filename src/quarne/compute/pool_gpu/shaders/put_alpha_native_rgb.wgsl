// A constant alpha put on packed RGB bytes: one RGBA word a pixel; a pixel
// whose three bytes are not all below `input_bytes` is not written.
struct Params {
  width: u32,
  height: u32,
  alpha: u32,
  input_bytes: u32,
}

@group(0) @binding(0) var<storage, read> rgb: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

fn rgb_byte(index: u32) -> u32 {
  return (rgb[index >> 2u] >> ((index & 3u) * 8u)) & 0xffu;
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  if (3u * i + 2u >= params.input_bytes) {
    return;
  }
  output[i] = rgb_byte(3u * i) | (rgb_byte(3u * i + 1u) << 8u) | (rgb_byte(3u * i + 2u) << 16u) |
              ((params.alpha & 0xffu) << 24u);
}
