// One vertical box pass on packed RGB, four pixels an invocation.
const AXIS = vec2<i32>(0i, 1i);

//! splice box_pass_packed.wgsl
//! splice packed_rgb.wgsl
//! splice packed_rgb_main.wgsl
