// Histogram gather over transport words: counters 0-255 count R (or L),
// 256-511 G and 512-767 B when the mode has them. Each workgroup counts into
// a private histogram, folding runs of equal words, and adds its nonzero
// counters to the global one; the counts do not depend on the order of the
// atomic adds. With `masked` set, pixels whose mask byte 0 is zero are skipped.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  masked: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> histogram: array<atomic<u32>>;
@group(0) @binding(3) var<uniform> params: Params;

var<workgroup> local_counts: array<atomic<u32>, 768>;

//! splice gpu_modes.wgsl

fn add_run(w: u32, n: u32) {
  atomicAdd(&local_counts[w & 0xffu], n);
  if (!mode_is_grey(params.mode)) { atomicAdd(&local_counts[256u + ((w >> 8u) & 0xffu)], n); }
  if (!mode_is_grey(params.mode)) { atomicAdd(&local_counts[512u + ((w >> 16u) & 0xffu)], n); }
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
  var previous = 0u;
  var run = 0u;
  for (var i = gid.x; i < pixels; i = i + stride) {
    if (params.masked != 0u && (mask[i] & 0xffu) == 0u) {
      continue;
    }
    let w = input[i];
    if (run != 0u && w != previous) {
      add_run(previous, run);
      run = 0u;
    }
    previous = w;
    run = run + 1u;
    if (i > 0xffffffffu - stride) {
      break;
    }
  }
  if (run != 0u) {
    add_run(previous, run);
  }
  workgroupBarrier();
  for (var k = 0u; k < 3u; k = k + 1u) {
    if (k == 1u && mode_is_grey(params.mode)) { continue; }
    if (k == 2u && mode_is_grey(params.mode)) { continue; }
    let n = atomicLoad(&local_counts[256u * k + t]);
    if (n != 0u) {
      atomicAdd(&histogram[256u * k + t], n);
    }
  }
}
