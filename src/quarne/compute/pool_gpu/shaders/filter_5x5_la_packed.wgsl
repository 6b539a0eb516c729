// 5x5 convolution on packed LA (two pixels a word): grey and alpha filtered
// alike by the float path of the transport shader.
const SIDE: u32 = 5u;

//! splice convolution_packed.wgsl
//! splice packed_la.wgsl
//! splice packed_word_main.wgsl
