// Order statistics of the size x size windows of transport words, per
// channel, coordinates clamped to the image; the shader names element
// window_rank(area) of each sorted window. Size 0 or an even size copies.
// Byte lanes take the minimum or maximum directly and any other element by
// bisection; "F" words select by the float order below.

fn window_word(x: u32, y: u32, dx: i32, dy: i32) -> u32 {
  let cx = u32(clamp(i32(x) + dx, 0i, i32(params.width) - 1i));
  let cy = u32(clamp(i32(y) + dy, 0i, i32(params.height) - 1i));
  return input[cy * params.width + cx];
}

// "F" samples: windows of up to 49 are sorted by insertion with the float
// less-than (a NaN never moves and nothing moves past it); larger windows
// take element r of the total order of the bit patterns (negative NaNs,
// -inf .. -0, +0 .. +inf, positive NaNs) of their keys.
fn order_key(bits: u32) -> u32 {
  if ((bits & 0x80000000u) != 0u) { return ~bits; }
  return bits | 0x80000000u;
}

fn float_select(x: u32, y: u32, half: i32, r: u32) -> u32 {
  let side = u32(2 * half + 1);
  if (side * side <= 49u) {
    var f: array<f32, 49>;
    var n = 0u;
    for (var dy = -half; dy <= half; dy = dy + 1) {
      for (var dx = -half; dx <= half; dx = dx + 1) {
        let v = bitcast<f32>(window_word(x, y, dx, dy));
        var j = n;
        while (j > 0u && v < f[j - 1u]) {
          f[j] = f[j - 1u];
          j = j - 1u;
        }
        f[j] = v;
        n = n + 1u;
      }
    }
    return bitcast<u32>(f[r]);
  }
  // Selection without a buffer: a window key as pivot, one counting pass
  // per pivot, the next pivot a pseudo-randomly chosen key on the side that
  // holds element r. Every pass removes the pivot at least, so at most one
  // pass per sample.
  var low = 0u;
  var high = 0xffffffffu;
  var pivot = order_key(window_word(x, y, 0, 0));
  var key = pivot;
  for (var tries = 0u; tries < 225u; tries = tries + 1u) {
    var below = 0u;
    var at_most = 0u;
    var pick_below = 0xffffffffu;
    var next_below = pivot;
    var pick_above = 0xffffffffu;
    var next_above = pivot;
    for (var dy = -half; dy <= half; dy = dy + 1) {
      for (var dx = -half; dx <= half; dx = dx + 1) {
        let k = order_key(window_word(x, y, dx, dy));
        let h = (k ^ (k >> 15u)) * 0x2c1b3c6du;
        if (k < pivot) {
          below = below + 1u;
          if (k >= low && h <= pick_below) { pick_below = h; next_below = k; }
        }
        if (k <= pivot) {
          at_most = at_most + 1u;
        } else if (k <= high && h <= pick_above) {
          pick_above = h;
          next_above = k;
        }
      }
    }
    if (below <= r && r < at_most) {
      key = pivot;
      break;
    }
    if (r < below) {
      high = pivot - 1u;
      pivot = next_below;
    } else {
      low = pivot + 1u;
      pivot = next_above;
    }
  }
  if ((key & 0x80000000u) != 0u) { return key & 0x7fffffffu; }
  return ~key;
}

// Element r of each byte lane's window: the smallest value whose count of
// window samples at or below it exceeds r, found by bisection over 0..255 on
// the four lanes at once; the ends directly.
fn byte_select(x: u32, y: u32, half: i32, r: u32, area: u32) -> vec4<u32> {
  if (r == 0u || r + 1u == area) {
    let largest = r != 0u;
    var v = select(vec4<u32>(255u), vec4<u32>(0u), largest);
    for (var dy = -half; dy <= half; dy = dy + 1) {
      for (var dx = -half; dx <= half; dx = dx + 1) {
        let s = lanes(window_word(x, y, dx, dy));
        v = select(min(v, s), max(v, s), largest);
      }
    }
    return v;
  }
  var low = vec4<u32>(0u);
  var high = vec4<u32>(255u);
  for (var step = 0u; step < 8u; step = step + 1u) {
    let middle = (low + high) >> vec4<u32>(1u);
    var count = vec4<u32>(0u);
    for (var dy = -half; dy <= half; dy = dy + 1) {
      for (var dx = -half; dx <= half; dx = dx + 1) {
        let s = lanes(window_word(x, y, dx, dy));
        count = count + select(vec4<u32>(0u), vec4<u32>(1u), s <= middle);
      }
    }
    let above = count > vec4<u32>(r);
    high = select(high, middle, above);
    low = select(middle + vec4<u32>(1u), low, above);
  }
  return low;
}

//! splice transport_main.wgsl

fn filter_pixel(x: u32, y: u32) -> u32 {
  let centre = input[y * params.width + x];
  let size = min(params.size, 15u);
  if (size == 0u || size % 2u == 0u) {
    return centre;
  }
  let half = i32(size / 2u);
  let area = size * size;
  let r = window_rank(area);
  if (params.mode == MODE_F) {
    return float_select(x, y, half, r);
  }
  return merge_lanes(byte_select(x, y, half, r, area), centre, 255u);
}
