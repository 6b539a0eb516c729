// Axis-swapping transposes of native RGB whose output width is a multiple
// of 4. A workgroup of 4 × 16 invocations owns a 16 × 16 block of output
// pixels: each invocation gathers four pixels of one output column into a
// shared tile, then, after the barrier, stores four adjacent pixels of one
// output row as three whole words. `width` and `height` are the OUTPUT size;
// any method code other than ROTATE_90, ROTATE_270 and TRANSVERSE reads as
// TRANSPOSE.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  op_code: u32,
  _pad2: u32,
  _pad3: u32,
  _pad4: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

var<workgroup> tile: array<u32, 272>;

fn load_rgb(i: u32) -> u32 {
  let b = 3u * i;
  let o = b % 4u;
  var v = input[b / 4u] >> (8u * o);
  if (o > 1u) {
    v = v | (input[b / 4u + 1u] << (8u * (4u - o)));
  }
  return v & 0xffffffu;
}

// The colour of output pixel (x, y); the source is height × width.
fn source_colour(x: u32, y: u32) -> u32 {
  let in_w = params.height;
  let in_h = params.width;
  var sx = y;
  var sy = x;
  switch params.op_code {
    case 2u: { sx = in_w - 1u - y; sy = x; }
    case 4u: { sx = y; sy = in_h - 1u - x; }
    case 6u: { sx = in_w - 1u - y; sy = in_h - 1u - x; }
    default: {}
  }
  return load_rgb(sy * in_w + sx);
}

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
