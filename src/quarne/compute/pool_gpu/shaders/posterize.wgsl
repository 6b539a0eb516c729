// Posterize: each processed sample keeps its top `bits` bits.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,  // the valid words of the stored-bytes mode
  bits: u32,
}

//! splice word_io.wgsl

//! splice map_samples.wgsl

fn map_sample(v: u32) -> u32 {
  // Admission keeps bits in 1..8; the shift stays in range whatever comes.
  return v & ((0xffu << ((8u - min(params.bits, 8u)) & 31u)) & 0xffu);
}
