// Fit: the crop box (f32 bits) sampled onto dst_w × dst_h at
// (crop_left + (x + 0.5) × crop_w / dst_w, likewise y): filter code 0 takes
// the pixel at the truncated, clamped position, any other interpolates.
struct Params {
//! splice resample_size.wgsl
  crop_left: u32,
  crop_top: u32,
  crop_w: u32,
  crop_h: u32,
  filter_code: u32,
}

//! splice resample_fill.wgsl

fn source_ready() -> bool { return true; }

fn sample_at(x: u32, y: u32) -> u32 {
  let cx = bitcast<f32>(params.crop_left) +
           (f32(x) + 0.5) * bitcast<f32>(params.crop_w) / f32(params.dst_w);
  let cy = bitcast<f32>(params.crop_top) +
           (f32(y) + 0.5) * bitcast<f32>(params.crop_h) / f32(params.dst_h);
  if (params.filter_code == 0u) {
    let sx = u32(clamp(cx, 0.0, f32(params.width - 1u)));
    let sy = u32(clamp(cy, 0.0, f32(params.height - 1u)));
    return mode_bytes(input[sy * params.width + sx]);
  }
  return bilinear(cx, cy);
}
