// An "L" mask put as the alpha of RGBA words: bytes 0 to 2 are kept, byte 3
// becomes the mask byte (0 past `mask_byte_len`).
struct Params {
  width: u32,
  height: u32,
  mask_byte_len: u32,
  _reserved: u32,
}

@group(0) @binding(0) var<storage, read> rgba: array<u32>;
//! splice put_alpha_mask.wgsl

fn colour_of(i: u32) -> u32 { return rgba[i] & 0x00ffffffu; }
