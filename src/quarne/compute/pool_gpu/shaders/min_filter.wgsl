// Minimum filter: the running minimum of every pixel's size x size window
// per channel, coordinates clamped to the image. "F" windows select
// as the rank filter does. Size 0 or an even size copies.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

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

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) {
    return;
  }
  let idx = y * params.width + x;
  let size = min(params.size, 15u);
  let centre = input[idx];
  if (size == 0u || size % 2u == 0u) {
    output[idx] = centre;
    return;
  }
  let half = i32(size / 2u);
  if (params.mode == 8u) {
    output[idx] = float_select(x, y, half, 0u);
    return;
  }
  var v = vec4<u32>(255u);
  for (var dy = -half; dy <= half; dy = dy + 1) {
    for (var dx = -half; dx <= half; dx = dx + 1) {
      let w = window_word(x, y, dx, dy);
      v = min(v, vec4<u32>(w & 0xffu, (w >> 8u) & 0xffu, (w >> 16u) & 0xffu, w >> 24u));
    }
  }
  let mode = params.mode;
  var g = (centre >> 8u) & 0xffu;
  var b = (centre >> 16u) & 0xffu;
  var a = 255u;
  if (mode >= 2u) {
    g = v.y;
    b = v.z;
  }
  if (mode == 1u || mode == 3u) {
    a = v.w;
  }
  output[idx] = v.x | (g << 8u) | (b << 16u) | (a << 24u);
}
