// ==== pad canvas =============================================================
// The parameters every Pad placement shares: the resize passes' header (whose
// layout word the placement does not read), the resized_w × resized_h image
// and where it lies on the dst_w × dst_h canvas of `fill`.

struct Params {
  width: u32,
  height: u32,
  mode: u32,
  layout_word: u32,
  resized_w: u32,
  resized_h: u32,
  channels: u32,
  premultiply: u32,
  dst_w: u32,
  dst_h: u32,
  fill: u32,
  offset_x: u32,
  offset_y: u32,
  _pad1: u32,
  _pad2: u32,
  _pad3: u32,
}

//! splice word_io.wgsl

const NOT_PLACED: u32 = 0xffffffffu;

// Index of the resized pixel at canvas (x, y), or NOT_PLACED where the fill
// shows. Differences are taken only once the offsets are passed, so none
// wraps.
fn placed_index(x: u32, y: u32) -> u32 {
  if (x >= params.offset_x && y >= params.offset_y && x - params.offset_x < params.resized_w &&
      y - params.offset_y < params.resized_h) {
    return (y - params.offset_y) * params.resized_w + (x - params.offset_x);
  }
  return NOT_PLACED;
}
