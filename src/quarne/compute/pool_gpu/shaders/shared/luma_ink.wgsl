// Integer colour steps of the 8-bit modes: the luma of R, G and B, and the
// RGB value of a CMYK ink.

fn luma(r: u32, g: u32, b: u32) -> u32 {
  return (19595u * r + 38470u * g + 7471u * b + 32768u) >> 16u;
}

// Ink c under black ink k: n − c × n / 255 rounded, n = 255 − k.
fn ink_rgb(c: u32, k: u32) -> u32 {
  let nk = 255u - k;
  let p = c * nk + 128u;
  return nk - ((p + (p >> 8u)) >> 8u);
}
