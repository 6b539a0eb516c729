// Offset: the image rolled by (dx, dy) with wrap-around; output (x, y) reads
// source ((x - dx) mod width, (y - dy) mod height). Every byte is copied
// except byte 3 of modes without alpha or a whole-word sample, which is 255.
// "I;16" rows (mode 5) are rolled as the host rolls them: the first `width`
// bytes of each two-byte-per-pixel row turn as bytes and the rest is 0.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  dx: i32,
  dy: i32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn mode_has_a(mode: u32) -> bool {
  return mode == 1u || mode == 3u || mode == 4u || mode == 5u || mode == 7u || mode == 8u;
}

// |d| mod n, without overflow for any d.
fn magnitude_mod(d: i32, n: u32) -> u32 {
  let m = select(u32(d), 0u - u32(d), d < 0i);
  return m % n;
}

// (p - d) mod n for 0 <= p < n, non-negative.
fn source_of(p: u32, d: i32, n: u32) -> u32 {
  let m = magnitude_mod(d, n);
  if (d >= 0i) {
    return select(p + (n - m), p - m, p >= m);
  }
  return select(p + m, p - (n - m), m >= n - p);
}

// Byte j of a row of I;16 words: the low byte for even j, else the high one.
fn row_byte(row: u32, j: u32) -> u32 {
  return (input[row * params.width + j / 2u] >> (8u * (j & 1u))) & 0xffu;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) {
    return;
  }
  let sy = source_of(y, params.dy, params.height);
  if (params.mode == 5u) {
    let width = params.width;
    let m = magnitude_mod(params.dx, width);
    var shift = m;
    if (params.dx >= 0i) {
      shift = (width - m) % width;
    }
    var bytes = vec2<u32>(0u, 0u);
    for (var k = 0u; k < 2u; k = k + 1u) {
      let j = 2u * x + k;
      if (j < width) {
        // shift + j < 2 × width; fold once without forming the sum.
        let s = select(shift + j, j - (width - shift), j >= width - shift);
        bytes[k] = row_byte(sy, s);
      }
    }
    output[y * width + x] = bytes[0] | (bytes[1] << 8u);
    return;
  }
  let w = input[sy * params.width + source_of(x, params.dx, params.width)];
  output[y * params.width + x] = select((w & 0x00ffffffu) | 0xff000000u, w,
                                        mode_has_a(params.mode));
}
