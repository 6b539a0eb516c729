// ExtractBand: one channel as packed grey samples, four to a word. With
// input_layout nonzero the input is the native byte layout (the mode's bands
// to a pixel) and sample p is byte p × bands + channel; otherwise the input
// holds transport words and the sample is byte `channel`, except that
// channel 1 of LA is its alpha in byte 3.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  input_layout: u32,
  channel: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

fn native_byte(b: u32) -> u32 {
  return (input[b / 4u] >> (8u * (b % 4u))) & 0xffu;
}

fn sample(p: u32) -> u32 {
  if (params.input_layout != 0u) {
    return native_byte(p * mode_bands(params.mode) + params.channel);
  }
  var lane = params.channel;
  if (params.mode == MODE_LA && params.channel == 1u) { lane = 3u; }
  return (input[p] >> (8u * min(lane, 3u))) & 0xffu;
}

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let w = gid.x + gid.y * groups.x * 64u;
  let pixels = params.width * params.height;
  if (w >= (pixels + 3u) / 4u) {
    return;
  }
  var packed = 0u;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let p = 4u * w + k;
    if (p < pixels) { packed = packed | (sample(p) << (8u * k)); }
  }
  output[w] = packed;
}
