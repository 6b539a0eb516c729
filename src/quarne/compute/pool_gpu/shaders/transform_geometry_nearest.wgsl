// Transform at host-computed positions, nearest: a sampling pixel copies
// the source pixel its first column word names.
//! splice geometry_pixels.wgsl

fn sampled(base: u32) -> u32 { return source_word(geometry[base + 1u]); }
