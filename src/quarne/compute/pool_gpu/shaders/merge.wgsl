// Merge of bands. In the planes mode (MODE_L_PLANES) three "L" planes become
// packed RGB: band 0 from its own buffer, bands 1 and 2 back to back in the
// second (band 2 from byte num_bands); each invocation owns four pixels and
// writes their three words. In this mode width is the grid's row length in
// invocations, height the number of four-pixel groups, word_count the output
// word count and num_bands the pixel count.
// Otherwise (the batch's Merge) the bands are transport words with the
// sample in byte 0: band 0 in the first buffer, the others at word offsets
// 0, n and 2n of the second (n = width × height). R is band 0; two bands give
// alpha band 1; three give G and B; four give G, B and A. Missing G and B
// are 0 and a missing alpha 255.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,
  num_bands: u32,
  _r0: u32,
  _r1: u32,
  _r2: u32,
}

@group(0) @binding(0) var<storage, read> band0: array<u32>;
@group(0) @binding(1) var<storage, read> extra_bands: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

//! splice gpu_modes.wgsl

fn band0_byte(i: u32) -> u32 {
  return (band0[i / 4u] >> ((i % 4u) * 8u)) & 0xffu;
}

fn extra_byte(i: u32) -> u32 {
  return (extra_bands[i / 4u] >> ((i % 4u) * 8u)) & 0xffu;
}

// The three bytes of pixel p as b2 << 16 | b1 << 8 | b0; zero past the end.
fn pixel(p: u32) -> u32 {
  if (p >= params.num_bands) {
    return 0u;
  }
  return band0_byte(p) | (extra_byte(p) << 8u) | (extra_byte(params.num_bands + p) << 16u);
}

fn merge_transport(x: u32, y: u32) {
  if (x >= params.width || y >= params.height) {
    return;
  }
  let i = y * params.width + x;
  let n = params.width * params.height;
  let r = band0[i] & 0xffu;
  var g = 0u;
  var b = 0u;
  var a = 255u;
  if (params.num_bands == 2u) {
    a = extra_bands[i] & 0xffu;
  } else if (params.num_bands >= 3u) {
    g = extra_bands[i] & 0xffu;
    b = extra_bands[n + i] & 0xffu;
    if (params.num_bands >= 4u) {
      a = extra_bands[2u * n + i] & 0xffu;
    }
  }
  output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (params.mode != MODE_L_PLANES) {
    merge_transport(gid.x, gid.y);
    return;
  }
  let g = gid.x + gid.y * params.width;
  if (g >= params.height) {
    return;
  }
  let p0 = pixel(4u * g);
  let p1 = pixel(4u * g + 1u);
  let p2 = pixel(4u * g + 2u);
  let p3 = pixel(4u * g + 3u);
  let words = array<u32, 3>(p0 | (p1 << 24u), (p1 >> 8u) | (p2 << 16u), (p2 >> 16u) | (p3 << 8u));
  for (var k = 0u; k < 3u; k = k + 1u) {
    if (3u * g + k < params.word_count) {
      output[3u * g + k] = words[k];
    }
  }
}
