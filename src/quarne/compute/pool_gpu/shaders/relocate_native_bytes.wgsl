// Byte relocation on native layouts: every output byte b of dst_w × dst_h ×
// channels bytes takes component b mod channels of pixel b / channels from a
// source position the opcode gives (flips, transposes, placement by an
// offset). A source outside the image gives the fill component.
struct Params {
  src_w: u32,
  src_h: u32,
  dst_w: u32,
  dst_h: u32,
  channels: u32,
  opcode: u32,
  offset_x: u32,
  offset_y: u32,
  fill: u32,
}

//! splice word_io.wgsl

fn fill_component(component: u32) -> u32 {
  if (params.channels == 1u) { return params.fill & 0xffu; }
  if (params.channels == 2u) { return select(params.fill >> 24u, params.fill & 0xffu, component == 0u); }
  return (params.fill >> (8u * component)) & 0xffu;
}

fn byte_value(b: u32) -> u32 {
  let c = params.channels;
  let pixel = b / c;
  let component = b % c;
  let x = pixel % params.dst_w;
  let y = pixel / params.dst_w;
  var sx = x;
  var sy = y;
  switch (params.opcode) {
    case 0u: { sx = params.src_w - 1u - x; }
    case 1u: { sy = params.src_h - 1u - y; }
    case 2u: { sx = params.src_w - 1u - y; sy = x; }
    case 3u: { sx = params.src_w - 1u - x; sy = params.src_h - 1u - y; }
    case 4u: { sx = y; sy = params.src_h - 1u - x; }
    case 5u: { sx = y; sy = x; }
    case 6u: { sx = params.src_w - 1u - y; sy = params.src_h - 1u - x; }
    case 7u: { sx = x + params.offset_x; sy = y + params.offset_y; }
    case 8u: {
      if (x < params.offset_x || y < params.offset_y) { return fill_component(component); }
      sx = x - params.offset_x;
      sy = y - params.offset_y;
    }
    default: {}
  }
  // Wrapped subtractions land past the source and take the fill.
  if (sx >= params.src_w || sy >= params.src_h) { return fill_component(component); }
  let s = (sy * params.src_w + sx) * c + component;
  return (input[s / 4u] >> (8u * (s % 4u))) & 0xffu;
}

//! splice byte_words_main.wgsl

fn byte_count() -> u32 { return params.dst_w * params.dst_h * params.channels; }
