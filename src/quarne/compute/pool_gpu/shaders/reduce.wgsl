// Reduce: each output pixel is the average of its x_factor × y_factor block
// (partial at the right and bottom edges), through the reciprocal the host
// divides with. Alpha modes premultiply colour before summing and
// unpremultiply the averages. A nonzero reserved header word marks a native
// three-byte RGB source.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  native_rgb: u32,
  x_factor: u32,
  y_factor: u32,
  dst_w: u32,
  dst_h: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

fn factor(f: u32) -> u32 { return clamp(f, 1u, 64u); }

fn pixel(i: u32) -> u32 {
  if (params.native_rgb == 0u) { return input[i]; }
  let b = 3u * i;
  let shift = 8u * (b & 3u);
  var v = input[b >> 2u] >> shift;
  if (shift > 8u) { v = v | input[(b >> 2u) + 1u] << (32u - shift); }
  return (v & 0x00ffffffu) | 0xff000000u;
}

fn average(sum: u32, count: u32) -> u32 {
  return ((sum + count / 2u) * (16777216u / count)) >> 24u;
}

//! splice output_main.wgsl

fn shade_output(x: u32, y: u32) {
  let fx = factor(params.x_factor);
  let fy = factor(params.y_factor);
  let x0 = x * fx;
  let y0 = y * fy;
  let x1 = min(x0 + fx, params.width);
  let y1 = min(y0 + fy, params.height);
  let o = y * params.dst_w + x;
  if (x0 >= x1 || y0 >= y1) {
    output[o] = 0u;
    return;
  }
  let alpha = mode_has_alpha(params.mode);
  var sum = vec4<u32>(0u);
  for (var sy = y0; sy < y1; sy = sy + 1u) {
    for (var sx = x0; sx < x1; sx = sx + 1u) {
      let w = pixel(sy * params.width + sx);
      var p = vec4<u32>(w & 0xffu, (w >> 8u) & 0xffu, (w >> 16u) & 0xffu, w >> 24u);
      if (alpha) {
        p = vec4<u32>((p.xyz * p.w + vec3<u32>(127u)) / 255u, p.w);
      }
      sum = sum + p;
    }
  }
  let count = (x1 - x0) * (y1 - y0);
  var r = average(sum.x, count);
  var g = average(sum.y, count);
  var b = average(sum.z, count);
  var a = average(sum.w, count);
  if (alpha) {
    if (a == 0u) {
      r = 0u;
      g = 0u;
      b = 0u;
    } else {
      r = min(r * 255u / a, 255u);
      g = min(g * 255u / a, 255u);
      b = min(b * 255u / a, 255u);
    }
  }
  var out = r;
  if (!mode_is_grey(params.mode)) { out = out | g << 8u | b << 16u; }
  if (alpha || params.mode == MODE_CMYK) { out = out | a << 24u; }
  else { out = out | 0xff000000u; }
  output[o] = out;
}
