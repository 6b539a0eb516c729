// CropBorder: the (width - 2b) × (height - 2b) inside of the image; nothing
// is written when the border takes half a side or more. G and B are kept
// for colour modes and 0 otherwise; byte 3 is kept for alpha and whole-word
// modes and 255 otherwise.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  border: u32,
}

//! splice word_io.wgsl

//! splice word_bytes.wgsl

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let b = params.border;
  if (b > params.width / 2u || b > params.height / 2u) {
    return;
  }
  let out_w = params.width - 2u * b;
  let out_h = params.height - 2u * b;
  if (gid.x >= out_w || gid.y >= out_h) {
    return;
  }
  let w = input[(b + gid.y) * params.width + b + gid.x];
  output[gid.y * out_w + gid.x] = channel_rules(w, params.mode);
}
