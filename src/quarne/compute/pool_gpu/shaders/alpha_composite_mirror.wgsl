// AlphaComposite fused with Mirror on RGBA: output (x, y) is the source over
// the destination, both read at (width - 1 - x, y). Nothing is written
// unless the source has the destination's size.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  src_w: u32,
  src_h: u32,
}

@group(0) @binding(0) var<storage, read> destination: array<u32>;
@group(0) @binding(1) var<storage, read> source: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

fn mix_channel(coef1: u32, coef2: u32, s: u32, d: u32) -> u32 {
  let t = s * coef1 + d * coef2 + (128u << 7u);
  return (((t >> 8u) + t) >> 8u) >> 7u;
}

fn composite(s: u32, d: u32) -> u32 {
  let sa = s >> 24u;
  if (sa == 0u) {
    return d;
  }
  let outa255 = sa * 255u + (d >> 24u) * (255u - sa);
  let coef1 = sa * 255u * 255u * 128u / outa255;
  let coef2 = 255u * 128u - coef1;
  var out = (((outa255 + 128u) >> 8u) + (outa255 + 128u)) >> 8u << 24u;
  for (var k = 0u; k < 3u; k = k + 1u) {
    out = out | (mix_channel(coef1, coef2, (s >> (8u * k)) & 0xffu, (d >> (8u * k)) & 0xffu) << (8u * k));
  }
  return out;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  if (params.src_w != params.width || params.src_h != params.height) {
    return;
  }
  let row = gid.y * params.width;
  let mirrored = row + params.width - 1u - gid.x;
  output[row + gid.x] = composite(source[mirrored], destination[mirrored]);
}
