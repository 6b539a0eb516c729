// Logical OR: 255 where either sample is nonzero, else 0, per sample
// of two images. In mode 9 (four stored bytes) whole words are tested at
// once: bit 7 of each byte of truth(w) is set exactly when that byte is
// nonzero, and no carry crosses between bytes.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  word_count: u32,
}

@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

fn mode_has_g(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_b(mode: u32) -> bool { return mode >= 2u; }
fn mode_has_a(mode: u32) -> bool { return mode == 1u || mode == 3u || mode == 4u; }

fn truth(w: u32) -> u32 {
  return (((w & 0x7f7f7f7fu) + 0x7f7f7f7fu) | w) & 0x80808080u;
}

fn expand(flags: u32) -> u32 {
  return (flags >> 7u) * 255u;
}

fn combine(a: u32, b: u32) -> u32 {
  return select(0u, 255u, a != 0u || b != 0u);
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  let a = input_a[i];
  let b = input_b[i];
  if (params.mode == 9u) {
    if (i >= params.word_count) {
      return;
    }
    output[i] = expand(truth(a | b));
    return;
  }
  let r = combine(a & 0xffu, b & 0xffu);
  var g = (a >> 8u) & 0xffu;
  var bl = (a >> 16u) & 0xffu;
  var al = 255u;
  if (mode_has_g(params.mode)) { g = combine(g, (b >> 8u) & 0xffu); }
  if (mode_has_b(params.mode)) { bl = combine(bl, (b >> 16u) & 0xffu); }
  if (mode_has_a(params.mode)) { al = combine(a >> 24u, b >> 24u); }
  output[i] = r | (g << 8u) | (bl << 16u) | (al << 24u);
}
