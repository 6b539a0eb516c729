// Solarize: each processed sample at or above the threshold becomes 255 - v;
// threshold 0 inverts every byte.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,  // the valid words of the stored-bytes mode
  threshold: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

//! splice map_samples.wgsl

fn map_sample(v: u32) -> u32 {
  return select(v, 255u - v, v >= params.threshold);
}
