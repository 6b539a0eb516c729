// Histogram gather over transport words: counters 0-255 count R (or L),
// 256-511 G and 512-767 B when the mode has them. Each workgroup folds runs
// of equal words before counting. With `masked` set, pixels whose mask byte 0
// is zero are skipped.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  masked: u32,
}

//! splice histogram_gather.wgsl

//! splice gpu_modes.wgsl

fn counted_bands() -> u32 {
  return select(3u, 1u, mode_is_grey(params.mode));
}

fn add_run(w: u32, n: u32) {
  atomicAdd(&local_counts[w & 0xffu], n);
  if (!mode_is_grey(params.mode)) { atomicAdd(&local_counts[256u + ((w >> 8u) & 0xffu)], n); }
  if (!mode_is_grey(params.mode)) { atomicAdd(&local_counts[512u + ((w >> 16u) & 0xffu)], n); }
}

fn count_pixels(first: u32, stride: u32) {
  let pixels = params.width * params.height;
  var previous = 0u;
  var run = 0u;
  for (var i = first; i < pixels; i = i + stride) {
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
}
