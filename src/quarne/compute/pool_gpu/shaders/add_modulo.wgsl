// AddModulo: (a + b) mod 256 per sample.
//! splice chops_bytes.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  return (a + b) & 0xffu;
}
