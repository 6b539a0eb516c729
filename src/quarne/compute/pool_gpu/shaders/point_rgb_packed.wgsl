// Lookup remap of packed RGB: each group rebuilds four three-byte pixels from
// three words, maps R, G and B through bytes 0, 1 and 2 of their table
// entries and writes the three words back, skipping pixels and words past the
// image. The group index is gid.x + 16 × (workgroups in x) × gid.y, or with
// flag 16 gid.y × (width / 4) + gid.x for gid.x below width / 4.
struct Params {
  width: u32,
  height: u32,
  _reserved: u32,
  flags: u32,
}

//! splice word_io.wgsl
@group(0) @binding(3) var<storage, read> lut: array<u32>;

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  var group = gid.x + 16u * groups.x * gid.y;
  if ((params.flags & 16u) != 0u) {
    let per_row = params.width / 4u;
    if (gid.x >= per_row || gid.y >= params.height) {
      return;
    }
    group = gid.y * per_row + gid.x;
  }
  let pixels = params.width * params.height;
  if (group >= (pixels + 3u) / 4u) {
    return;
  }
  let words = (3u * pixels + 3u) / 4u;
  var bytes: array<u32, 12>;
  for (var k = 0u; k < 3u; k = k + 1u) {
    let wi = 3u * group + k;
    var w = 0u;
    if (wi < words) { w = input[wi]; }
    for (var j = 0u; j < 4u; j = j + 1u) { bytes[4u * k + j] = (w >> (8u * j)) & 0xffu; }
  }
  for (var p = 0u; p < 4u; p = p + 1u) {
    if (4u * group + p >= pixels) { break; }
    for (var c = 0u; c < 3u; c = c + 1u) {
      bytes[3u * p + c] = (lut[bytes[3u * p + c]] >> (8u * c)) & 0xffu;
    }
  }
  for (var k = 0u; k < 3u; k = k + 1u) {
    let wi = 3u * group + k;
    if (wi >= words) { break; }
    output[wi] = bytes[4u * k] | (bytes[4u * k + 1u] << 8u) | (bytes[4u * k + 2u] << 16u) |
                 (bytes[4u * k + 3u] << 24u);
  }
}
