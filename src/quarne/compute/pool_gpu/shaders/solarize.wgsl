// Solarize: each processed sample at or above the threshold becomes 255 - v;
// threshold 0 inverts every byte.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,  // the valid words of the stored-bytes mode
  threshold: u32,
}

//! splice word_io.wgsl

//! splice map_samples.wgsl

fn map_sample(v: u32) -> u32 {
  return select(v, 255u - v, v >= params.threshold);
}
