// The per-pixel enhancements that move each sample from a base by the
// f32 `params.factor` with one rounding (ColorSaturation, Contrast):
// bindings, mode codes, lerp(v, base) and the pixel entry point; the shader
// defines `shade(gid, i)`.

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

//! splice fused_lerp.wgsl

fn lerp(v: u32, base: u32) -> u32 {
  return fused_lerp(params.factor, v, base);
}

//! splice pixel_main.wgsl
