// Paste between images of one layout (1, 2 or 3 bytes a pixel) on their own
// packed bytes. One output word per invocation; each byte lane takes the
// source byte of its pixel and channel where the pixel lies under the
// pasted source, else the destination byte. Lanes past the last byte stay 0.
//! splice paste_word.wgsl

// The source's byte where the pixel lies under the pasted source, else the
// destination's.
fn pasted_byte(i: u32, bpp: u32) -> u32 {
  let s = source_pixel(i / bpp);
  if (s == OUTSIDE) {
    return destination_byte(i);
  }
  return source_byte(s * bpp + i % bpp);
}

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) lid: u32,
        @builtin(workgroup_id) wid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let w = (wid.y * groups.x + wid.x) * 64u + lid;
  if (w >= params.word_count) {
    return;
  }
  output[w] = pasted_word(w, params.bytes_per_pixel);
}
