// The binomial kernel [1 2 1] x [1 2 1] / 16 on packed LA in integers:
// (sum + 8) >> 4 for grey and alpha. The border ring, and images under
// 3x3, are copied; the kernel words are not read.
const SIDE: u32 = 3u;

//! splice convolution.wgsl
//! splice packed_la.wgsl
//! splice packed_word_main.wgsl

fn row3(x: u32, y: u32, ch: u32) -> u32 {
  return sample_xy(x - 1u, y, ch) + 2u * sample_xy(x, y, ch) + sample_xy(x + 1u, y, ch);
}

fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  if (in_border(x, y)) {
    return sample_xy(x, y, ch);
  }
  let sum = row3(x, y - 1u, ch) + 2u * row3(x, y, ch) + row3(x, y + 1u, ch);
  return (sum + 8u) >> 4u;
}
