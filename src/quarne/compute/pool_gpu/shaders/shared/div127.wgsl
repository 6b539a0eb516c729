// p / 127 truncated for p in 0..32640, without a division.
fn div127(p: u32) -> u32 {
  let n = p + 1u;
  return (n + (n >> 7u) + (n >> 14u)) >> 7u;
}
