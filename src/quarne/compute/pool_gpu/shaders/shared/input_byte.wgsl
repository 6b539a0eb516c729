// Byte k of the input buffer, read as a run of bytes.
fn byte_at(k: u32) -> u32 {
  return (input[k / 4u] >> (8u * (k % 4u))) & 0xffu;
}
