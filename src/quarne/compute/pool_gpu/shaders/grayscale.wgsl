// Grayscale to packed L: each output word holds the luma of four pixels,
// lanes past the last pixel 0. input_layout selects the input: 0 transport
// words (CMYK converted to RGB first), 1 native RGB triples, 2 native YCbCr
// triples (the Y byte as it stands).
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  input_layout: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

fn luma(r: u32, g: u32, b: u32) -> u32 {
  return (19595u * r + 38470u * g + 7471u * b + 32768u) >> 16u;
}

fn mul255(x: u32, y: u32) -> u32 {
  let p = x * y + 128u;
  return (p + (p >> 8u)) >> 8u;
}

fn byte_at(k: u32) -> u32 {
  return (input[k / 4u] >> (8u * (k % 4u))) & 0xffu;
}

fn grey_of(p: u32) -> u32 {
  if (params.input_layout == 1u) {
    return luma(byte_at(3u * p), byte_at(3u * p + 1u), byte_at(3u * p + 2u));
  }
  if (params.input_layout == 2u) {
    return byte_at(3u * p);
  }
  let w = input[p];
  var r = w & 0xffu;
  var g = (w >> 8u) & 0xffu;
  var b = (w >> 16u) & 0xffu;
  if (params.mode == MODE_CMYK) {
    let ink = 255u - (w >> 24u);
    r = ink - mul255(r, ink);
    g = ink - mul255(g, ink);
    b = ink - mul255(b, ink);
  }
  return luma(r, g, b);
}

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let index = gid.x + gid.y * groups.x * 64u;
  let pixels = params.width * params.height;
  if (index >= pixels / 4u + select(0u, 1u, pixels % 4u != 0u)) {
    return;
  }
  var word = 0u;
  for (var lane = 0u; lane < 4u; lane = lane + 1u) {
    let p = 4u * index + lane;
    if (p < pixels) {
      word = word | (grey_of(p) << (8u * lane));
    }
  }
  output[index] = word;
}
