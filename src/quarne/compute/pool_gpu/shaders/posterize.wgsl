// Posterize: each processed sample keeps its top `bits` bits.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,  // the valid words of the stored-bytes mode
  bits: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

//! splice map_samples.wgsl

fn map_sample(v: u32) -> u32 {
  // Admission keeps bits in 1..8; the shift stays in range whatever comes.
  return v & ((0xffu << ((8u - min(params.bits, 8u)) & 31u)) & 0xffu);
}
