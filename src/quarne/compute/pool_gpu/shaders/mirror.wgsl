// Mirror: output column x is source column width - 1 - x.
//! splice plain_params.wgsl

//! splice moved_words.wgsl

fn source_index(x: u32, y: u32) -> u32 { return y * params.width + (params.width - 1u - x); }
