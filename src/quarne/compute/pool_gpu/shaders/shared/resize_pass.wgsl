// ==== resize pass parameters =================================================
// What both passes of a two-pass resize bind and read. The layout word's
// markers: NATIVE_LAYOUT, native bytes in; NATIVE_COVER_PACKED_OUTPUT, packed
// bytes in and out. HALF rounds the 22-bit fixed-point sums.

struct Params {
  width: u32,
  height: u32,
  mode: u32,
  layout_word: u32,
  dst_w: u32,
  dst_h: u32,
  channels: u32,
  premultiply: u32,
}

//! splice word_io.wgsl
@group(0) @binding(3) var<storage, read> coeffs: array<i32>;

//! splice gpu_modes.wgsl

const NATIVE_LAYOUT: u32 = 0xffffffffu;
const NATIVE_COVER_PACKED_OUTPUT: u32 = 0xfffffffeu;
const HALF: i32 = 2097152;
