// The words of a window filter: the header, then the window's side.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  grid: u32,  // ROW_GRID where the host plans the row grid, else 0
  size: u32,
}

//! splice word_io.wgsl
