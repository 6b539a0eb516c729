// One horizontal box pass on transport words, rounded exactly to bytes.
const AXIS = vec2<i32>(1i, 0i);

//! splice box_pass_native.wgsl
