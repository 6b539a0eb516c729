// Alpha composite of a source over the destination, in place: the output
// buffer holds the destination and is overwritten. Mode 3: one RGBA pixel a
// word. Mode 9: the stored bytes of an "LA" image, two grey-alpha pixels a
// word, each composited on its own. A source alpha of 0 keeps the pixel.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,
  _reserved0: u32,
  _reserved1: u32,
}

@group(0) @binding(0) var<storage, read> source: array<u32>;
@group(0) @binding(1) var<storage, read_write> destination: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

// Coefficients of one pixel: (coef1, coef2, output alpha).
fn coefficients(sa: u32, da: u32) -> vec3<u32> {
  let blend = da * (255u - sa);
  let outa255 = sa * 255u + blend;
  let coef1 = sa * 255u * 255u * 128u / outa255;
  let coef2 = 255u * 128u - coef1;
  let a = outa255 + 0x80u;
  return vec3<u32>(coef1, coef2, (a + (a >> 8u)) >> 8u);
}

fn channel(s: u32, d: u32, c: vec3<u32>) -> u32 {
  let tmp = s * c.x + d * c.y + 0x4000u;
  return (tmp + (tmp >> 8u)) >> 15u;
}

// One grey-alpha pair in the low 16 bits.
fn composite_la(s: u32, d: u32) -> u32 {
  let sa = (s >> 8u) & 0xffu;
  if (sa == 0u) {
    return d;
  }
  let c = coefficients(sa, (d >> 8u) & 0xffu);
  return channel(s & 0xffu, d & 0xffu, c) | (c.z << 8u);
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  if (params.word_count != 0u && i >= params.word_count) {
    return;
  }
  let s = source[i];
  let d = destination[i];
  if (params.mode == 9u) {
    let lo = composite_la(s & 0xffffu, d & 0xffffu);
    let hi = composite_la(s >> 16u, d >> 16u);
    destination[i] = lo | (hi << 16u);
    return;
  }
  let sa = s >> 24u;
  if (sa == 0u) {
    return;
  }
  let c = coefficients(sa, d >> 24u);
  let r = channel(s & 0xffu, d & 0xffu, c);
  let g = channel((s >> 8u) & 0xffu, (d >> 8u) & 0xffu, c);
  let b = channel((s >> 16u) & 0xffu, (d >> 16u) & 0xffu, c);
  destination[i] = r | (g << 8u) | (b << 16u) | (c.z << 24u);
}
