// Multiply: a × b / 255, truncated, per sample of two images.
//! splice chops_bytes.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  return a * b / 255u;
}
