// HardLight: overlay with the roles of the two images swapped.
//! splice chops_bytes.wgsl
//! splice div127.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  if (b < 128u) {
    return div127(b * a);
  }
  return 255u - div127((255u - b) * (255u - a));
}
