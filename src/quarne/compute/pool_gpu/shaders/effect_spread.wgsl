// EffectSpread: output pixel i takes input pixel mapping[i]; the host draws
// the mapping with the spread's own random loop. A mapping past the image
// keeps the pixel.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> mapping: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

@compute @workgroup_size(16, 16)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  if (gid.x >= params.width || gid.y >= params.height) {
    return;
  }
  let i = gid.y * params.width + gid.x;
  let source = mapping[i];
  output[i] = input[select(i, source, source < params.width * params.height)];
}
