// Expand: the image framed by a border of `border` fill pixels on every
// side, (width + 2b) × (height + 2b). native_input bit 0: the source holds
// the image's own packed bytes (1, 2, 3 or 4 a pixel for L, LA, RGB,
// RGBA/CMYK); bit 1: the output is the native expanded bytes, one word per
// invocation, with dst_w words per dispatch row and dst_h words in all.
// Otherwise dst_w × dst_h is the output size in transport words.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  native_input: u32,
  border: u32,
  fill: u32,
  dst_w: u32,
  dst_h: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

fn channel_rules(w: u32, mode: u32) -> u32 {
  var out = w & 0xffu;
  if (!mode_is_grey(mode)) { out = out | (w & 0x00ffff00u); }
  // Byte 3 as moved words keep it, but for 32-bit integer samples.
  let keep = mode_has_alpha(mode) || mode == MODE_CMYK || mode == MODE_I16 || mode == MODE_F;
  if (keep) { out = out | (w & 0xff000000u); } else { out = out | 0xff000000u; }
  return out;
}

// Bytes a pixel of the native layouts; 0 for modes without one.
fn native_channels(mode: u32) -> u32 {
  switch (mode) {
    case MODE_L: { return 1u; }
    case MODE_LA: { return 2u; }
    case MODE_RGB: { return 3u; }
    case MODE_RGBA, MODE_CMYK: { return 4u; }
    default: { return 0u; }
  }
}

//! splice input_byte.wgsl

// Source pixel p as a transport word read from the native bytes.
fn native_word(p: u32, channels: u32) -> u32 {
  let k = p * channels;
  let r = byte_at(k);
  if (channels == 1u) {
    return r;
  }
  if (channels == 2u) {
    return r | (byte_at(k + 1u) << 24u);
  }
  var w = r | (byte_at(k + 1u) << 8u) | (byte_at(k + 2u) << 16u);
  if (channels == 4u) {
    w = w | (byte_at(k + 3u) << 24u);
  }
  return w;
}

// Byte `channel` of a pixel in the native layout, from a transport word
// (LA keeps its alpha in byte 3).
fn native_byte(w: u32, channel: u32, mode: u32) -> u32 {
  if (mode == MODE_LA && channel == 1u) {
    return w >> 24u;
  }
  return (w >> (8u * channel)) & 0xffu;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let b = params.border;
  if (b > (0xffffffffu - params.width) / 2u || b > (0xffffffffu - params.height) / 2u) {
    return;
  }
  let out_w = params.width + 2u * b;
  let out_h = params.height + 2u * b;
  let native = (params.native_input & 1u) != 0u;
  let channels = native_channels(params.mode);
  if (native && channels == 0u) {
    return;
  }

  if ((params.native_input & 2u) != 0u) {
    if (channels == 0u || gid.x >= params.dst_w) {
      return;
    }
    let word = gid.y * params.dst_w + gid.x;
    if (word >= params.dst_h) {
      return;
    }
    let bytes = out_w * out_h * channels;
    var result = 0u;
    for (var k = 0u; k < 4u; k = k + 1u) {
      let index = 4u * word + k;
      if (index >= bytes) {
        break;
      }
      let pixel = index / channels;
      let channel = index % channels;
      let x = pixel % out_w;
      let y = pixel / out_w;
      var v = 0u;
      if (x < b || y < b || x - b >= params.width || y - b >= params.height) {
        v = native_byte(params.fill, channel, params.mode);
      } else {
        let p = (y - b) * params.width + (x - b);
        if (native) {
          v = byte_at(p * channels + channel);
        } else {
          v = native_byte(input[p], channel, params.mode);
        }
      }
      result = result | (v << (8u * k));
    }
    output[word] = result;
    return;
  }

  let x = gid.x;
  let y = gid.y;
  if (x >= out_w || y >= out_h) {
    return;
  }
  var w = 0u;
  if (x < b || y < b || x - b >= params.width || y - b >= params.height) {
    w = params.fill;
  } else {
    let p = (y - b) * params.width + (x - b);
    if (native) {
      w = native_word(p, channels);
    } else {
      w = input[p];
    }
  }
  output[y * out_w + x] = channel_rules(w, params.mode);
}
