// ==== pixels moved whole ====================================================
// Output (x, y) takes the source word at source_index(x, y), which the
// splicing shader defines with its Params. Every byte is copied except byte
// 3 of modes without alpha or a whole-word sample, which is 255.

//! splice word_io.wgsl

//! splice word_bytes.wgsl

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let w = input[source_index(gid.x, gid.y)];
  output[gid.y * params.width + gid.x] = select((w & 0x00ffffffu) | 0xff000000u, w,
                                                mode_keeps_byte3(params.mode));
}
