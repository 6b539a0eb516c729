// Order statistics of the nine clamped samples of a 3x3 window, over the
// shader's `clamped`.

alias NineSample = u32;

//! splice sort_nine.wgsl

// Slot `slot` of the sorted nine clamped window samples.
fn network(x: u32, y: u32, ch: u32, slot: u32) -> u32 {
  var s: array<NineSample, 9>;
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    for (var dx = 0u; dx < 3u; dx = dx + 1u) {
      s[3u * dy + dx] = clamped(x, y, i32(dx) - 1i, i32(dy) - 1i, ch);
    }
  }
  var sorted = sort_nine(s);
  return sorted[slot];
}

// The second smallest of the nine clamped samples in window order (equal
// minima give the minimum, as a sort would).
fn second_smallest(x: u32, y: u32, ch: u32) -> u32 {
  let s0 = clamped(x, y, -1i, -1i, ch);
  let s1 = clamped(x, y, 0i, -1i, ch);
  var smallest = min(s0, s1);
  var second = max(s0, s1);
  for (var t = 2u; t < 9u; t = t + 1u) {
    let s = clamped(x, y, i32(t % 3u) - 1i, i32(t / 3u) - 1i, ch);
    second = min(second, max(smallest, s));
    smallest = min(smallest, s);
  }
  return second;
}

// The maximum (largest) or the minimum of each row's three clamped samples,
// then across the rows.
fn extreme(x: u32, y: u32, ch: u32, largest: bool) -> u32 {
  var rows = array<u32, 3>(0u, 0u, 0u);
  for (var dy = 0u; dy < 3u; dy = dy + 1u) {
    let a = clamped(x, y, -1i, i32(dy) - 1i, ch);
    let b = clamped(x, y, 0i, i32(dy) - 1i, ch);
    let c = clamped(x, y, 1i, i32(dy) - 1i, ch);
    rows[dy] = pick(pick(a, b, largest), c, largest);
  }
  return pick(pick(rows[0], rows[1], largest), rows[2], largest);
}

fn pick(a: u32, b: u32, largest: bool) -> u32 { return select(min(a, b), max(a, b), largest); }

fn maximum(x: u32, y: u32, ch: u32) -> u32 { return extreme(x, y, ch, true); }

fn minimum(x: u32, y: u32, ch: u32) -> u32 { return extreme(x, y, ch, false); }
