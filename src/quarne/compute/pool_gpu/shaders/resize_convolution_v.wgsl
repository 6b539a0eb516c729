// Vertical pass of a two-pass resize of byte images: the intermediate of
// dst_w columns into the dst_w × dst_h target. Alpha is filtered first,
// then each colour channel, unpremultiplied by the filtered alpha when the
// horizontal pass premultiplied (alpha 0 leaves the colour as it is); wider
// samples take resize_convolution_v_typed.wgsl. The coefficient table
// holds (ymin, count, offset) per output row, then the weights from word
// 3 × dst_h. With the layout word 0xfffffffe the intermediate and the target
// are packed grey or grey-alpha bytes, one invocation per output word.
//! splice resize_pass.wgsl

// Transport byte of channel c (LA keeps alpha in byte 3).
fn channel_byte(c: u32) -> u32 {
  if (params.channels == 2u && c == 1u) { return 3u; }
  return c;
}

fn filter_channel(x: u32, y: u32, c: u32) -> u32 {
  let ymin = u32(coeffs[3u * y]);
  let count = u32(coeffs[3u * y + 1u]);
  let base = 3u * params.dst_h + u32(coeffs[3u * y + 2u]);
  let shift = 8u * channel_byte(c);
  var sum = 0i;
  for (var t = 0u; t < count; t = t + 1u) {
    let s = (input[(ymin + t) * params.dst_w + x] >> shift) & 0xffu;
    sum = sum + i32(s) * coeffs[base + t];
  }
  return u32(clamp((sum + HALF) >> 22u, 0i, 255i));
}

fn unpremultiply(v: u32, a: u32) -> u32 {
  if (params.premultiply != 1u || a == 0u) { return v; }
  return min(v * 255u / a, 255u);
}

fn byte_word(x: u32, y: u32) -> u32 {
  let ch = params.channels;
  var a = 255u;
  if (ch == 2u || ch == 4u) { a = filter_channel(x, y, ch - 1u); }
  var w = unpremultiply(filter_channel(x, y, 0u), a) | a << 24u;
  if (ch >= 3u) {
    var g = filter_channel(x, y, 1u);
    var b = filter_channel(x, y, 2u);
    if (ch == 4u) {
      g = unpremultiply(g, a);
      b = unpremultiply(b, a);
    }
    w = w | g << 8u | b << 16u;
  }
  return w;
}

// Byte b of packed row words: each output byte sums the same taps over the
// intermediate's byte at the same place, `words` words a row.
fn filter_packed_byte(words: u32, x: u32, y: u32, b: u32) -> u32 {
  let ymin = u32(coeffs[3u * y]);
  let count = u32(coeffs[3u * y + 1u]);
  let base = 3u * params.dst_h + u32(coeffs[3u * y + 2u]);
  var sum = 0i;
  for (var t = 0u; t < count; t = t + 1u) {
    let s = (input[(ymin + t) * words + x] >> (8u * b)) & 0xffu;
    sum = sum + i32(s) * coeffs[base + t];
  }
  return u32(clamp((sum + HALF) >> 22u, 0i, 255i));
}

// Output word x of row y in the packed layout: four grey samples, or two
// grey-alpha pixels whose grey is unpremultiplied by its own alpha; pixels
// past dst_w stay 0.
fn packed_word(words: u32, x: u32, y: u32) -> u32 {
  let ch = params.channels;
  let per_word = 4u / ch;
  var w = 0u;
  for (var k = 0u; k < per_word; k = k + 1u) {
    if (x * per_word + k >= params.dst_w) { break; }
    if (ch == 2u) {
      let a = filter_packed_byte(words, x, y, 2u * k + 1u);
      let l = unpremultiply(filter_packed_byte(words, x, y, 2u * k), a);
      w = w | (l | a << 8u) << (16u * k);
    } else {
      w = w | filter_packed_byte(words, x, y, k) << (8u * k);
    }
  }
  return w;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (params.layout_word == NATIVE_COVER_PACKED_OUTPUT) {
    let words = (params.dst_w * params.channels + 3u) / 4u;
    if (x < words && y < params.dst_h) { output[y * words + x] = packed_word(words, x, y); }
    return;
  }
  if (x >= params.dst_w || y >= params.dst_h) {
    return;
  }
  output[y * params.dst_w + x] = byte_word(x, y);
}
