// The words of a window filter: the header, then the window's side.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  grid: u32,  // ROW_GRID where the host plans the row grid, else 0
  size: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
