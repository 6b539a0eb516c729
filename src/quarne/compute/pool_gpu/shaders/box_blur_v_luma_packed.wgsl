// One vertical box pass on packed L, four pixels a word.
const AXIS = vec2<i32>(0i, 1i);

//! splice box_pass_packed.wgsl
//! splice packed_l.wgsl
//! splice packed_word_main.wgsl
