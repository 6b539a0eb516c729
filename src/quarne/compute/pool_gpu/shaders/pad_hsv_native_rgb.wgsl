// Pad of packed three-byte "HSV" rows whose contained size is the image's
// own: rows inside the image are copied as whole words (both widths are
// multiples of 4, so every row starts on a word boundary), the rest are
// filled with the fill colour's three bytes. One invocation owns four pixels
// (three words) of one output row.
//! splice pad_canvas.wgsl

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let y = gid.y;
  let group = gid.x;
  if (y >= params.dst_h || group >= params.dst_w / 4u) {
    return;
  }
  let o = y * (params.dst_w * 3u / 4u) + group * 3u;
  if (y >= params.offset_y && y - params.offset_y < params.resized_h) {
    let s = (y - params.offset_y) * (params.width * 3u / 4u) + group * 3u;
    output[o] = input[s];
    output[o + 1u] = input[s + 1u];
    output[o + 2u] = input[s + 2u];
    return;
  }
  let r = params.fill & 0xffu;
  let g = (params.fill >> 8u) & 0xffu;
  let b = (params.fill >> 16u) & 0xffu;
  output[o] = r | (g << 8u) | (b << 16u) | (r << 24u);
  output[o + 1u] = g | (b << 8u) | (r << 16u) | (g << 24u);
  output[o + 2u] = b | (r << 8u) | (g << 16u) | (b << 24u);
}
