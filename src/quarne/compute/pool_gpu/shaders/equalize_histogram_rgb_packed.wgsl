// Histogram gather over packed RGB: pixel i is rebuilt from bytes 3i to 3i + 2
// of the packed words; R, G and B are counted at 0, 256 and 512. With flag bit
// 0 pixels whose mask byte 0 is zero are skipped.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  flags: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> histogram: array<atomic<u32>>;
@group(0) @binding(3) var<uniform> params: Params;

var<workgroup> local_counts: array<atomic<u32>, 768>;

fn byte_at(b: u32) -> u32 {
  return (input[b / 4u] >> (8u * (b % 4u))) & 0xffu;
}

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) t: u32,
        @builtin(num_workgroups) groups: vec3<u32>) {
  atomicStore(&local_counts[t], 0u);
  atomicStore(&local_counts[256u + t], 0u);
  atomicStore(&local_counts[512u + t], 0u);
  workgroupBarrier();
  let pixels = params.width * params.height;
  let stride = groups.x * 256u;
  for (var i = gid.x; i < pixels; i = i + stride) {
    if ((params.flags & 1u) == 0u || (mask[i] & 0xffu) != 0u) {
      for (var c = 0u; c < 3u; c = c + 1u) {
        atomicAdd(&local_counts[256u * c + byte_at(3u * i + c)], 1u);
      }
    }
    if (i > 0xffffffffu - stride) {
      break;
    }
  }
  workgroupBarrier();
  for (var c = 0u; c < 3u; c = c + 1u) {
    let n = atomicLoad(&local_counts[256u * c + t]);
    if (n != 0u) {
      atomicAdd(&histogram[256u * c + t], n);
    }
  }
}
