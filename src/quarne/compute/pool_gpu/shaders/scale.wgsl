// Scale: nearest sampling onto the output size the host rounded (the factor
// word is informational): source (floor((x + 0.5) × width / dst_w), likewise
// y), clamped, in f32. G and B are kept for colour modes (else 0), alpha for
// LA and RGBA (else 255).
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  factor_numer: u32,
  dst_w: u32,
  dst_h: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn source_index(o: u32, size: u32, dst: u32) -> u32 {
  let c = (f32(o) + 0.5) * f32(size) / f32(dst);
  return u32(clamp(floor(c), 0.0, f32(size - 1u)));
}

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let x = gid.x;
  let y = gid.y;
  if (x >= params.dst_w || y >= params.dst_h || params.width == 0u || params.height == 0u) {
    return;
  }
  let w = input[source_index(y, params.height, params.dst_h) * params.width +
                source_index(x, params.width, params.dst_w)];
  let mode = params.mode;
  var out = w & 0xffu;
  if (mode >= 2u) { out = out | (w & 0x00ffff00u); }
  if (mode == 1u || mode == 3u) { out = out | (w & 0xff000000u); } else { out = out | 0xff000000u; }
  output[y * params.dst_w + x] = out;
}
