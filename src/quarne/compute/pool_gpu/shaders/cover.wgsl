// Cover: bilinear sampling of the source scaled to nw × nh and centre-cropped
// at (crop_x, crop_y): source position ((crop_x + x + 0.5) × width / nw,
// likewise y), in f32.
struct Params {
//! splice resample_size.wgsl
  nw: u32,
  nh: u32,
  crop_x: u32,
  crop_y: u32,
}

//! splice resample_fill.wgsl

fn source_ready() -> bool { return params.nw != 0u && params.nh != 0u; }

fn sample_at(x: u32, y: u32) -> u32 {
  let cx = (f32(params.crop_x) + f32(x) + 0.5) * f32(params.width) / f32(params.nw);
  let cy = (f32(params.crop_y) + f32(y) + 0.5) * f32(params.height) / f32(params.nh);
  return bilinear(cx, cy);
}
