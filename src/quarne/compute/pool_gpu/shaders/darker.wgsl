// Darker: the smaller sample of two images.
//! splice chops_bytes.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  return min(a, b);
}
