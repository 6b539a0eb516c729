// Equalize lookup table from the histogram, one workgroup: an inclusive prefix
// scan per channel gives the running totals; step = (total - count of the
// highest nonempty bin) / 255, and entry i = min((exclusive + step / 2) / step,
// 255), or i itself when step is 0. G and B are remapped for modes 2 and above.
//! splice plain_params.wgsl

@group(0) @binding(0) var<storage, read> histogram: array<u32>;
@group(0) @binding(1) var<storage, read_write> lut: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

//! splice gpu_modes.wgsl

var<workgroup> scan: array<vec3<u32>, 256>;
var<workgroup> highest: array<atomic<u32>, 3>;

@compute @workgroup_size(256)
fn main(@builtin(local_invocation_index) i: u32) {
  if (i < 3u) {
    atomicStore(&highest[i], 0u);
  }
  let own = vec3<u32>(histogram[i], histogram[256u + i], histogram[512u + i]);
  scan[i] = own;
  workgroupBarrier();
  for (var c = 0u; c < 3u; c = c + 1u) {
    if (own[c] != 0u) {
      atomicMax(&highest[c], i);
    }
  }
  for (var step = 1u; step < 256u; step = step * 2u) {
    var add = vec3<u32>(0u, 0u, 0u);
    if (i >= step) {
      add = scan[i - step];
    }
    workgroupBarrier();
    scan[i] = scan[i] + add;
    workgroupBarrier();
  }
  let total = scan[255];
  let exclusive = scan[i] - own;
  var entry = vec3<u32>(i, i, i);
  let channels = select(1u, 3u, !mode_is_grey(params.mode));
  for (var c = 0u; c < channels; c = c + 1u) {
    let top = atomicLoad(&highest[c]);
    let step = (total[c] - histogram[256u * c + top]) / 255u;
    if (step != 0u) {
      entry[c] = min((exclusive[c] + step / 2u) / step, 255u);
    }
  }
  lut[i] = entry.x | (entry.y << 8u) | (entry.z << 16u) | (255u << 24u);
}
