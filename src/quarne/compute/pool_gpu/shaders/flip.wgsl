// Flip: output row y is source row height - 1 - y.
//! splice plain_params.wgsl

//! splice moved_words.wgsl

fn source_index(x: u32, y: u32) -> u32 { return (params.height - 1u - y) * params.width + x; }
