// 3x3 median on the four byte lanes: the nine clamped window words sorted
// by a nine-phase odd-even transposition network, lane by lane; slot 4 is
// the median.

//! splice size_params.wgsl
//! splice transport_main.wgsl

alias NineSample = vec4<u32>;

//! splice sort_nine.wgsl

fn filter_pixel(x: u32, y: u32) -> u32 {
  let width = params.width;
  let height = params.height;
  var s: array<NineSample, 9>;
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    let cy = u32(clamp(i32(y + dy) - 1i, 0i, i32(height) - 1i));
    for (var dx = 0u; dx < 3u; dx = dx + 1u) {
      let cx = u32(clamp(i32(x + dx) - 1i, 0i, i32(width) - 1i));
      s[dy * 3u + dx] = lanes(input[cy * width + cx]);
    }
  }
  return merge_lanes(sort_nine(s)[4], input[y * width + x], 255u);
}
