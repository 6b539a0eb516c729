// ==== masked paste on stored bytes ==========================================
// Every masked layout blends its bytes alike; the splicing shader fixes BPP,
// the bytes a pixel, and WORDS_PER_INVOCATION, the output words each
// invocation writes. The grid may fold into two dimensions of workgroups_x
// workgroups a row.
//! splice paste_word.wgsl

// Destination byte i blended with its source byte by the mask of its pixel:
// (s·m + d·(255 − m) + 127) / 255.
fn pasted_byte(i: u32, bpp: u32) -> u32 {
  let d = destination_byte(i);
  let s = source_pixel(i / bpp);
  if (s == OUTSIDE) {
    return d;
  }
  let m = source_byte(params.mask_word_offset * 4u + s);
  let v = source_byte(s * bpp + i % bpp);
  return (v * m + d * (255u - m) + 127u) / 255u;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x + gid.y * params.workgroups_x * 64u;
  for (var k = 0u; k < WORDS_PER_INVOCATION; k = k + 1u) {
    let w = WORDS_PER_INVOCATION * x + k;
    if (w < params.word_count) {
      output[w] = pasted_word(w, BPP);
    }
  }
}
