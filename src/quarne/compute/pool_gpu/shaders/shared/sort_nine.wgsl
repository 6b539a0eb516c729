// Nine samples sorted by a nine-phase odd-even transposition network; the
// splicing code names the sample type `NineSample` (u32, or vec4<u32> to
// sort four byte lanes at once).
fn sort_nine(samples: array<NineSample, 9>) -> array<NineSample, 9> {
  var s = samples;
  for (var p = 0u; p < 9u; p = p + 1u) {
    for (var i = p % 2u; i + 1u < 9u; i = i + 2u) {
      let lo = min(s[i], s[i + 1u]);
      let hi = max(s[i], s[i + 1u]);
      s[i] = lo;
      s[i + 1u] = hi;
    }
  }
  return s;
}
