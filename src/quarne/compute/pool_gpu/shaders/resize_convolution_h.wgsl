// Horizontal pass of a two-pass resize of byte images: the source into an
// intermediate of dst_w columns and the source's rows, filtered in the
// resampler's 22-bit fixed point (colour premultiplied by its pixel's alpha
// when asked); wider samples take resize_convolution_h_typed.wgsl. The
// coefficient table holds (xmin, count, offset) per output column, then the
// weights from word 3 × dst_w. With the layout word 0xfffffffe native grey
// or grey-alpha bytes come in and go out packed, one invocation per output
// word.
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

fn row_word(row: u32, x: u32) -> u32 {
  let ch = params.channels;
  var w = filter_channel(row, x, 0u);
  if (ch >= 3u) { w = w | filter_channel(row, x, 1u) << 8u | filter_channel(row, x, 2u) << 16u; }
  if (ch == 2u || ch == 4u) { w = w | filter_channel(row, x, ch - 1u) << 24u; }
  else { w = w | 0xff000000u; }
  return w;
}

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

//! splice resize_h_rows.wgsl

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (params.layout_word == NATIVE_COVER_PACKED_OUTPUT) {
    let words = (params.dst_w * params.channels + 3u) / 4u;
    if (x < words && y < params.height) { output[y * words + x] = packed_word(y, x); }
    return;
  }
  store_row_word(x, y);
}
