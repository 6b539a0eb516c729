// Histogram gather over packed L samples (sample i is byte i mod 4 of word
// i / 4) into counters 0-255, through one private 256-counter histogram per
// workgroup. No mask.
//! splice plain_params.wgsl

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> histogram: array<atomic<u32>>;
@group(0) @binding(2) var<storage, read> params: Params;

var<workgroup> local_counts: array<atomic<u32>, 256>;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) t: u32,
        @builtin(num_workgroups) groups: vec3<u32>) {
  atomicStore(&local_counts[t], 0u);
  workgroupBarrier();
  let pixels = params.width * params.height;
  let stride = groups.x * 256u;
  for (var i = gid.x; i < pixels; i = i + stride) {
    atomicAdd(&local_counts[(input[i / 4u] >> (8u * (i % 4u))) & 0xffu], 1u);
    if (i > 0xffffffffu - stride) {
      break;
    }
  }
  workgroupBarrier();
  let n = atomicLoad(&local_counts[t]);
  if (n != 0u) {
    atomicAdd(&histogram[t], n);
  }
}
