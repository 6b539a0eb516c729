// Transform at host-computed positions, bicubic.
const GEOMETRY_FILTER = 2u;
//! splice geometry_filtered.wgsl
