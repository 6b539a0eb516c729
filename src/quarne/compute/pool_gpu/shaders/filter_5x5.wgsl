// 5x5 convolution on transport words; two border rings, and images under
// 5x5, are copied.
const SIDE: u32 = 5u;

//! splice convolution_native.wgsl
