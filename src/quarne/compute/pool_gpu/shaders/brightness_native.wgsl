// Brightness on the image's own bytes: each sample of the leading
// `active_channels` of every pixel becomes min(v × factor_int / 1000, 255),
// truncating; other bytes (LA alpha, bytes past byte_len) pass through.
struct Params {
  columns: u32,
  rows: u32,
  channels: u32,
  words: u32,
  factor_int: u32,
  byte_len: u32,
  active_channels: u32,
  _reserved: u32,
}

//! splice word_io.wgsl

//! splice stored_word_main.wgsl

fn shade_word(word: u32) {
  // Any factor of 256,000 or more saturates every nonzero sample, so the
  // product is formed with at most that factor and cannot wrap.
  let factor = min(params.factor_int, 256000u);
  let channels = max(params.channels, 1u);
  let w = input[word];
  var result = 0u;
  for (var lane = 0u; lane < 4u; lane = lane + 1u) {
    var v = (w >> (8u * lane)) & 0xffu;
    let index = 4u * word + lane;
    let scaled = params.active_channels == params.channels ||
                 index % channels < params.active_channels;
    if (index < params.byte_len && scaled) {
      v = min(v * factor / 1000u, 255u);
    }
    result = result | (v << (8u * lane));
  }
  output[word] = result;
}
