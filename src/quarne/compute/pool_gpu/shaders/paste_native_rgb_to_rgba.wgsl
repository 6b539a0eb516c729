// Paste of packed RGB (three bytes a pixel) onto RGBA words: one destination
// pixel per invocation; a pixel under the source takes its three bytes and
// alpha 255, any other keeps its destination word.
//! splice paste_source.wgsl

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) lid: u32,
        @builtin(workgroup_id) wid: vec3<u32>) {
  let p = (wid.y * params.workgroups_x + wid.x) * 64u + lid;
  if (p >= params.destination_pixels) {
    return;
  }
  let s = source_pixel(p);
  if (s == OUTSIDE) {
    output[p] = destination[p];
    return;
  }
  let b = s * 3u;
  output[p] = source_byte(b) | (source_byte(b + 1u) << 8u) | (source_byte(b + 2u) << 16u) |
              0xff000000u;
}
