// ==== alpha put into transport words ========================================
// Every pixel keeps bytes 0 to 2 and takes alpha_of(i), which the splicing
// shader defines, as byte 3. A CMYK source (`source_mode` 6) becomes RGB
// first: with nk = 255 - K each channel is nk - c·nk/255 in the host's
// rounding.

fn muldiv255(a: u32, b: u32) -> u32 {
  let t = a * b + 128u;
  return ((t >> 8u) + t) >> 8u;
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  var rgb = w & 0xffffffu;
  if (params.source_mode == 6u) {
    let nk = 255u - (w >> 24u);
    let c = nk - muldiv255(w & 0xffu, nk);
    let m = nk - muldiv255((w >> 8u) & 0xffu, nk);
    let y = nk - muldiv255((w >> 16u) & 0xffu, nk);
    rgb = c | (m << 8u) | (y << 16u);
  }
  output[i] = rgb | (alpha_of(i) << 24u);
}
