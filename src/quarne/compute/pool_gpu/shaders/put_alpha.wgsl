// PutAlpha: every pixel takes the alpha `alpha`.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  alpha: u32,
  source_mode: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

//! splice put_alpha_words.wgsl

fn alpha_of(i: u32) -> u32 { return params.alpha & 0xffu; }
