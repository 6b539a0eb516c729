// Contain and Thumbnail: bilinear sampling of the source at
// ((x + 0.5) × width / dst_w, (y + 0.5) × height / dst_h), in f32.
struct Params {
//! splice resample_size.wgsl
}

//! splice resample_fill.wgsl

fn source_ready() -> bool { return true; }

fn sample_at(x: u32, y: u32) -> u32 {
  let cx = (f32(x) + 0.5) * f32(params.width) / f32(params.dst_w);
  let cy = (f32(y) + 0.5) * f32(params.height) / f32(params.dst_h);
  return bilinear(cx, cy);
}
