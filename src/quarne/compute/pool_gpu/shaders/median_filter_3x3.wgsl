// 3x3 median on the four byte lanes: the nine clamped window words sorted
// by a nine-phase odd-even transposition network, lane by lane; slot 4 is
// the median.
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

fn lanes(w: u32) -> vec4<u32> {
  return vec4<u32>(w & 0xffu, (w >> 8u) & 0xffu, (w >> 16u) & 0xffu, w >> 24u);
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  let width = params.width;
  let height = params.height;
  if (x >= width || y >= height) {
    return;
  }
  var s: array<vec4<u32>, 9>;
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    let cy = u32(clamp(i32(y + dy) - 1i, 0i, i32(height) - 1i));
    for (var dx = 0u; dx < 3u; dx = dx + 1u) {
      let cx = u32(clamp(i32(x + dx) - 1i, 0i, i32(width) - 1i));
      s[dy * 3u + dx] = lanes(input[cy * width + cx]);
    }
  }
  for (var p = 0u; p < 9u; p = p + 1u) {
    for (var i = p % 2u; i + 1u < 9u; i = i + 2u) {
      let lo = min(s[i], s[i + 1u]);
      let hi = max(s[i], s[i + 1u]);
      s[i] = lo;
      s[i + 1u] = hi;
    }
  }
  let m = s[4];
  let centre = input[y * width + x];
  let mode = params.mode;
  var g = (centre >> 8u) & 0xffu;
  var b = (centre >> 16u) & 0xffu;
  var a = 255u;
  if (mode >= 2u) {
    g = m.y;
    b = m.z;
  }
  if (mode == 1u || mode == 3u) {
    a = m.w;
  }
  output[y * width + x] = m.x | (g << 8u) | (b << 16u) | (a << 24u);
}
