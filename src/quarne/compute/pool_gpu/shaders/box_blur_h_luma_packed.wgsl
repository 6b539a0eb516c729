// One horizontal box pass on packed L, four pixels a word.
const AXIS = vec2<i32>(1i, 0i);

//! splice box_pass_packed.wgsl
//! splice packed_l.wgsl
//! splice packed_word_main.wgsl
