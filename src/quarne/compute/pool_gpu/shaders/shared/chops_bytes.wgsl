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

//! splice two_inputs.wgsl
