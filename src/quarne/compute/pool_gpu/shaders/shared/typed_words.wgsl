// ==== typed output words, every marker ======================================
// The shader's ORDERED_ROADS says whether it carries markers 12 and 13: the
// host gives a pass without them only resizes whose marker is another.
//! splice ordered_typed_arith.wgsl

// The word of a typed output whose window is `count` words `stride` apart
// from `start`, weights from `base`; `own` is the input word at the output's
// own position, copied by the exact markers when the pass keeps its size.
fn typed_window_word(start: u32, stride: u32, count: u32, base: u32, own: u32, same_size: bool,
                     horizontal: bool) -> u32 {
  switch (typed_marker()) {
    case 2u: { return params.channels; }
    case 3u: {
      let w = input[start];
      if (is_nan_word(w)) { return w | 0x00400000u; }
      if (w == 0x80000000u) { return 0u; }
      return w;
    }
    case 4u: {
      if (count != 2u) { return input[start]; }
      let a = bitcast<f32>(input[start]) * 0.5;
      let b = bitcast<f32>(input[start + stride]) * 0.5;
      return bitcast<u32>(a + b);
    }
    case 5u: { return input[own]; }
    case 6u: { return integer_window(start, stride, count, base); }
    // One exact sum for the three kinds: every call site is inlined.
    case 9u, 10u, 11u: {
      if (same_size) { return input[own]; }
      let marker = typed_marker();
      if (marker == 9u) {
        let scan = special_window_scan(start, stride, count, base);
        if (special_found(scan)) { return special_word(scan); }
      }
      return exact_word(marker, start, stride, count, base);
    }
    case 12u, 13u: {
      if (!ORDERED_ROADS) { return input[start]; }
      if (same_size) { return input[own]; }
      let compact = typed_marker() == 13u && count > 8388607u;
      let separate = select(0u, count - count % 16u, horizontal);
      return ordered_window(start, stride, count, base, select(4u, 0u, compact), separate);
    }
    default: { return input[start]; }
  }
}
