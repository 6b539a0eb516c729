// Offset: the image rolled by (dx, dy) with wrap-around; output (x, y) reads
// source ((x - dx) mod width, (y - dy) mod height). Every byte is copied
// except byte 3 of modes without alpha or a whole-word sample, which is 255;
// 16-bit grey words (mode 5) move whole, as the host moves whole samples.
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

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.width || y >= params.height) {
    return;
  }
  let sy = source_of(y, params.dy, params.height);
  let w = input[sy * params.width + source_of(x, params.dx, params.width)];
  output[y * params.width + x] = select((w & 0x00ffffffu) | 0xff000000u, w,
                                        mode_has_a(params.mode));
}
