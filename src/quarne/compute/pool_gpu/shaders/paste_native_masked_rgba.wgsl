// Masked paste of "RGBA" onto "RGBA" with an "L" mask: one pixel word per
// invocation, all four bytes blended.
const BPP: u32 = 4u;
const WORDS_PER_INVOCATION: u32 = 1u;
//! splice paste_native_masked.wgsl
