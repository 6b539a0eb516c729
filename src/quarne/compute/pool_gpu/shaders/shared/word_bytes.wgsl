// ==== which bytes a transport word keeps ====================================
//! splice gpu_modes.wgsl

// Bytes 1 and 2 are the G and B bands of a colour word.
fn mode_is_colour(mode: u32) -> bool {
  return mode == MODE_RGB || mode == MODE_RGBA || mode == MODE_CMYK || mode == MODE_RGBX;
}

// Byte 3 is a band of its own (alpha, CMYK's K) or part of a whole-word
// sample, so operations that move pixels keep it.
fn mode_keeps_byte3(mode: u32) -> bool {
  return mode_has_alpha(mode) || mode == MODE_CMYK || mode_is_wide(mode);
}

// A moved word as its mode stores it: G and B for all but grey modes (else
// 0), byte 3 where the mode keeps it (else 255).
fn channel_rules(w: u32, mode: u32) -> u32 {
  var out = w & 0xffu;
  if (!mode_is_grey(mode)) { out = out | (w & 0x00ffff00u); }
  if (mode_keeps_byte3(mode)) { out = out | (w & 0xff000000u); } else { out = out | 0xff000000u; }
  return out;
}
