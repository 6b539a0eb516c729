// One horizontal box pass on packed RGB, four pixels an invocation.
const AXIS = vec2<i32>(1i, 0i);

//! splice box_pass_packed.wgsl
//! splice packed_rgb.wgsl
//! splice packed_rgb_main.wgsl
