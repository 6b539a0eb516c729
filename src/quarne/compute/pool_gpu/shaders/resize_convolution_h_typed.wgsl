// Horizontal pass of a two-pass resize of float samples (and of the mode
// words no other pass reads): the source into an intermediate of dst_w
// columns and the source's rows, by the path marker in the premultiply
// word. Byte images take resize_convolution_h.wgsl, "I" and 16-bit grey
// resize_convolution_h_typed_int.wgsl, which do not carry the float roads,
// and float resizes on a marker other than 12 and 13 the _exact pass.
const ORDERED_ROADS: bool = true;

//! splice typed_words.wgsl
//! splice typed_h_pass.wgsl
