// ==== vertical typed resize pass ============================================
// The pass over the shader's typed_window_word. The coefficient table holds
// (ymin, count, offset) per output row, then the weights from word 3 × dst_h.
//! splice resize_pass.wgsl

// A typed output sample at column x of output row y, by the path marker.
fn typed_word(x: u32, y: u32) -> u32 {
  let start = u32(coeffs[3u * y]) * params.dst_w + x;
  let base = 3u * params.dst_h + u32(coeffs[3u * y + 2u]);
  return typed_window_word(start, params.dst_w, u32(coeffs[3u * y + 1u]), base,
                           y * params.dst_w + x, params.height == params.dst_h, false);
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h) {
    return;
  }
  output[y * params.dst_w + x] = typed_word(x, y);
}
