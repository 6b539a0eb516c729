// The words of a rank filter: the header, the window's side and the rank.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size: u32,
  rank: u32,
}

//! splice word_io.wgsl
