// Color3DLut: trilinear interpolation in a colour cube. For input byte r the
// cube coordinate is r × scale_x in 18-bit fixed point: node min(ix >> 18,
// size_x - 1), 15-bit fraction. Nodes interpolate as (a·(32768 - s) + b·s) >>
// 15 in signed arithmetic, along x, then y, then z; the result is clamp((v +
// 32) >> 6, 0, 255). Table values are the signed low halves of the table words
// (`second`). With 4 channels the fourth is the output alpha; with 3 the alpha
// is kept for RGBA and CMYK targets and is 255 otherwise.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  size_x: u32,
  size_y: u32,
  size_z: u32,
  channels: u32,
  scale_x: u32,
  scale_y: u32,
  scale_z: u32,
}

//! splice two_inputs.wgsl

//! splice gpu_modes.wgsl

fn value(x: u32, y: u32, z: u32, c: u32) -> i32 {
  let node = (z * params.size_y + y) * params.size_x + x;
  let w = second[node * params.channels + c];
  return (i32(w << 16u)) >> 16u;
}

fn interpolate(a: i32, b: i32, s: i32) -> i32 {
  return (a * (32768i - s) + b * s) >> 15u;
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  let ix = (w & 0xffu) * params.scale_x;
  let iy = ((w >> 8u) & 0xffu) * params.scale_y;
  let iz = ((w >> 16u) & 0xffu) * params.scale_z;
  let sx = i32((ix & 0x3ffffu) >> 3u);
  let sy = i32((iy & 0x3ffffu) >> 3u);
  let sz = i32((iz & 0x3ffffu) >> 3u);
  let x0 = min(ix >> 18u, params.size_x - 1u);
  let y0 = min(iy >> 18u, params.size_y - 1u);
  let z0 = min(iz >> 18u, params.size_z - 1u);
  let x1 = min(x0 + 1u, params.size_x - 1u);
  let y1 = min(y0 + 1u, params.size_y - 1u);
  let z1 = min(z0 + 1u, params.size_z - 1u);
  var out = 0u;
  for (var c = 0u; c < params.channels; c = c + 1u) {
    let e00 = interpolate(value(x0, y0, z0, c), value(x1, y0, z0, c), sx);
    let e10 = interpolate(value(x0, y1, z0, c), value(x1, y1, z0, c), sx);
    let e01 = interpolate(value(x0, y0, z1, c), value(x1, y0, z1, c), sx);
    let e11 = interpolate(value(x0, y1, z1, c), value(x1, y1, z1, c), sx);
    let f0 = interpolate(e00, e10, sy);
    let f1 = interpolate(e01, e11, sy);
    let v = interpolate(f0, f1, sz);
    out = out | (u32(clamp((v + 32i) >> 6u, 0i, 255i)) << (8u * c));
  }
  if (params.channels == 3u) {
    let keep = params.mode == MODE_RGBA || params.mode == MODE_CMYK;
    out = out | (select(255u, w >> 24u, keep) << 24u);
  }
  output[i] = out;
}
