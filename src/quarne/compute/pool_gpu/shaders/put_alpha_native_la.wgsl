// A uniform alpha on the stored bytes of an "LA" or "PA" image: bytes 1 and
// 3 of every word (the alphas of its two pixels) become `alpha`; the grey or
// palette-index bytes are kept.
struct Params {
  columns: u32,
  rows: u32,
  mode: u32,
  words: u32,
  alpha: u32,
}

//! splice word_io.wgsl

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.columns || gid.y >= params.rows) {
    return;
  }
  let i = gid.y * params.columns + gid.x;
  if (i >= params.words) {
    return;
  }
  let a = params.alpha & 0xffu;
  output[i] = (input[i] & 0x00ff00ffu) | (a << 8u) | (a << 24u);
}
