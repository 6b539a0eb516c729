// Masked paste of three-byte pixels ("RGB", and "HSV" as opaque bytes)
// with an "L" mask: each invocation owns four pixels, the three words
// 3x .. 3x+2, and writes those below the word count.
const BPP: u32 = 3u;
const WORDS_PER_INVOCATION: u32 = 3u;
//! splice paste_native_masked.wgsl
