// 5x5 convolution on packed L (four pixels a word, rows may end inside a
// word): the float path of the transport shader per lane.
const SIDE: u32 = 5u;

//! splice convolution_packed.wgsl
//! splice packed_l.wgsl
//! splice packed_word_main.wgsl
