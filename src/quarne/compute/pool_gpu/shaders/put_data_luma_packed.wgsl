// PutData on packed L: lane j of word w (sample 4w + j) takes the data byte
// (`second`) below `data_len`, becomes 0 at or past `image_len`, and otherwise
// keeps the input byte; the input word is read only when the data ends inside
// or before it and the image is longer than the data.
struct Params {
  word_count: u32,
  _one: u32,
  _zero: u32,
  image_len: u32,
  data_len: u32,
  _pad2: u32,
}

//! splice two_inputs.wgsl

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
  let w = gid.x + gid.y * groups.x * 256u;
  if (w >= params.word_count) {
    return;
  }
  let first = 4u * w;
  let needs_input = params.data_len < first + 4u && params.image_len > params.data_len;
  var old = 0u;
  if (needs_input) { old = input[w]; }
  var d = 0u;
  if (first < params.data_len) { d = second[w]; }
  var out = 0u;
  for (var j = 0u; j < 4u; j = j + 1u) {
    let s = first + j;
    var v = 0u;
    if (s < params.data_len) {
      v = (d >> (8u * j)) & 0xffu;
    } else if (s < params.image_len) {
      v = (old >> (8u * j)) & 0xffu;
    }
    out = out | (v << (8u * j));
  }
  output[w] = out;
}
