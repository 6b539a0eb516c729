// The words of Sharpness: the header, then the factor in thousandths.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  grid: u32,  // ROW_GRID where the host plans the row grid, else 0
  factor: u32,
}

//! splice word_io.wgsl
