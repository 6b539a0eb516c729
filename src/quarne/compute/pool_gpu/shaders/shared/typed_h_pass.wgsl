// ==== horizontal typed resize pass ==========================================
// The pass over the shader's typed_window_word. The coefficient table holds
// (xmin, count, offset) per output column, then the weights from word
// 3 × dst_w.
//! splice resize_pass.wgsl

fn row_word(row: u32, x: u32) -> u32 {
  let start = row * params.width + u32(coeffs[3u * x]);
  let base = 3u * params.dst_w + u32(coeffs[3u * x + 2u]);
  return typed_window_word(start, 1u, u32(coeffs[3u * x + 1u]), base, row * params.width + x,
                           params.width == params.dst_w, true);
}

//! splice resize_h_rows.wgsl

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  store_row_word(gid.x, gid.y);
}
