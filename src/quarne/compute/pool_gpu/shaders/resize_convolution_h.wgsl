// Horizontal pass of a two-pass resize: the source into an intermediate of
// dst_w columns and the source's rows. Byte images are filtered in the
// resampler's 22-bit fixed point (colour premultiplied by its pixel's alpha
// when asked); float, INT32 and 16-bit samples follow the path marker in the
// premultiply word. The coefficient table holds (xmin, count, offset) per
// output column, then the weights from word 3 × dst_w. With the layout word
// 0xfffffffe native grey or grey-alpha bytes come in and go out packed, one
// invocation per output word; a layout word below the markers is the first
// source row a boxed resize's crop starts at.
//! splice resize_pass.wgsl

// Channel c of source pixel px on row: byte c of the transport word (LA keeps
// alpha in byte 3), or the tightly packed native bytes.
fn sample(row: u32, px: u32, c: u32) -> u32 {
  let ch = params.channels;
  if (params.layout_word >= NATIVE_COVER_PACKED_OUTPUT) {
    let i = (row * params.width + px) * ch + c;
    return (input[i >> 2u] >> (8u * (i & 3u))) & 0xffu;
  }
  var b = c;
  if (ch == 2u && c == 1u) { b = 3u; }
  return (input[row * params.width + px] >> (8u * b)) & 0xffu;
}

fn filter_channel(row: u32, x: u32, c: u32) -> u32 {
  let xmin = u32(coeffs[3u * x]);
  let count = u32(coeffs[3u * x + 1u]);
  let base = 3u * params.dst_w + u32(coeffs[3u * x + 2u]);
  let ch = params.channels;
  let premul = params.premultiply == 1u && c + 1u < ch;
  var sum = 0i;
  for (var t = 0u; t < count; t = t + 1u) {
    var s = sample(row, xmin + t, c);
    if (premul) { s = (s * sample(row, xmin + t, ch - 1u) + 127u) / 255u; }
    sum = sum + i32(s) * coeffs[base + t];
  }
  return u32(clamp((sum + HALF) >> 22u, 0i, 255i));
}

fn byte_word(row: u32, x: u32) -> u32 {
  let ch = params.channels;
  var w = filter_channel(row, x, 0u);
  if (ch >= 3u) { w = w | filter_channel(row, x, 1u) << 8u | filter_channel(row, x, 2u) << 16u; }
  if (ch == 2u || ch == 4u) { w = w | filter_channel(row, x, ch - 1u) << 24u; }
  else { w = w | 0xff000000u; }
  return w;
}

// A typed output sample of row `row`, column x, by the path marker.
fn typed_word(row: u32, x: u32) -> u32 {
  let start = row * params.width + u32(coeffs[3u * x]);
  let base = 3u * params.dst_w + u32(coeffs[3u * x + 2u]);
  return typed_window_word(start, 1u, u32(coeffs[3u * x + 1u]), base, row * params.width + x,
                           params.width == params.dst_w, true);
}

//! splice exact_typed_arith.wgsl

// ==== tiled float resize (markers 14 and 15) =================================
// A float resize whose windows are too long for one dispatch runs in tiles
// along either axis. The table is a tile record: pass (0 horizontal, else
// vertical), first output, first line, outputs, lines, first tap of the
// slice; four words per output (source start, total taps, taps in the
// slice, word of its first weight); then the weight groups. Invocation
// (x, y) serves output x and line y of the tile. Each (line, output) keeps
// six words at ((y × outputs) + x) × 6: the accumulator's significand (two
// words), exponent and sign, the first NaN, and flags (1 NaN, 2 positive
// infinity, 4 negative infinity). Marker 14 adds a slice's taps to them;
// marker 15 stores each as f32, the only rounding to f32 of the window.
const TILE_NAN: u32 = 1u;
const TILE_POSITIVE: u32 = 2u;
const TILE_NEGATIVE: u32 = 4u;

fn tile_word(i: u32) -> u32 {
  return u32(coeffs[i]);
}

// The flags of a scan whose infinities and NaNs include the state's own.
fn tile_flags(scan: SpecialScan) -> u32 {
  return select(0u, TILE_NAN, scan.has_nan) | select(0u, TILE_POSITIVE, scan.positive) |
         select(0u, TILE_NEGATIVE, scan.negative);
}

fn tile_accumulate(x: u32, y: u32) {
  let outputs = tile_word(3u);
  if (x >= outputs || y >= tile_word(4u)) { return; }
  let vertical = tile_word(0u) != 0u;
  let line = tile_word(2u) + y;
  let tap_start = tile_word(5u);
  let first = tile_word(6u + 4u * x);
  let total = tile_word(7u + 4u * x);
  let taps = tile_word(8u + 4u * x);
  let base = tile_word(9u + 4u * x);
  let at = (y * outputs + x) * 6u;
  var state = ordered_zero();
  var scan = no_special();
  if (tap_start != 0u) {
    let flags = output[at + 5u];
    scan = SpecialScan(output[at + 4u], (flags & TILE_NAN) != 0u, (flags & TILE_POSITIVE) != 0u,
                       (flags & TILE_NEGATIVE) != 0u);
    state = Ordered(vec2<u32>(output[at], output[at + 1u]), bitcast<i32>(output[at + 2u]),
                    output[at + 3u] != 0u, ORDERED_FINITE);
    if (scan.has_nan) {
      state.kind = ORDERED_NAN;
    } else if (scan.positive != scan.negative) {
      state = Ordered(vec2<u32>(0u, 0u), 0, scan.negative, ORDERED_INFINITE);
    }
  }
  // Horizontal windows round the products of their whole blocks of 16 taps
  // on their own, as the CPU's row sums do.
  let separate = select(total - total % 16u, 0u, vertical);
  for (var t = 0u; t < taps; t = t + 1u) {
    let k = tap_start + t;
    var i = line * params.width + first + k;
    if (vertical) { i = (first + k) * params.width + line; }
    let b = input[i];
    let w = weight_at(base + 4u * t);
    if (((b >> 23u) & 0xffu) == 0xffu) {
      scan = special_scan(scan, b, w);
      continue;
    }
    state = ordered_add(state, sample_product(KIND_F32, b, w), k < separate);
  }
  // An accumulator that overflowed joins the flags.
  if (state.kind == ORDERED_NAN && !scan.has_nan) {
    scan.nan = 0x7fc00000u;
    scan.has_nan = true;
  }
  if (state.kind == ORDERED_INFINITE) {
    scan.positive = scan.positive || !state.negative;
    scan.negative = scan.negative || state.negative;
    if (scan.positive && scan.negative && !scan.has_nan) {
      scan.nan = 0x7fc00000u;
      scan.has_nan = true;
    }
  }
  output[at] = state.mag.x;
  output[at + 1u] = state.mag.y;
  output[at + 2u] = bitcast<u32>(state.exponent);
  output[at + 3u] = select(0u, 1u, state.negative);
  output[at + 4u] = scan.nan;
  output[at + 5u] = tile_flags(scan);
}

fn tile_store(x: u32, y: u32) {
  let outputs = tile_word(3u);
  if (x >= outputs || y >= tile_word(4u)) { return; }
  let out_index = tile_word(1u) + x;
  let line = tile_word(2u) + y;
  let at = (y * outputs + x) * 6u;
  let flags = input[at + 5u];
  var v = 0u;
  if ((flags & TILE_NAN) != 0u) {
    v = input[at + 4u];
  } else if ((flags & (TILE_POSITIVE | TILE_NEGATIVE)) == (TILE_POSITIVE | TILE_NEGATIVE)) {
    v = 0x7fc00000u;
  } else if ((flags & TILE_POSITIVE) != 0u) {
    v = 0x7f800000u;
  } else if ((flags & TILE_NEGATIVE) != 0u) {
    v = 0xff800000u;
  } else {
    v = ordered_to_f32(Ordered(vec2<u32>(input[at], input[at + 1u]), bitcast<i32>(input[at + 2u]),
                               input[at + 3u] != 0u, ORDERED_FINITE));
  }
  if (tile_word(0u) != 0u) {
    output[out_index * params.dst_w + line] = v;
  } else {
    output[line * params.dst_w + out_index] = v;
  }
}
// ==== end of tiled float resize ===============================================

// Output word x of row y in the packed layout: 4 / channels consecutive
// pixels, their channels as consecutive bytes; pixels past dst_w stay 0.
fn packed_word(y: u32, x: u32) -> u32 {
  let ch = params.channels;
  let per_word = 4u / ch;
  var w = 0u;
  for (var k = 0u; k < per_word; k = k + 1u) {
    let px = x * per_word + k;
    if (px >= params.dst_w) { break; }
    for (var c = 0u; c < ch; c = c + 1u) {
      w = w | filter_channel(y, px, c) << (8u * (k * ch + c));
    }
  }
  return w;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (params.mode == MODE_F && params.premultiply == 14u) {
    tile_accumulate(x, y);
    return;
  }
  if (params.mode == MODE_F && params.premultiply == 15u) {
    tile_store(x, y);
    return;
  }
  if (params.layout_word == NATIVE_COVER_PACKED_OUTPUT) {
    let words = (params.dst_w * params.channels + 3u) / 4u;
    if (x < words && y < params.height) { output[y * words + x] = packed_word(y, x); }
    return;
  }
  if (x >= params.dst_w || y >= params.height) {
    return;
  }
  var row = y;
  if (params.layout_word < NATIVE_COVER_PACKED_OUTPUT) { row = y + params.layout_word; }
  if (row >= params.height) {
    return;
  }
  if (params.mode == MODE_I16 || params.mode >= MODE_I) {
    output[y * params.dst_w + x] = typed_word(row, x);
  } else {
    output[y * params.dst_w + x] = byte_word(row, x);
  }
}
