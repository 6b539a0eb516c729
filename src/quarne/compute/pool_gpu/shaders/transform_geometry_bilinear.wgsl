// Transform at host-computed positions, bilinear.
const GEOMETRY_FILTER = 1u;
//! splice geometry_filtered.wgsl
