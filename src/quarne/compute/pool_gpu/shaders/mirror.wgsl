// Mirror: output column x is source column width - 1 - x.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}

//! splice moved_words.wgsl

fn source_index(x: u32, y: u32) -> u32 { return y * params.width + (params.width - 1u - x); }
