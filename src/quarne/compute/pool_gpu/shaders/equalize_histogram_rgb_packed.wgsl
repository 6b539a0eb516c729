// Histogram gather over packed RGB: pixel i is rebuilt from bytes 3i to 3i + 2
// of the packed words; R, G and B are counted at 0, 256 and 512. With flag bit
// 0 pixels whose mask byte 0 is zero are skipped.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  flags: u32,
}

//! splice histogram_gather.wgsl

//! splice input_byte.wgsl

fn counted_bands() -> u32 {
  return 3u;
}

fn count_pixels(first: u32, stride: u32) {
  let pixels = params.width * params.height;
  for (var i = first; i < pixels; i = i + stride) {
    if ((params.flags & 1u) == 0u || (mask[i] & 0xffu) != 0u) {
      for (var c = 0u; c < 3u; c = c + 1u) {
        atomicAdd(&local_counts[256u * c + byte_at(3u * i + c)], 1u);
      }
    }
    if (i > 0xffffffffu - stride) {
      break;
    }
  }
}
