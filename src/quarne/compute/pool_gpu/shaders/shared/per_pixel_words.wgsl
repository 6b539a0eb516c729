// ==== one host-made word a pixel =============================================
// Output pixel i is pixel_word(i), which the splicing shader defines from the
// input and the host's word `per_pixel[i]`.
//! splice plain_params.wgsl

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> per_pixel: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  output[i] = pixel_word(i);
}
