// Direct two-dimensional box blur of radius at most 64 with edge
// replication: weight 65536 / window in integers. Batches blur with the
// separable box passes instead; this is the operation's own entry.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  radius: u32,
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
  let radius = i32(min(params.radius, 64u));
  let side = u32(2i * radius + 1i);
  let weight = 65536u / (side * side);
  var sum = vec4<u32>(0u);
  for (var dy = -radius; dy <= radius; dy = dy + 1) {
    let cy = u32(clamp(i32(y) + dy, 0i, i32(height) - 1i));
    for (var dx = -radius; dx <= radius; dx = dx + 1) {
      let cx = u32(clamp(i32(x) + dx, 0i, i32(width) - 1i));
      sum = sum + lanes(input[cy * width + cx]);
    }
  }
  let v = min((sum * weight + vec4<u32>(32768u)) >> vec4<u32>(16u), vec4<u32>(255u));
  let centre = input[y * width + x];
  let mode = params.mode;
  var g = (centre >> 8u) & 0xffu;
  var b = (centre >> 16u) & 0xffu;
  var a = centre >> 24u;
  if (mode >= 2u) {
    g = v.y;
    b = v.z;
  }
  if (mode == 1u || mode == 3u) {
    a = v.w;
  }
  output[y * width + x] = v.x | (g << 8u) | (b << 16u) | (a << 24u);
}
