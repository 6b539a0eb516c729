// ==== two images of one mode =================================================
// The parameter block and bindings of the operations that combine two
// images sample by sample. In the stored-bytes mode only the first
// word_count words are image data.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,
}

@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;
