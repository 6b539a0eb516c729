// Convert between L, LA, RGB, RGBA, CMYK, RGBX and "I;16" sources and the
// targets L, LA, RGB, RGBA, CMYK, YCbCr, HSV, I and F, with the host's
// integer, fixed-point and single-precision steps. Divisions whose rounding
// matters are long divisions in integers, correctly rounded to single
// precision. input_layout selects the input: 0 transport words, 1 packed L
// (source L), 2 native RGB triples (RGB to RGBA only).
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  input_layout: u32,
  target_mode: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

// Targets as the host sends them (gpu_convert_target_word in gpu_modes.h).
const TO_L: u32 = 0u;
const TO_LA: u32 = 1u;
const TO_RGB: u32 = 2u;
const TO_RGBA: u32 = 3u;
const TO_CMYK: u32 = 4u;
const TO_YCBCR: u32 = 5u;
const TO_HSV: u32 = 6u;
const TO_I: u32 = 7u;
const TO_F: u32 = 8u;

//! splice input_byte.wgsl

//! splice luma_ink.wgsl

// n / d correctly rounded to single precision (ties to even), for
// 0 <= n < 2^31, 0 < d < 2^31 and n / d < 2^24; 0 gives +0.0.
fn quotient(n: u32, d: u32) -> f32 {
  if (n == 0u) {
    return 0.0;
  }
  var m = n / d;
  var r = n % d;
  var e = 0i;
  while (m < 0x800000u) {
    r = 2u * r;
    m = 2u * m;
    if (r >= d) {
      m = m + 1u;
      r = r - d;
    }
    e = e + 1i;
  }
  let twice = 2u * r;
  if (twice > d || (twice == d && (m & 1u) == 1u)) {
    m = m + 1u;
  }
  return ldexp(f32(m), -e);
}

// floor(x × 255) for 0 <= x <= 1, exactly, from the bits of x.
fn byte_of_unit(x: f32) -> u32 {
  let bits = bitcast<u32>(x);
  if (bits == 0u) {
    return 0u;
  }
  let exponent = i32((bits >> 23u) & 0xffu) - 127i;
  let shift = 23i - exponent;
  if (shift >= 32i) {
    return 0u;
  }
  let significand = (bits & 0x7fffffu) | 0x800000u;
  return (significand * 255u) >> u32(shift);
}

// One YCbCr term: the integer part of v × c × 64 + 0.5.
fn term(v: u32, c: f32) -> i32 {
  return i32(f32(v) * c * 64.0 + 0.5);
}

fn ycbcr_byte(sum: i32, offset: i32) -> u32 {
  return u32(clamp((sum >> 6u) + offset, 0i, 255i));
}

fn hsv(r: u32, g: u32, b: u32) -> u32 {
  let maxc = max(r, max(g, b));
  let minc = min(r, min(g, b));
  if (maxc == minc) {
    return maxc << 16u;
  }
  let range = maxc - minc;
  var h = 0.0;
  if (r == maxc) {
    if (b == minc) {
      h = 1.0 - quotient(maxc - g, range);
    } else {
      h = quotient(maxc - b, range) - 1.0;
    }
  } else if (g == maxc) {
    if (b == minc) {
      h = 1.0 + quotient(maxc - r, range);
    } else {
      h = 3.0 - quotient(maxc - b, range);
    }
  } else {
    if (r == minc) {
      h = 3.0 + quotient(maxc - g, range);
    } else {
      h = 5.0 - quotient(maxc - r, range);
    }
  }
  // h is a multiple of 2^-24, so this product is an exact integer.
  let m = u32(abs(h) * 16777216.0);
  var n = m;
  if (h < 0.0) {
    n = 6u * 16777216u - m;
  }
  let hue = byte_of_unit(quotient(n, 6u * 16777216u));
  let sat = byte_of_unit(quotient(range, maxc));
  return hue | (sat << 8u) | (maxc << 16u);
}

fn convert(i: u32) -> u32 {
  let src = params.mode;
  let to = params.target_mode;
  var w = 0u;
  if (params.input_layout == 1u && src == MODE_L) {
    let l = byte_at(i);
    w = l * 0x010101u | 0xff000000u;
  } else {
    w = input[i];
  }
  var r = w & 0xffu;
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  var a = w >> 24u;
  var lr = r;
  var lg = g;
  var lb = b;
  if (mode_is_grey(src)) {
    lg = r;
    lb = r;
  }
  if (to == TO_I) {
    return luma(lr, lg, lb);
  }
  if (to == TO_F) {
    return bitcast<u32>(quotient(299u * lr + 587u * lg + 114u * lb, 1000u));
  }
  if (to <= TO_RGBA) {
    let to_grey = to == TO_L || to == TO_LA;
    switch (src) {
      case 0u: {  // L
        if (to != TO_L) { g = r; b = r; a = 255u; }
      }
      case 1u: {  // LA
        if (to == TO_L || to == TO_RGB) { a = 255u; }
        if (to == TO_RGB || to == TO_RGBA) { g = r; b = r; }
      }
      case 2u, 6u: {  // RGB, RGBX
        if (to_grey) {
          let y = luma(r, g, b);
          r = y; g = y; b = y;
        }
        a = 255u;
      }
      case 3u: {  // RGBA
        if (to_grey) {
          let y = luma(r, g, b);
          r = y; g = y; b = y;
        }
        if (to != TO_LA) { a = 255u; }
      }
      case 4u: {  // CMYK
        if (to == TO_RGB) {
          r = ink_rgb(r, a);
          g = ink_rgb(g, a);
          b = ink_rgb(b, a);
          a = 255u;
        }
      }
      default: {}
    }
  }
  if (to == TO_YCBCR) {
    if (mode_is_grey(src)) {
      g = 128u;
      b = 128u;
    } else {
      let y = term(r, 0.299) + term(g, 0.587) + term(b, 0.114);
      let cb = term(r, -0.16874) + term(g, -0.33126) + term(b, 0.5);
      let cr = term(r, 0.5) + term(g, -0.41869) + term(b, -0.08131);
      r = ycbcr_byte(y, 0i);
      g = ycbcr_byte(cb, 128i);
      b = ycbcr_byte(cr, 128i);
    }
    a = 255u;
  } else if (to == TO_HSV) {
    let v = hsv(lr, lg, lb);
    r = v & 0xffu;
    g = (v >> 8u) & 0xffu;
    b = v >> 16u;
    a = 255u;
  } else if (to == TO_CMYK) {
    if (mode_is_grey(src)) {
      a = 255u - r;
      r = 0u;
      g = 0u;
      b = 0u;
    } else {
      r = 255u - r;
      g = 255u - g;
      b = 255u - b;
      a = 0u;
    }
  } else if (src == MODE_I16) {
    let l = min(w & 0xffffu, 255u);
    r = l;
    g = select(0u, l, to >= TO_RGB);
    b = g;
    a = 255u;
  }
  if (to == TO_L || to == TO_LA) {
    g = 0u;
    b = 0u;
  }
  if (to != TO_LA && to != TO_RGBA && to != TO_CMYK) {
    a = 255u;
  }
  return r | (g << 8u) | (b << 16u) | (a << 24u);
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  if (params.input_layout == 2u && params.mode == MODE_RGB && params.target_mode == TO_RGBA) {
    output[i] = byte_at(3u * i) | (byte_at(3u * i + 1u) << 8u) |
                (byte_at(3u * i + 2u) << 16u) | 0xff000000u;
    return;
  }
  output[i] = convert(i);
}
