// Transpose of native RGB: three bytes a pixel packed into words, rows not
// word-aligned. Invocation n owns output pixels 4n .. 4n + 3, written as the
// three whole words 3n .. 3n + 2, so no two invocations share a word.
// `width` and `height` are the OUTPUT size; pixels past the end count as 0
// and no word at or past ceil(3 · pixels / 4) is written.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  op_code: u32,
  _pad2: u32,
  _pad3: u32,
  _pad4: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn swaps_axes(op: u32) -> bool {
  return op == 2u || op == 4u || op == 5u || op == 6u;
}

// The 24-bit colour of source pixel i, read across a word boundary where
// it straddles one (the upload pads the last word).
fn load_rgb(i: u32) -> u32 {
  let b = 3u * i;
  let o = b % 4u;
  var v = input[b / 4u] >> (8u * o);
  if (o > 1u) {
    v = v | (input[b / 4u + 1u] << (8u * (4u - o)));
  }
  return v & 0xffffffu;
}

// The colour of output pixel (x, y).
fn source_colour(x: u32, y: u32) -> u32 {
  let op = params.op_code;
  var in_w = params.width;
  var in_h = params.height;
  if (swaps_axes(op)) {
    in_w = params.height;
    in_h = params.width;
  }
  var sx = x;
  var sy = y;
  switch op {
    case 0u: { sx = in_w - 1u - x; }
    case 1u: { sy = in_h - 1u - y; }
    case 2u: { sx = in_w - 1u - y; sy = x; }
    case 3u: { sx = in_w - 1u - x; sy = in_h - 1u - y; }
    case 4u: { sx = y; sy = in_h - 1u - x; }
    case 5u: { sx = y; sy = x; }
    case 6u: { sx = in_w - 1u - y; sy = in_h - 1u - x; }
    default: {}
  }
  return load_rgb(sy * in_w + sx);
}

@compute @workgroup_size(128)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let n = gid.x;
  let pixels = params.width * params.height;
  if (4u * n >= pixels) {
    return;
  }
  var c: array<u32, 4>;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let j = 4u * n + k;
    c[k] = 0u;
    if (j < pixels) {
      c[k] = source_colour(j % params.width, j / params.width);
    }
  }
  let words = (3u * pixels + 3u) / 4u;
  let base = 3u * n;
  if (base < words) { output[base] = c[0] | (c[1] << 24u); }
  if (base + 1u < words) { output[base + 1u] = (c[1] >> 8u) | (c[2] << 16u); }
  if (base + 2u < words) { output[base + 2u] = (c[2] >> 16u) | (c[3] << 8u); }
}
