// Masked paste of "PA" onto "PA" with an "L" mask: the palette index and
// its alpha blend alike as stored bytes, one output word (two pixels) per
// invocation.
const BPP: u32 = 2u;
const WORDS_PER_INVOCATION: u32 = 1u;
//! splice paste_native_masked.wgsl
