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

//! splice word_io.wgsl

//! splice transport_main.wgsl

fn filter_pixel(x: u32, y: u32) -> u32 {
  let width = params.width;
  let height = params.height;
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
  return merge_lanes(v, centre, centre >> 24u);
}
