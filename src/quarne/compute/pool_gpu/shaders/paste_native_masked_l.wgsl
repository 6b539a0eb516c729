// Masked paste of "L" onto "L" with an "L" mask, on packed bytes: one
// output word (four pixels) per invocation.
const BPP: u32 = 1u;
const WORDS_PER_INVOCATION: u32 = 1u;
//! splice paste_native_masked.wgsl
