// Draw: the host draws the operation on a copy of the image; the shader
// writes the drawn pixels.
//! splice per_pixel_words.wgsl

fn pixel_word(i: u32) -> u32 {
  return per_pixel[i];
}
