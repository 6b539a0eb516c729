// Autocontrast lookup table from the histogram, one workgroup. Lanes 0 to
// channels - 1 find their channel's lo and hi (the values at ranks
// `cutoff_low` and `cutoff_high`, both 0 without selected pixels) and the
// scale 255 / d, d = max(1, hi - min(lo, hi)), as a double-precision value:
// a 53-bit significand in units of 2^(e - 52), rounded to nearest, ties to
// even. Lane v then evaluates trunc(v × scale + (-lo × scale)) with each
// product and the sum rounded to 53 significant bits, exactly as double
// arithmetic does, on 64-bit integers held as two 32-bit words.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  masked: u32,  // read by the histogram pass that shares this block
  cutoff_bits: u32,
  cutoff_low: u32,
  cutoff_high: u32,
  selected_pixels: u32,
}

@group(0) @binding(0) var<storage, read> histogram: array<u32>;
@group(0) @binding(1) var<storage, read_write> lut: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

//! splice gpu_modes.wgsl

var<workgroup> low: array<u32, 3>;
var<workgroup> high: array<u32, 3>;
var<workgroup> significand: array<vec2<u32>, 3>;
var<workgroup> exponent: array<u32, 3>;

// 64-bit unsigned integers as (low word, high word).
fn shl(a: vec2<u32>, n: u32) -> vec2<u32> {
  if (n == 0u) { return a; }
  if (n >= 32u) { return vec2<u32>(0u, a.x << (n - 32u)); }
  return vec2<u32>(a.x << n, (a.y << n) | (a.x >> (32u - n)));
}

fn shr(a: vec2<u32>, n: u32) -> vec2<u32> {
  if (n == 0u) { return a; }
  if (n >= 32u) { return vec2<u32>(a.y >> (n - 32u), 0u); }
  return vec2<u32>((a.x >> n) | (a.y << (32u - n)), a.y >> n);
}

fn add_small(a: vec2<u32>, v: u32) -> vec2<u32> {
  let lo = a.x + v;
  return vec2<u32>(lo, a.y + select(0u, 1u, lo < a.x));
}

fn sub(a: vec2<u32>, b: vec2<u32>) -> vec2<u32> {
  return vec2<u32>(a.x - b.x, a.y - b.y - select(0u, 1u, a.x < b.x));
}

// a × v for v below 2^16 and a product below 2^64.
fn mul_small(a: vec2<u32>, v: u32) -> vec2<u32> {
  let t0 = (a.x & 0xffffu) * v;
  let t1 = (a.x >> 16u) * v + (t0 >> 16u);
  return vec2<u32>((t0 & 0xffffu) | (t1 << 16u), a.y * v + (t1 >> 16u));
}

fn bit_length(a: vec2<u32>) -> u32 {
  if (a.y != 0u) { return 64u - countLeadingZeros(a.y); }
  return 32u - countLeadingZeros(a.x);
}

// a rounded to 53 significant bits, ties to even.
fn round53(a: vec2<u32>) -> vec2<u32> {
  let length = bit_length(a);
  if (length <= 53u) { return a; }
  let drop = length - 53u;  // at most 11
  var keep = shr(a, drop);
  let rest = a.x & ((1u << drop) - 1u);
  let half = 1u << (drop - 1u);
  if (rest > half || (rest == half && (keep.x & 1u) == 1u)) {
    keep = add_small(keep, 1u);
  }
  return shl(keep, drop);
}

// The value at rank r of channel c.
fn value_at_rank(c: u32, rank: u32) -> u32 {
  var r = rank;
  for (var i = 0u; i < 256u; i = i + 1u) {
    let n = histogram[256u * c + i];
    if (r < n) { return i; }
    r = r - n;
  }
  return 0u;
}

@compute @workgroup_size(256)
fn main(@builtin(local_invocation_index) v: u32) {
  let channels = select(1u, 3u, !mode_is_grey(params.mode));
  if (v < channels) {
    var lo = 0u;
    var hi = 0u;
    if (params.selected_pixels != 0u) {
      lo = value_at_rank(v, params.cutoff_low);
      hi = value_at_rank(v, params.cutoff_high);
    }
    let d = max(1u, hi - min(lo, hi));
    let whole = 255u / d;
    let e = firstLeadingBit(whole);
    var sig = vec2<u32>(whole, 0u);
    var rem = 255u % d;
    for (var k = 0u; k < 52u - e; k = k + 1u) {
      rem = rem * 2u;
      var bit = 0u;
      if (rem >= d) {
        rem = rem - d;
        bit = 1u;
      }
      sig = add_small(shl(sig, 1u), bit);
    }
    if (2u * rem > d || (2u * rem == d && (sig.x & 1u) == 1u)) {
      sig = add_small(sig, 1u);
    }
    low[v] = lo;
    high[v] = hi;
    significand[v] = sig;
    exponent[v] = e;
  }
  workgroupBarrier();
  var entry = vec3<u32>(v, v, v);
  for (var c = 0u; c < channels; c = c + 1u) {
    let lo = low[c];
    let hi = high[c];
    if (hi <= lo) {
      continue;
    }
    if (v <= lo) {
      entry[c] = 0u;
    } else if (v > hi) {
      entry[c] = 255u;
    } else {
      let sig = significand[c];
      let p = round53(mul_small(sig, v));
      let q = round53(mul_small(sig, lo));
      let sum = round53(sub(p, q));
      let whole = shr(sum, 52u - exponent[c]);
      entry[c] = select(min(whole.x, 255u), 255u, whole.y != 0u);
    }
  }
  lut[v] = entry.x | (entry.y << 8u) | (entry.z << 16u) | (255u << 24u);
}
