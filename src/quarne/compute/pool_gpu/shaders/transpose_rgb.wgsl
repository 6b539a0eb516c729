// Transpose of native RGB: three bytes a pixel packed into words, rows not
// word-aligned. Invocation n owns output pixels 4n .. 4n + 3, written as the
// three whole words 3n .. 3n + 2, so no two invocations share a word.
// Pixels past the end count as 0 and no word at or past ceil(3 · pixels / 4)
// is written.
//! splice transpose_source.wgsl

@compute @workgroup_size(128)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let n = gid.x;
  let pixels = params.width * params.height;
  if (4u * n >= pixels) {
    return;
  }
  var c: array<u32, 4>;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let j = 4u * n + k;
    c[k] = 0u;
    if (j < pixels) {
      c[k] = source_colour(j % params.width, j / params.width);
    }
  }
  let words = (3u * pixels + 3u) / 4u;
  let base = 3u * n;
  if (base < words) { output[base] = c[0] | (c[1] << 24u); }
  if (base + 1u < words) { output[base + 1u] = (c[1] >> 8u) | (c[2] << 16u); }
  if (base + 2u < words) { output[base + 2u] = (c[2] >> 16u) | (c[3] << 8u); }
}
