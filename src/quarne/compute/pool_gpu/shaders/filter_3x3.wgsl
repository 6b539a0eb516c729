// 3x3 convolution on transport words; the outermost ring, and images under
// 3x3, are copied.
const SIDE: u32 = 3u;

//! splice convolution_native.wgsl
