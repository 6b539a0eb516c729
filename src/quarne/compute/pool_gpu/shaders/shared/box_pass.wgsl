// One box pass along AXIS, the shader's (1, 0) or (0, 1): every whole-window
// sample weighs weight, the two samples just outside the window weigh
// edge_weight (24-bit fixed point), coordinates clamped to the image.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  grid: u32,  // ROW_GRID where the host plans the row grid, else 0
  radius_x: u32,
  weight_x: u32,
  edge_weight_x: u32,
  radius_y: u32,
  weight_y: u32,
  edge_weight_y: u32,
}

//! splice word_io.wgsl

struct Pass {
  radius: i32,
  weight: u32,
  edge_weight: u32,
}

// The pass's words along AXIS, the radius at most 64.
fn axis_pass() -> Pass {
  if (AXIS.x != 0i) {
    return Pass(i32(min(params.radius_x, 64u)), params.weight_x, params.edge_weight_x);
  }
  return Pass(i32(min(params.radius_y, 64u)), params.weight_y, params.edge_weight_y);
}

// The product sum rounded to a byte exactly in 32-bit words by splitting
// both weights into 12-bit halves.
fn box_round(sum: u32, edge: u32, p: Pass) -> u32 {
  let high = sum * (p.weight >> 12u) + edge * (p.edge_weight >> 12u);
  let low = sum * (p.weight & 4095u) + edge * (p.edge_weight & 4095u) + 8388608u;
  return min((high >> 12u) + ((((high & 4095u) << 12u) + low) >> 24u), 255u);
}
