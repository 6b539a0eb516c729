// ==== nearest affine Transform on packed bytes ===============================
// Each invocation owns four output pixels from flat index 4 × group, each
// sampled through the 16.16 plan (x position c + x·a + y·b, y position
// f + x·d + y·e); a negative position or one past the source takes the fill,
// pixels past the output stay 0. The group index is gid.x + 16 × (workgroups
// in x) × gid.y, or where the layout word holds ROW_GRID_FLAG gid.y × (output
// width / 4) + gid.x for gid.x below output width / 4. The splicing shader
// fixes ROW_GRID_FLAG (0 for none) and stores a group in store_group.

//! splice transform_params.wgsl

//! splice word_io.wgsl

const PAST_OUTPUT = 0u;
const FILL = 1u;
const SAMPLE = 2u;

// Where each of four output pixels reads: its state and source pixel index.
struct Lanes {
  state: vec4<u32>,
  index: vec4<u32>,
}

fn fixed_position(x: u32, y: u32) -> vec2<i32> {
  let sx = bitcast<i32>(params.c) + i32(x) * bitcast<i32>(params.a) +
           i32(y) * bitcast<i32>(params.b);
  let sy = bitcast<i32>(params.f) + i32(x) * bitcast<i32>(params.d) +
           i32(y) * bitcast<i32>(params.e);
  return vec2<i32>(sx, sy);
}

fn lane_at(p: vec2<i32>, lanes: ptr<function, Lanes>, k: u32) {
  (*lanes).state[k] = FILL;
  if (p.x < 0i || p.y < 0i) {
    return;
  }
  let ix = u32(p.x >> 16u);
  let iy = u32(p.y >> 16u);
  if (ix >= params.width || iy >= params.height) {
    return;
  }
  (*lanes).state[k] = SAMPLE;
  (*lanes).index[k] = iy * params.width + ix;
}

// The four pixels from flat index `first`: within one row when the output
// width is a multiple of 4 (the plan stepped by the column steps), else each
// from its own column and row.
fn group_lanes(first: u32, pixels: u32) -> Lanes {
  var lanes = Lanes(vec4<u32>(PAST_OUTPUT), vec4<u32>(0u));
  if (params.dst_w % 4u == 0u) {
    let start = fixed_position(first % params.dst_w, first / params.dst_w);
    let step = vec2<i32>(bitcast<i32>(params.a), bitcast<i32>(params.d));
    for (var k = 0u; k < 4u; k = k + 1u) {
      lane_at(start + i32(k) * step, &lanes, k);
    }
    return lanes;
  }
  for (var k = 0u; k < 4u; k = k + 1u) {
    let i = first + k;
    if (i >= pixels) {
      break;
    }
    lane_at(fixed_position(i % params.dst_w, i / params.dst_w), &lanes, k);
  }
  return lanes;
}

const NO_GROUP: u32 = 0xffffffffu;

// The invocation's group of four output pixels, or NO_GROUP.
fn group_index(gid: vec3<u32>, groups: vec3<u32>, pixels: u32) -> u32 {
  let group_count = pixels / 4u + select(0u, 1u, (pixels & 3u) != 0u);
  var group = gid.x + 16u * groups.x * gid.y;
  if ((params.layout_word & ROW_GRID_FLAG) != 0u) {
    let per_row = params.dst_w / 4u;
    if (gid.x >= per_row || gid.y >= params.dst_h) {
      return NO_GROUP;
    }
    group = gid.y * per_row + gid.x;
  }
  if (group >= group_count) {
    return NO_GROUP;
  }
  return group;
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let pixels = params.dst_w * params.dst_h;
  let group = group_index(gid, groups, pixels);
  if (group == NO_GROUP) {
    return;
  }
  store_group(group, group_lanes(4u * group, pixels), pixels);
}
