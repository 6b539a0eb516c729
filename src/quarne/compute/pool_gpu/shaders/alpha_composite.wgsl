// AlphaComposite: the source over the destination, which is read and then
// overwritten in place. A source alpha of 0 keeps the destination word. G and
// B are composited when the mode has them, alpha for LA and RGBA. With `_pad`
// nonzero it is the word count: words at or past it are left alone. Mode 9
// holds two native LA pixels per word (L0, A0, L1, A1), each composited as LA.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}

@group(0) @binding(0) var<storage, read> source: array<u32>;
@group(0) @binding(1) var<storage, read_write> destination: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn mode_has_g(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_b(mode: u32) -> bool { return mode >= 2u; }

fn mix_channel(coef1: u32, coef2: u32, s: u32, d: u32) -> u32 {
  let t = s * coef1 + d * coef2 + (128u << 7u);
  return (((t >> 8u) + t) >> 8u) >> 7u;
}

// The source word over the destination word in transport mode `mode`.
fn composite(s: u32, d: u32, mode: u32) -> u32 {
  let sa = s >> 24u;
  if (sa == 0u) {
    return d;
  }
  let da = d >> 24u;
  let blend = da * (255u - sa);
  let outa255 = sa * 255u + blend;
  let coef1 = sa * 255u * 255u * 128u / outa255;
  let coef2 = 255u * 128u - coef1;
  let r = mix_channel(coef1, coef2, s & 0xffu, d & 0xffu);
  var g = (d >> 8u) & 0xffu;
  var b = (d >> 16u) & 0xffu;
  var a = da;
  if (mode_has_g(mode)) { g = mix_channel(coef1, coef2, (s >> 8u) & 0xffu, g); }
  if (mode_has_b(mode)) { b = mix_channel(coef1, coef2, (s >> 16u) & 0xffu, b); }
  if (mode == 1u || mode == 3u) { a = (((outa255 + 128u) >> 8u) + (outa255 + 128u)) >> 8u; }
  return r | (g << 8u) | (b << 16u) | (a << 24u);
}

// Native LA pixel k (0 or 1) of a word as an LA transport word.
fn la_pixel(w: u32, k: u32) -> u32 {
  let v = w >> (16u * k);
  return (v & 0xffu) | (((v >> 8u) & 0xffu) << 24u);
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  if (params._pad != 0u && i >= params._pad) {
    return;
  }
  let s = source[i];
  let d = destination[i];
  if (params.mode == 9u) {
    let p0 = composite(la_pixel(s, 0u), la_pixel(d, 0u), 1u);
    let p1 = composite(la_pixel(s, 1u), la_pixel(d, 1u), 1u);
    destination[i] = (p0 & 0xffu) | ((p0 >> 24u) << 8u) | ((p1 & 0xffu) << 16u) | ((p1 >> 24u) << 24u);
    return;
  }
  destination[i] = composite(s, d, params.mode);
}
