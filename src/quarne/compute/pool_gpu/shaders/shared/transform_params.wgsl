// ==== Transform's parameter block ============================================
// The 22 words every Transform shader reads: the header, the output size,
// the map (16.16 fixed point for affine nearest, else f32 bits), the fill,
// the filter, premultiplication, the method, the perspective terms g and h
// and the mesh box.

struct Params {
  width: u32,
  height: u32,
  mode: u32,
  layout_word: u32,  // flags: 1 big-endian 16-bit, 2 native RGB, 4 packed grey
  dst_w: u32,
  dst_h: u32,
  a: u32,
  b: u32,
  c: u32,
  d: u32,
  e: u32,
  f: u32,
  fill_color: u32,
  filter_code: u32,
  premultiply: u32,
  method: u32,
  g: u32,
  h: u32,
  mesh0: u32,
  mesh1: u32,
  mesh2: u32,
  mesh3: u32,
}
