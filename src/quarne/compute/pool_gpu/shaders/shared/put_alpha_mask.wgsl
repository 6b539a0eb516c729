// ==== an "L" mask put as alpha ===============================================
// Output word i is colour_of(i), which the splicing shader defines after
// binding 0, with mask byte i as its alpha (0 past `mask_byte_len`).

@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  var alpha = 0u;
  if (i < params.mask_byte_len) {
    alpha = (mask[i >> 2u] >> ((i & 3u) * 8u)) & 0xffu;
  }
  output[i] = colour_of(i) | (alpha << 24u);
}
