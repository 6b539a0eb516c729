// Blend: trunc(clamp(fma(alpha, b − a, a), 0, 255)) in single precision with
// one rounding.
// In mode 9 (four stored bytes) every byte of a word is processed alike, up to the
// valid word count.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,
  alpha: f32,
  _reserved0: u32,
  _reserved1: u32,
  _reserved2: u32,
}

@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

fn mode_has_g(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_b(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_a(mode: u32) -> bool { return mode == 1u || mode == 3u || mode == 4u || mode == 9u; }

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

fn combine(a: u32, b: u32) -> u32 {
  return fused_lerp(params.alpha, b, a);
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  if (params.mode == 9u && i >= params.word_count) {
    return;
  }
  let a = input_a[i];
  let b = input_b[i];
  let r = combine(a & 0xffu, b & 0xffu);
  var g = (a >> 8u) & 0xffu;
  var bl = (a >> 16u) & 0xffu;
  var al = 255u;
  if (mode_has_g(params.mode)) { g = combine(g, (b >> 8u) & 0xffu); }
  if (mode_has_b(params.mode)) { bl = combine(bl, (b >> 16u) & 0xffu); }
  if (mode_has_a(params.mode)) { al = combine(a >> 24u, b >> 24u); }
  output[i] = r | (g << 8u) | (bl << 16u) | (al << 24u);
}
