// 3x3 median on the four byte lanes: the nine clamped window words sorted
// by a nine-phase odd-even transposition network, lane by lane; slot 4 is
// the median.

//! splice size_params.wgsl
//! splice transport_main.wgsl

fn filter_pixel(x: u32, y: u32) -> u32 {
  let width = params.width;
  let height = params.height;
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
  return merge_lanes(s[4], input[y * width + x], 255u);
}
