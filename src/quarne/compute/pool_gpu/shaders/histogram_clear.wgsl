// Histogram clear: one workgroup zeroes the 1024 counters of the histogram
// buffer; invocation t writes counters t, t + 256, t + 512 and t + 768.
//! splice plain_params.wgsl

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> histogram: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

@compute @workgroup_size(256)
fn main(@builtin(local_invocation_index) t: u32) {
  for (var k = 0u; k < 4u; k = k + 1u) {
    histogram[t + 256u * k] = 0u;
  }
}
