// EffectSpread: output pixel i takes input pixel per_pixel[i]; the host draws
// that mapping with the spread's own random loop. A mapping past the image
// keeps the pixel.
//! splice per_pixel_words.wgsl

fn pixel_word(i: u32) -> u32 {
  let source = per_pixel[i];
  return input[select(i, source, source < params.width * params.height)];
}
