// Multiply followed by Screen with the same second image in one pass:
// m = a × b / 255, then 255 − (255 − m) × (255 − b) / 255, each truncated.
//! splice chops_bytes.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  let m = a * b / 255u;
  return 255u - (255u - m) * (255u - b) / 255u;
}
