// Logical XOR: 255 where exactly one sample is nonzero, else 0, per sample of
// two images.
//! splice chops_bytes.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  return select(0u, 255u, (a != 0u) != (b != 0u));
}
