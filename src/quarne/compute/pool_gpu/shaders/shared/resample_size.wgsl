// The leading Params fields of the resampling shaders, spliced inside their
// struct: the source size, the mode code, an unused word, the output size.
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  dst_w: u32,
  dst_h: u32,
