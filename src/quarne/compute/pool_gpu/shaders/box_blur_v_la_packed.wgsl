// One vertical box pass on packed LA, two pixels a word, grey and alpha alike.
const AXIS = vec2<i32>(0i, 1i);

//! splice box_pass_packed.wgsl
//! splice packed_la.wgsl
//! splice packed_word_main.wgsl
