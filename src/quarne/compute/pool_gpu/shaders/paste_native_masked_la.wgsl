// Masked paste of "LA" onto "LA" with an "L" mask: one output word (two
// pixels) per invocation, both bytes of a pixel blended with its mask byte.
const BPP: u32 = 2u;
const WORDS_PER_INVOCATION: u32 = 1u;
//! splice paste_native_masked.wgsl
