// Paste: the source image (`second`) over the destination (`input`) at
// (paste_x, paste_y), blended with an optional mask read at the source pixel.
// Offsets are signed and never overflow: a negative offset is turned into an
// unsigned distance before it is added. Outside pixels keep the destination
// word.
// Flags (word 3): bit 0 the mask is premultiplied ("RGBa"), bit 1 the 16-bit
// samples are stored big-endian, bit 2 the mask is bilevel ("1").
// 16-bit grey images (mode 5) blend whole samples, as the host does: the low
// half of the word holds the sample's two stored bytes.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  paste_flags: u32,
  src_w: u32,
  src_h: u32,
  paste_x: i32,
  paste_y: i32,
  has_mask: u32,
  mask_alpha: u32,
}

//! splice masked_pair.wgsl

//! splice gpu_modes.wgsl

fn mode_has_gb(mode: u32) -> bool { return !mode_is_grey(mode) && mode != MODE_I16; }
// Byte 3 of alpha, four-band and 32-bit words blends with the others.
fn mode_blends_byte3(mode: u32) -> bool {
  return mode_has_alpha(mode) || mode == MODE_CMYK || mode == MODE_RGBX || mode == MODE_I ||
         mode == MODE_F;
}

// The source coordinate of destination coordinate p, or 0xffffffff outside.
fn source_coord(p: u32, offset: i32, extent: u32) -> u32 {
  var s = 0u;
  if (offset >= 0i) {
    let o = u32(offset);
    if (p < o) { return 0xffffffffu; }
    s = p - o;
  } else {
    let k = 0u - u32(offset);
    if (k > 0xffffffffu - p) { return 0xffffffffu; }
    s = p + k;
  }
  if (s >= extent) { return 0xffffffffu; }
  return s;
}

fn blend(s: u32, d: u32, m: u32) -> u32 {
  return (s * m + d * (255u - m) + 127u) / 255u;
}

fn div255(v: u32) -> u32 { return ((v >> 8u) + v) >> 8u; }

// Saturates as the host does: a wrapped sum would turn near-white into
// near-black.
fn blend_premultiplied(s: u32, d: u32, m: u32) -> u32 {
  return min(div255(d * (255u - m) + 128u) + s, 255u);
}

fn blend_byte(s: u32, d: u32, m: u32) -> u32 {
  if ((params.paste_flags & 1u) != 0u) { return blend_premultiplied(s, d, m); }
  return blend(s, d, m);
}

fn swap16(v: u32) -> u32 { return ((v & 0xffu) << 8u) | (v >> 8u); }

// One 16-bit sample from the low half of a word, in value order.
fn sample16(w: u32) -> u32 {
  let v = w & 0xffffu;
  if ((params.paste_flags & 2u) != 0u) { return swap16(v); }
  return v;
}

fn stored16(v: u32) -> u32 {
  if ((params.paste_flags & 2u) != 0u) { return swap16(v); }
  return v;
}

fn paste16(s: u32, d: u32, m: u32) -> u32 {
  let sv = sample16(s);
  let dv = sample16(d);
  var v = dv;
  if (params.has_mask == 0u) {
    v = sv;
  } else if ((params.paste_flags & 4u) != 0u) {
    v = select(dv, sv, m != 0u);
  } else if ((params.paste_flags & 1u) != 0u) {
    v = min(div255(dv * (255u - m) + 128u) + sv, 65535u);
  } else {
    // s16 × 255 + d16 × 255 stays below 2^25.
    v = (sv * m + dv * (255u - m) + 127u) / 255u;
  }
  return (d & 0xffff0000u) | stored16(v);
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let d = input[i];
  let sx = source_coord(gid.x, params.paste_x, params.src_w);
  let sy = source_coord(gid.y, params.paste_y, params.src_h);
  if (sx == 0xffffffffu || sy == 0xffffffffu) {
    output[i] = d;
    return;
  }
  let si = sy * params.src_w + sx;
  let s = second[si];
  var m = 255u;
  if (params.has_mask != 0u) {
    let mw = mask[si];
    m = select(mw & 0xffu, mw >> 24u, params.mask_alpha != 0u);
  }
  if (params.mode == MODE_I16) {
    output[i] = paste16(s, d, m);
    return;
  }
  if (params.has_mask == 0u) {
    output[i] = s;
    return;
  }
  let r = blend_byte(s & 0xffu, d & 0xffu, m);
  var g = (d >> 8u) & 0xffu;
  var b = (d >> 16u) & 0xffu;
  var a = d >> 24u;
  if (mode_has_gb(params.mode)) { g = blend_byte((s >> 8u) & 0xffu, g, m); }
  if (mode_has_gb(params.mode)) { b = blend_byte((s >> 16u) & 0xffu, b, m); }
  if (mode_blends_byte3(params.mode)) { a = blend_byte(s >> 24u, a, m); }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
