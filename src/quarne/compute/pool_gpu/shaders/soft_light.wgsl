// SoftLight: (255 − a)·a·b / 65536 + a·screen(a, b) / 255, every division
// truncating; the sum never exceeds 255.
//! splice chops_bytes.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  let t1 = (255u - a) * a * b / 65536u;
  let t2 = a * (255u - (255u - a) * (255u - b) / 255u) / 255u;
  return t1 + t2;
}
