// Scale: nearest sampling onto the output size the host rounded (the factor
// word is informational): source (floor((x + 0.5) × width / dst_w), likewise
// y), clamped, in f32. G and B are kept for colour modes (else 0), alpha for
// LA and RGBA (else 255).
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor_numer: u32,
  dst_w: u32,
  dst_h: u32,
}

//! splice resample_fill.wgsl

fn source_ready() -> bool { return true; }

fn source_index(o: u32, size: u32, dst: u32) -> u32 {
  let c = (f32(o) + 0.5) * f32(size) / f32(dst);
  return u32(clamp(floor(c), 0.0, f32(size - 1u)));
}

fn sample_at(x: u32, y: u32) -> u32 {
  return mode_bytes(input[source_index(y, params.height, params.dst_h) * params.width +
                          source_index(x, params.width, params.dst_w)]);
}
