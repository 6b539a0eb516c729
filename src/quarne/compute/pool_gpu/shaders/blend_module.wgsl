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

@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

//! splice fused_lerp.wgsl
//! splice chops_main.wgsl

fn combine(a: u32, b: u32) -> u32 {
  return fused_lerp(params.alpha, b, a);
}
