// Subtract: the host's table entry at a + 255 − b, per sample of two images.
//! splice chops_lookup.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  return table(a + 255u - b);
}
