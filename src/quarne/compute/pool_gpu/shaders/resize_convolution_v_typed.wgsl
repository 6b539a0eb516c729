// Vertical pass of a two-pass resize of float samples (and of the mode
// words no other pass reads): the intermediate of dst_w columns into the
// dst_w × dst_h target, by the path marker as the horizontal pass.
const ORDERED_ROADS: bool = true;

//! splice typed_words.wgsl
//! splice typed_v_pass.wgsl
