// Screen: 255 − (255 − a) × (255 − b) / 255, truncated, per sample.
//! splice chops_bytes.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  return 255u - (255u - a) * (255u - b) / 255u;
}
