// Contrast: C(v, m) = trunc(clamp(fma(factor, v − m, m), 0, 255)) in single
// precision with one rounding, m the image's rounded mean. For CMYK the
// inks use m = 0 and K uses 255 − m, and all four bytes are processed;
// otherwise G and B only for colour modes, alpha (LA, RGBA) copied and
// byte 3 of the other modes 255.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor: f32,
  midpoint: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn mode_has_g(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_b(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_a(mode: u32) -> bool { return mode == 1u || mode == 3u; }

// trunc(clamp(fma(factor, v - base, base), 0, 255)) with the single rounding
// of a fused multiply-add, worked out in integers: a device may carry out
// fma as a product and a sum, rounding twice. The product of the factor's
// significand and |v - base| (at most 255) is exact in 32 bits; the sum lies
// in [whole, whole + 1) and rounds up to whole + 1 only within half a unit
// in the last place of it (ties go up: whole + 1 has an even significand).
fn fused_lerp(factor: f32, v: u32, base: u32) -> u32 {
  let bits = bitcast<u32>(factor);
  let biased = (bits >> 23u) & 0xffu;
  var significand = bits & 0x7fffffu;
  var shift = 149i;  // factor = significand × 2^-shift
  if (biased != 0u) {
    significand = significand | 0x800000u;
    shift = 150i - i32(biased);
  }
  let below = v < base;
  let n = significand * select(v - base, base - v, below);
  if (n == 0u) {
    return min(base, 255u);
  }
  let up = ((bits >> 31u) == 1u) == below;  // the sign of the product
  if (shift <= 0i) {
    return select(0u, 255u, up);
  }
  let k = u32(shift);
  var q = 0u;
  var r = n;
  if (k < 32u) {
    q = n >> k;
    r = n & ((1u << k) - 1u);
  }
  var whole = i32(base) + i32(q);
  if (!up) {
    whole = i32(base) - i32(q) - select(0i, 1i, r != 0u);
  }
  if (whole < 0i) {
    return 0u;
  }
  if (whole >= 255i || r == 0u) {
    return u32(min(whole, 255i));
  }
  // Half a unit in the last place below whole + 1 is 2^-t.
  let t = select(24u - firstLeadingBit(u32(whole)), 25u, whole == 0i);
  var near = false;
  if (up) {
    // Distance to whole + 1: (2^k - r) / 2^k.
    if (k < 32u && k >= t) {
      near = (1u << k) - r <= (1u << (k - t));
    } else if (k == 32u) {
      near = 0u - r <= (1u << (32u - t));
    }
  } else if (k >= t) {
    // Distance to whole + 1: r / 2^k.
    near = k - t >= 32u || r <= (1u << (k - t));
  }
  return u32(whole) + select(0u, 1u, near);
}

fn contrast(v: u32, m: u32) -> u32 {
  return fused_lerp(params.factor, v, m);
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  let w = input[i];
  let cmyk = params.mode == 4u;
  let m = select(params.midpoint, 0u, cmyk);
  let r = contrast(w & 0xffu, m);
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  var a = 255u;
  if (mode_has_g(params.mode)) { g = contrast(g, m); }
  if (mode_has_b(params.mode)) { b = contrast(b, m); }
  if (cmyk) {
    a = contrast(w >> 24u, 255u - min(params.midpoint, 255u));
  } else if (mode_has_a(params.mode)) {
    a = w >> 24u;
  }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
