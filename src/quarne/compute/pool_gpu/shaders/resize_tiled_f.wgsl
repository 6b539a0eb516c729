// Tiled float resize: a float resize whose windows are too long for one
// dispatch runs in tiles along either axis. A shader of its own, so that
// the resize passes do not carry this road.
//! splice resize_pass.wgsl
//! splice ordered_typed_arith.wgsl

// The table is a tile record: pass (0 horizontal, else vertical), first
// output, first line, outputs, lines, first tap of the slice; four words
// per output (source start, total taps, taps in the slice, word of its
// first weight); then the weight groups. Invocation (x, y) serves output x
// and line y of the tile. Each (line, output) keeps six words at
// ((y × outputs) + x) × 6: the accumulator's significand (two words),
// exponent and sign, the first NaN, and flags (1 NaN, 2 positive infinity,
// 4 negative infinity). Marker 14 adds a slice's taps to them;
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

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (params.mode != MODE_F) { return; }
  if (params.premultiply == 14u) {
    tile_accumulate(gid.x, gid.y);
  } else if (params.premultiply == 15u) {
    tile_store(gid.x, gid.y);
  }
}
