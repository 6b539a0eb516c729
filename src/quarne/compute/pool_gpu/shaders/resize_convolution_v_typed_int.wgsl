// Vertical pass of a two-pass resize of "I" and 16-bit grey samples: the
// intermediate of dst_w columns into the dst_w × dst_h target, by the exact
// marker of the mode.
//! splice int_typed_words.wgsl
//! splice typed_v_pass.wgsl
