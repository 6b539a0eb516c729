// ==== transpose geometry =====================================================
// The parameters every Transpose shader reads, and where an output pixel's
// source lies. `width` and `height` are the OUTPUT size; the axis-swapping
// methods (ROTATE_90, ROTATE_270, TRANSPOSE, TRANSVERSE) read a source of
// height × width.

struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  op_code: u32,
  _pad2: u32,
  _pad3: u32,
  _pad4: u32,
}

//! splice word_io.wgsl

fn swaps_axes(op: u32) -> bool {
  return op == 2u || op == 4u || op == 5u || op == 6u;
}

// The source pixel index of output pixel (x, y).
fn source_index(x: u32, y: u32) -> u32 {
  let op = params.op_code;
  var in_w = params.width;
  var in_h = params.height;
  if (swaps_axes(op)) {
    in_w = params.height;
    in_h = params.width;
  }
  var sx = x;
  var sy = y;
  switch op {
    case 0u: { sx = in_w - 1u - x; }
    case 1u: { sy = in_h - 1u - y; }
    case 2u: { sx = in_w - 1u - y; sy = x; }
    case 3u: { sx = in_w - 1u - x; sy = in_h - 1u - y; }
    case 4u: { sx = y; sy = in_h - 1u - x; }
    case 5u: { sx = y; sy = x; }
    case 6u: { sx = in_w - 1u - y; sy = in_h - 1u - x; }
    default: {}
  }
  return sy * in_w + sx;
}


// Native RGB: three bytes a pixel packed into words, rows not word-aligned.
// The 24-bit colour of source pixel i, read across a word boundary where it
// straddles one (the upload pads the last word).
fn load_rgb(i: u32) -> u32 {
  let b = 3u * i;
  let o = b % 4u;
  var v = input[b / 4u] >> (8u * o);
  if (o > 1u) {
    v = v | (input[b / 4u + 1u] << (8u * (4u - o)));
  }
  return v & 0xffffffu;
}

// The colour of output pixel (x, y) of a native RGB source.
fn source_colour(x: u32, y: u32) -> u32 { return load_rgb(source_index(x, y)); }
