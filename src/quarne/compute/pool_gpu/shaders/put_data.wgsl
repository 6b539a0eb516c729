// PutData: pixel i takes the samples of data word i (`second`, the data in
// transport words) that exist. With c channels in the data's mode, a pixel
// whose first sample i × c is at or past `data_len` copies the input; one
// channel writes v, v, v, 255; two write the grey sample and the alpha when it
// exists; three or four replace the bytes present, and three set byte 3 to 255.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  data_len: u32,
  data_mode: u32,
}

//! splice two_inputs.wgsl

fn channels(code: u32) -> u32 {
  if (code == 0u || code == 4u || code == 7u) { return 1u; }
  if (code == 1u || code == 5u) { return 2u; }
  if (code == 2u || code == 8u || code == 9u) { return 3u; }
  return 4u;
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let c = channels(params.data_mode);
  // i × c is compared by division so that it never wraps.
  if (i >= (params.data_len + c - 1u) / c || params.data_len == 0u) {
    output[i] = input[i];
    return;
  }
  let available = min(c, params.data_len - i * c);
  let d = second[i];
  if (c == 1u) {
    let v = d & 0xffu;
    output[i] = v | (v << 8u) | (v << 16u) | (255u << 24u);
    return;
  }
  if (c == 2u) {
    let v = d & 0xffu;
    var a = d >> 24u;
    if (available < 2u) { a = input[i] >> 24u; }
    output[i] = v | (v << 8u) | (v << 16u) | (a << 24u);
    return;
  }
  var out = d;
  if (available < c) {
    let keep = 0xffffffffu << (8u * available);
    out = (d & ~keep) | (input[i] & keep);
  }
  if (c == 3u) { out = out | 0xff000000u; }
  output[i] = out;
}
