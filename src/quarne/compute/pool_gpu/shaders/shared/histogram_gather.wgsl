// ==== a masked histogram gathered per workgroup ===============================
// Counters 0-255, 256-511 and 512-767 hold R (or L), G and B. Each workgroup
// of 256 counts into a private histogram through count_pixels(first, stride),
// which the splicing shader defines, and then adds its nonzero counters of the
// first counted_bands() bands to the global one; the counts do not depend on
// the order of the atomic adds.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> histogram: array<atomic<u32>>;
@group(0) @binding(3) var<storage, read> params: Params;

var<workgroup> local_counts: array<atomic<u32>, 768>;

@compute @workgroup_size(256)
fn main(@builtin(global_invocation_id) gid: vec3<u32>,
        @builtin(local_invocation_index) t: u32,
        @builtin(num_workgroups) groups: vec3<u32>) {
  atomicStore(&local_counts[t], 0u);
  atomicStore(&local_counts[256u + t], 0u);
  atomicStore(&local_counts[512u + t], 0u);
  workgroupBarrier();
  count_pixels(gid.x, groups.x * 256u);
  workgroupBarrier();
  for (var c = 0u; c < counted_bands(); c = c + 1u) {
    let n = atomicLoad(&local_counts[256u * c + t]);
    if (n != 0u) {
      atomicAdd(&histogram[256u * c + t], n);
    }
  }
}
