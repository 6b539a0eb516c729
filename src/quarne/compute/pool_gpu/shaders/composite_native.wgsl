// Composite of two images of one stored layout (a in `input`, b in `second`)
// through a mask, byte by byte: out = (a × m + b × (255 − m) + 127) / 255, with
// m the mask byte `mask_channel` of the pixel the byte belongs to. One
// invocation writes one word of four output bytes; bytes past `byte_length` are
// 0.
struct Params {
  channels: u32,
  mask_channels: u32,
  mask_channel: u32,
  byte_length: u32,
  word_count: u32,
  groups_x: u32,
  _pad0: u32,
  _pad1: u32,
}

//! splice masked_pair.wgsl

fn byte_at(index: u32, which: u32) -> u32 {
  var w = 0u;
  if (which == 0u) {
    w = input[index >> 2u];
  } else if (which == 1u) {
    w = second[index >> 2u];
  } else {
    w = mask[index >> 2u];
  }
  return (w >> ((index & 3u) * 8u)) & 0xffu;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let k = gid.x + gid.y * params.groups_x * 64u;
  if (k >= params.word_count) {
    return;
  }
  var result = 0u;
  for (var lane = 0u; lane < 4u; lane = lane + 1u) {
    let b = 4u * k + lane;
    if (b < params.byte_length) {
      let pixel = b / params.channels;
      let m = byte_at(pixel * params.mask_channels + params.mask_channel, 2u);
      let s = byte_at(b, 0u);
      let d = byte_at(b, 1u);
      result = result | (((s * m + d * (255u - m) + 127u) / 255u) << (8u * lane));
    }
  }
  output[k] = result;
}
