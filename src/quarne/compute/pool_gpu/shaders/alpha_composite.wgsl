// AlphaComposite: the source over the destination, which is read and then
// overwritten in place. A source alpha of 0 keeps the destination word. G and
// B are composited when the mode has them, alpha for LA and RGBA. A nonzero
// word count leaves the words at or past it alone. The LA-pairs mode holds
// two native LA pixels per word (L0, A0, L1, A1), each composited as LA.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,
}

@group(0) @binding(0) var<storage, read> source: array<u32>;
@group(0) @binding(1) var<storage, read_write> destination: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

//! splice alpha_over.wgsl

// Native LA pixel k (0 or 1) of a word as an LA transport word.
fn la_pixel(w: u32, k: u32) -> u32 {
  let v = w >> (16u * k);
  return (v & 0xffu) | (((v >> 8u) & 0xffu) << 24u);
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  if (params.word_count != 0u && i >= params.word_count) {
    return;
  }
  let s = source[i];
  let d = destination[i];
  if (params.mode == MODE_LA_PAIRS) {
    let p0 = composite(la_pixel(s, 0u), la_pixel(d, 0u), MODE_LA);
    let p1 = composite(la_pixel(s, 1u), la_pixel(d, 1u), MODE_LA);
    destination[i] = (p0 & 0xffu) | ((p0 >> 24u) << 8u) | ((p1 & 0xffu) << 16u) | ((p1 >> 24u) << 24u);
    return;
  }
  destination[i] = composite(s, d, params.mode);
}
