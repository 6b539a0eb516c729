// Horizontal pass of a two-pass resize of "I" and 16-bit grey samples: the
// source into an intermediate of dst_w columns and the source's rows, by
// the exact marker of the mode.
//! splice int_typed_words.wgsl
//! splice typed_h_pass.wgsl
