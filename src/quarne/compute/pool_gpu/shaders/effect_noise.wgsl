// EffectNoise: output pixel i is the host-generated noise pixel i.
//! splice per_pixel_words.wgsl

fn pixel_word(i: u32) -> u32 {
  return per_pixel[i];
}
