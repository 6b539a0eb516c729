// One vertical box pass on transport words, rounded exactly to bytes.
const AXIS = vec2<i32>(0i, 1i);

//! splice box_pass_native.wgsl
