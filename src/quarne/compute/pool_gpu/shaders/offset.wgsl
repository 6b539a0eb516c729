// Offset: the image rolled by (dx, dy) with wrap-around; output (x, y) reads
// source ((x - dx) mod width, (y - dy) mod height); 16-bit grey words
// (mode 5) move whole, as the host moves whole samples.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  dx: i32,
  dy: i32,
}

//! splice moved_words.wgsl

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

fn source_index(x: u32, y: u32) -> u32 {
  return source_of(y, params.dy, params.height) * params.width +
         source_of(x, params.dx, params.width);
}
