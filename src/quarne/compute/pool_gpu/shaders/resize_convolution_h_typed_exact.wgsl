// Horizontal pass of a two-pass resize of float samples whose marker is
// neither ordered one (12, 13): resize_convolution_h_typed.wgsl without the
// ordered double emulation.
const ORDERED_ROADS: bool = false;

//! splice typed_words.wgsl
//! splice typed_h_pass.wgsl
