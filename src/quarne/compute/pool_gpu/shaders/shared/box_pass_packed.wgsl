//! splice box_pass.wgsl

// Channel ch of the pass at (x, y) over the packed layout's `clamped`.
fn pixel_value(x: u32, y: u32, ch: u32) -> u32 {
  let p = axis_pass();
  if (p.radius == 0i && p.edge_weight == 0u) {
    return sample_xy(x, y, ch);
  }
  var sum = 0u;
  for (var d = -p.radius; d <= p.radius; d = d + 1) {
    sum = sum + clamped(x, y, d * AXIS.x, d * AXIS.y, ch);
  }
  let e = p.radius + 1i;
  let edge = clamped(x, y, -e * AXIS.x, -e * AXIS.y, ch) + clamped(x, y, e * AXIS.x, e * AXIS.y, ch);
  return box_round(sum, edge, p);
}
