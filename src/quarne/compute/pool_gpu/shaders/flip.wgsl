// Flip: output row y is source row height - 1 - y.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}

//! splice moved_words.wgsl

fn source_index(x: u32, y: u32) -> u32 { return (params.height - 1u - y) * params.width + x; }
