// Transpose: one output pixel per invocation, one transport word per pixel.
// `width` and `height` are the OUTPUT size; the axis-swapping methods
// (ROTATE_90, ROTATE_270, TRANSPOSE, TRANSVERSE) read a source of height ×
// width and stage a 16 × 16 tile in workgroup memory so that both the loads
// and the stores run along rows. Bytes 1 and 2 are copied for colour modes
// and 0 otherwise; byte 3 is copied where the mode has a fourth sample.
//! splice transpose_source.wgsl

// 16 rows of 17 words: the odd stride keeps a column in distinct banks.
var<workgroup> tile: array<u32, 272>;

//! splice word_bytes.wgsl

fn rebuild(w: u32) -> u32 {
  var out = w & 0xffu;
  if (!mode_is_grey(params.mode)) { out = out | (w & 0xffff00u); }
  if (mode_keeps_byte3(params.mode) || params.mode == MODE_RGBX) {
    out = out | (w & 0xff000000u);
  } else {
    out = out | 0xff000000u;
  }
  return out;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>,
        @builtin(workgroup_id) wid: vec3<u32>) {
  let w = params.width;
  let h = params.height;
  if (swaps_axes(params.op_code)) {
    // Every invocation loads (0 outside the output) and reaches the barrier.
    let lx = wid.x * 16u + lid.y;
    let ly = wid.y * 16u + lid.x;
    var v = 0u;
    if (lx < w && ly < h) { v = input[source_index(lx, ly)]; }
    tile[lid.y * 17u + lid.x] = v;
    workgroupBarrier();
    if (gid.x < w && gid.y < h) {
      output[gid.y * w + gid.x] = rebuild(tile[lid.x * 17u + lid.y]);
    }
    return;
  }
  if (gid.x >= w || gid.y >= h) {
    return;
  }
  output[gid.y * w + gid.x] = rebuild(input[source_index(gid.x, gid.y)]);
}
