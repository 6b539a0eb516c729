// Constant: a packed L image (four samples a word) of one value, whatever
// the input mode. Only the output is bound.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  value: u32,
}

@group(0) @binding(0) var<storage, read_write> output: array<u32>;
@group(0) @binding(1) var<storage, read> params: Params;

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
  let index = gid.x + gid.y * groups.x * 64u;
  let words = (params.width * params.height + 3u) / 4u;
  if (index >= words) {
    return;
  }
  output[index] = (params.value & 0xffu) * 0x01010101u;
}
