// Axis-swapping transposes of native RGB whose output width is a multiple
// of 4. A workgroup of 4 × 16 invocations owns a 16 × 16 block of output
// pixels: each invocation gathers four pixels of one output column into a
// shared tile, then, after the barrier, stores four adjacent pixels of one
// output row as three whole words.
//! splice transpose_source.wgsl

var<workgroup> tile: array<u32, 272>;

@compute @workgroup_size(4, 16)
fn main(@builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(workgroup_id) wid: vec3<u32>) {
  let w = params.width;
  let h = params.height;
  let ox = wid.x * 16u;
  let oy = wid.y * 16u;
  // Phase 1: output column ox + ly, rows oy + 4 lx .. + 3, into tile rows
  // 4 lx + lane of column ly (0 outside the output).
  for (var lane = 0u; lane < 4u; lane = lane + 1u) {
    let x = ox + lid.y;
    let y = oy + 4u * lid.x + lane;
    var v = 0u;
    if (x < w && y < h) { v = source_colour(x, y); }
    tile[(4u * lid.x + lane) * 17u + lid.y] = v;
  }
  workgroupBarrier();
  // Phase 2: output row oy + ly, columns ox + 4 lx .. + 3.
  let x = ox + 4u * lid.x;
  let y = oy + lid.y;
  if (x >= w || y >= h) {
    return;
  }
  let row = lid.y * 17u + 4u * lid.x;
  let c0 = tile[row];
  let c1 = tile[row + 1u];
  let c2 = tile[row + 2u];
  let c3 = tile[row + 3u];
  let base = (y * w + x) / 4u * 3u;
  output[base] = c0 | (c1 << 24u);
  output[base + 1u] = (c1 >> 8u) | (c2 << 16u);
  output[base + 2u] = (c2 >> 16u) | (c3 << 8u);
}
