// 9x9 rank filter on packed L whose width is a multiple of 4, so that every
// word lies in one row: each invocation keeps, for the nine clamped source
// rows, the word to the left (at the row start the first byte repeated),
// its own word and the word to the right (at the row end the last byte
// repeated), and selects by a counting bisection on its four lanes.

//! splice rank_params.wgsl

fn byte_of(words: array<u32, 3>, k: u32) -> u32 {
  return (words[k >> 2u] >> (8u * (k & 3u))) & 0xffu;
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let i = gid.x + gid.y * groups.x * 256u;
  let per_row = params.width / 4u;
  if (per_row == 0u || i >= per_row * params.height) {
    return;
  }
  let y = i / per_row;
  let xw = i % per_row;
  var rows: array<array<u32, 3>, 9>;
  for (var d = 0u; d < 9u; d = d + 1u) {
    let ry = u32(clamp(i32(y) + i32(d) - 4i, 0i, i32(params.height) - 1i));
    let base = ry * per_row;
    let centre = input[base + xw];
    var left = (centre & 0xffu) * 0x01010101u;
    var right = (centre >> 24u) * 0x01010101u;
    if (xw > 0u) { left = input[base + xw - 1u]; }
    if (xw + 1u < per_row) { right = input[base + xw + 1u]; }
    rows[d] = array<u32, 3>(left, centre, right);
  }
  let r = min(params.rank, 80u);
  var low = vec4<u32>(0u);
  var high = vec4<u32>(255u);
  for (var step = 0u; step < 8u; step = step + 1u) {
    let middle = (low + high) >> vec4<u32>(1u);
    var count = vec4<u32>(0u);
    for (var d = 0u; d < 9u; d = d + 1u) {
      // Lane j's sample at offset o - 4 is byte j + o of the three words.
      for (var o = 0u; o < 9u; o = o + 1u) {
        let s = vec4<u32>(byte_of(rows[d], o), byte_of(rows[d], o + 1u),
                          byte_of(rows[d], o + 2u), byte_of(rows[d], o + 3u));
        count = count + select(vec4<u32>(0u), vec4<u32>(1u), s <= middle);
      }
    }
    let above = count > vec4<u32>(r);
    high = select(high, middle, above);
    low = select(middle + vec4<u32>(1u), low, above);
  }
  output[i] = low.x | (low.y << 8u) | (low.z << 16u) | (low.w << 24u);
}
