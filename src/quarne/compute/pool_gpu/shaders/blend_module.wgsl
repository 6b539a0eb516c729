// Blend: trunc(clamp(fma(alpha, b − a, a), 0, 255)) in single precision with
// one rounding, per sample of two images.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,
  alpha: f32,
  _reserved0: u32,
  _reserved1: u32,
  _reserved2: u32,
}

//! splice two_inputs.wgsl

//! splice fused_lerp.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  return fused_lerp(params.alpha, b, a);
}
