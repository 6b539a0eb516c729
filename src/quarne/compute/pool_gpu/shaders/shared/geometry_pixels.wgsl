// ==== Transform at host-computed positions ====================================
// Thirteen geometry words per output pixel say whether it takes the fill, is
// written as 0, or samples the source: kind, four column taps, four row
// words, and the fractions dx and dy as binary64 values. The splicing
// shader defines sampled(base), the value of a sampling pixel whose words
// start at base.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> geometry: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

//! splice transform_words.wgsl
//! splice output_main.wgsl

fn shade_output(x: u32, y: u32) {
  let o = y * params.dst_w + x;
  let base = o * 13u;
  let kind = geometry[base];
  if (kind == 0u) {
    output[o] = fill_word();
  } else if (kind == 2u) {
    output[o] = 0u;
  } else {
    output[o] = sampled(base);
  }
}
