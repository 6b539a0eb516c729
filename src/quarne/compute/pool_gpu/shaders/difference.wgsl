// Difference: |a − b| per sample of two images.
//! splice chops_bytes.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  return select(b - a, a - b, a >= b);
}
