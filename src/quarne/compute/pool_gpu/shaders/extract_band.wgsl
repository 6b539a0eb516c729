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

//! splice input_byte.wgsl

//! splice byte_words_main.wgsl

fn byte_count() -> u32 { return params.width * params.height; }

fn byte_value(p: u32) -> u32 {
  if (params.input_layout != 0u) {
    return byte_at(p * mode_bands(params.mode) + params.channel);
  }
  var lane = params.channel;
  if (params.mode == MODE_LA && params.channel == 1u) { lane = 3u; }
  return (input[p] >> (8u * min(lane, 3u))) & 0xffu;
}
