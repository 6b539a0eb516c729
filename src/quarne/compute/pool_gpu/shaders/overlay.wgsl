// Overlay: below 128 the product of a and b over 127, above it the inverted
// product of the inverses.
//! splice chops_bytes.wgsl
//! splice div127.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  if (a < 128u) {
    return div127(a * b);
  }
  return 255u - div127((255u - a) * (255u - b));
}
