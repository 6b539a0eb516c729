// Crop of native RGB rows (three bytes a pixel, rows not word-aligned): each
// invocation writes four output pixels as three words; pixels outside the
// source, or past the uploaded bytes, are (0, 0, 0).
struct Params {
  source_width: u32,
  source_height: u32,
  left: u32,
  top: u32,
  output_width: u32,
  output_height: u32,
  source_transfer_bytes: u32,
  output_word_count: u32,
  output_pixel_groups: u32,
  _pad0: u32,
  _pad1: u32,
  _pad2: u32,
}

//! splice word_io.wgsl

//! splice input_byte.wgsl

// The three bytes of output pixel n as B2 << 16 | B1 << 8 | B0.
fn pixel(n: u32) -> u32 {
  let p = params;
  if (p.output_width == 0u || p.left >= p.source_width || p.top >= p.source_height) {
    return 0u;
  }
  let x = n % p.output_width;
  let y = n / p.output_width;
  if (y >= p.output_height || y >= p.source_height - p.top || x >= p.source_width - p.left) {
    return 0u;
  }
  let k = 3u * ((p.top + y) * p.source_width + p.left + x);
  if (k >= p.source_transfer_bytes) {
    return 0u;
  }
  return byte_at(k) | (byte_at(k + 1u) << 8u) | (byte_at(k + 2u) << 16u);
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let n = gid.x;
  if (n >= params.output_pixel_groups) {
    return;
  }
  let pixels = params.output_width * params.output_height;
  var px = array<u32, 4>(0u, 0u, 0u, 0u);
  for (var k = 0u; k < 4u; k = k + 1u) {
    let q = 4u * n + k;
    if (q < pixels) {
      px[k] = pixel(q);
    }
  }
  let words = array<u32, 3>(px[0] | (px[1] << 24u),
                            (px[1] >> 8u) | (px[2] << 16u),
                            (px[2] >> 16u) | (px[3] << 8u));
  for (var j = 0u; j < 3u; j = j + 1u) {
    if (3u * n + j < params.output_word_count) {
      output[3u * n + j] = words[j];
    }
  }
}
