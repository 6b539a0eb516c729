// Transform: every output pixel samples the source at the position its map
// gives. Affine nearest steps through 16.16 fixed point; the other maps are
// evaluated in single precision, every expression left to right with no
// fused step, and sampled nearest, bilinear or (on a constant quarter-pixel
// map) bicubic with integer weights. Positions outside the source take the
// fill word. The host admits a map here only where these steps give the
// CPU's bytes.
//! splice word_io.wgsl

const NO_POSITION = vec2<f32>(-1.0, -1.0);

//! splice transform_words.wgsl

fn coef(v: u32) -> f32 { return bitcast<f32>(v); }

fn is_finite(v: f32) -> bool { return (bitcast<u32>(v) & 0x7f800000u) != 0x7f800000u; }

fn channel(w: u32, k: u32) -> u32 { return (w >> (8u * k)) & 0xffu; }

// Integer unpremultiplication of a stored colour.
fn unpremultiply(c: u32, alpha: u32) -> u32 { return min(c * 255u / alpha, 255u); }

fn store(v: f32) -> u32 { return u32(clamp(v, 0.0, 255.0)); }

// Whether the four corners of a quad or mesh coincide.
fn equal_corners(x0: f32, y0: f32, x1: f32, y1: f32, x2: f32, y2: f32, x3: f32,
                 y3: f32) -> bool {
  return x1 == x0 && x2 == x0 && x3 == x0 && y1 == y0 && y2 == y0 && y3 == y0;
}

fn perspective_position(x: f32, y: f32, filtered: bool) -> vec2<f32> {
  let a = coef(params.a);
  let b = coef(params.b);
  let c = coef(params.c);
  let d = coef(params.d);
  let e = coef(params.e);
  let f = coef(params.f);
  let g = coef(params.g);
  let h = coef(params.h);
  if (filtered && a == 0.0 && b == 0.0 && d == 0.0 && e == 0.0 && g == 0.0 && h == 0.0) {
    return vec2<f32>(c - 0.5, f - 0.5);
  }
  if (g == 0.0 && h == 0.0) {
    // The eight signed unit axis maps land on whole pixels.
    let xm = -x - 1.0;
    let ym = -y - 1.0;
    if (b == 0.0 && d == 0.0 && abs(a) == 1.0 && abs(e) == 1.0) {
      return vec2<f32>(c + select(xm, x, a > 0.0), f + select(ym, y, e > 0.0));
    }
    if (a == 0.0 && e == 0.0 && abs(b) == 1.0 && abs(d) == 1.0) {
      return vec2<f32>(c + select(ym, y, b > 0.0), f + select(xm, x, d > 0.0));
    }
    if (!filtered) {
      let xc = x + 0.5;
      let yc = y + 0.5;
      return vec2<f32>(floor(a * xc + b * yc + c), floor(d * xc + e * yc + f));
    }
  }
  let w = g * x + h * y + 1.0;
  if (w == 0.0) {
    return NO_POSITION;
  }
  return vec2<f32>((a * x + b * y + c) / w, (d * x + e * y + f) / w);
}

// The bilinear corner map of a quad (or a mesh box) at fractions (u, v).
fn corner_map(q0: f32, q1: f32, q2: f32, q3: f32, u: f32, v: f32) -> f32 {
  let k = ((q2 - q1) - q3) + q0;
  return ((q0 + (q3 - q0) * u) + (q1 - q0) * v) + (k * u) * v;
}

fn quad_position(x: f32, y: f32, filtered: bool) -> vec2<f32> {
  let x0 = coef(params.a);
  let y0 = coef(params.b);
  let x1 = coef(params.c);
  let y1 = coef(params.d);
  let x2 = coef(params.e);
  let y2 = coef(params.f);
  let x3 = coef(params.g);
  let y3 = coef(params.h);
  let W = f32(max(params.dst_w, 1u));
  let H = f32(max(params.dst_h, 1u));
  if (equal_corners(x0, y0, x1, y1, x2, y2, x3, y3)) {
    if (filtered) {
      return vec2<f32>(x0 - 0.5, y0 - 0.5);
    }
    return vec2<f32>(x0, y0);
  }
  if (x1 == x0 && y1 == y0 + H && x2 == x0 + W && y2 == y0 + H && x3 == x0 + W && y3 == y0) {
    return vec2<f32>(x0 + x, y0 + y);
  }
  if (x1 == x0 + H && y1 == y0 && x2 == x0 + H && y2 == y0 + W && x3 == x0 && y3 == y0 + W) {
    return vec2<f32>(x0 + y, y0 + x);
  }
  let u = x / W;
  let v = y / H;
  return vec2<f32>(corner_map(x0, x1, x2, x3, u, v), corner_map(y0, y1, y2, y3, u, v));
}

fn mesh_position(x: f32, y: f32, filtered: bool) -> vec2<f32> {
  let bx0 = coef(params.a);
  let by0 = coef(params.b);
  let bx1 = coef(params.c);
  let by1 = coef(params.d);
  if (x < bx0 || x >= bx1 || y < by0 || y >= by1) {
    return NO_POSITION;
  }
  let x0 = coef(params.e);
  let y0 = coef(params.f);
  let x1 = coef(params.g);
  let y1 = coef(params.h);
  let x2 = coef(params.mesh0);
  let y2 = coef(params.mesh1);
  let x3 = coef(params.mesh2);
  let y3 = coef(params.mesh3);
  if (equal_corners(x0, y0, x1, y1, x2, y2, x3, y3)) {
    if (filtered) {
      return vec2<f32>(x0 - 0.5, y0 - 0.5);
    }
    return vec2<f32>(x0, y0);
  }
  let bw = bx1 - bx0;
  let bh = by1 - by0;
  let inside = bx0 >= 0.0 && by0 >= 0.0 && bx1 <= f32(params.dst_w) &&
               by1 <= f32(params.dst_h) && bw > 0.0 && bh > 0.0;
  if (inside && x1 == x0 && y1 == y0 + bh && x2 == x0 + bw && y2 == y0 + bh && x3 == x0 + bw &&
      y3 == y0) {
    return vec2<f32>(x0 + x - bx0, y0 + y - by0);
  }
  if (inside && x1 == x0 + bh && y1 == y0 && x2 == x0 + bh && y2 == y0 + bw && x3 == x0 &&
      y3 == y0 + bw) {
    return vec2<f32>(x0 + y - by0, y0 + x - bx0);
  }
  let u = (x - bx0) / max(bw, 1.0);
  let v = (y - by0) / max(bh, 1.0);
  let nu = 1.0 - u;
  let nv = 1.0 - v;
  return vec2<f32>(nu * nv * x0 + u * nv * x3 + u * v * x2 + nu * v * x1,
                   nu * nv * y0 + u * nv * y3 + u * v * y2 + nu * v * y1);
}

fn position(x: u32, y: u32, filtered: bool) -> vec2<f32> {
  let fx = f32(x);
  let fy = f32(y);
  switch params.method {
    case 1u: { return perspective_position(fx, fy, filtered); }
    case 2u: { return quad_position(fx, fy, filtered); }
    case 3u: { return mesh_position(fx, fy, filtered); }
    default: {
      var xc = fx + 0.5;
      var yc = fy + 0.5;
      if (params.mode == MODE_I16) {
        xc = fx;
        yc = fy;
      }
      return vec2<f32>(coef(params.a) * xc + coef(params.b) * yc + coef(params.c),
                       coef(params.d) * xc + coef(params.e) * yc + coef(params.f));
    }
  }
}

fn inside_source(p: vec2<f32>) -> bool {
  return is_finite(p.x) && is_finite(p.y) && p.x >= 0.0 && p.y >= 0.0 &&
         p.x < f32(params.width) && p.y < f32(params.height);
}

fn clamp_tap(v: f32, size: u32) -> u32 {
  return u32(clamp(v, 0.0, f32(size - 1u)));
}

fn pixel_at(ix: u32, iy: u32) -> u32 {
  if (params.mode == MODE_I16) {
    return input[iy * params.width + ix] & 0xffffu;
  }
  return by_mode(source_word(iy * params.width + ix));
}

fn affine_nearest(x: u32, y: u32) -> u32 {
  let sx = bitcast<i32>(params.c) + i32(x) * bitcast<i32>(params.a) +
           i32(y) * bitcast<i32>(params.b);
  let sy = bitcast<i32>(params.f) + i32(x) * bitcast<i32>(params.d) +
           i32(y) * bitcast<i32>(params.e);
  if (sx < 0i || sy < 0i) {
    return fill_word();
  }
  let ix = u32(sx >> 16u);
  let iy = u32(sy >> 16u);
  if (ix >= params.width || iy >= params.height) {
    return fill_word();
  }
  return pixel_at(ix, iy);
}

// The four bytes of a tap, premultiplied in floating point when asked.
fn affine_tap(w: u32, premultiply: bool) -> vec4<f32> {
  let alpha = f32(channel(w, 3u));
  var v = vec4<f32>(f32(channel(w, 0u)), f32(channel(w, 1u)), f32(channel(w, 2u)), alpha);
  if (premultiply) {
    for (var k = 0u; k < 3u; k = k + 1u) {
      v[k] = floor((v[k] * alpha + 127.5) / 255.0);
    }
  }
  return v;
}

// Premultiplied bytes of a tap in integers, alpha kept.
fn projective_tap(w: u32, premultiply: bool) -> vec4<f32> {
  let alpha = channel(w, 3u);
  var v = vec4<f32>(f32(channel(w, 0u)), f32(channel(w, 1u)), f32(channel(w, 2u)), f32(alpha));
  if (premultiply) {
    for (var k = 0u; k < 3u; k = k + 1u) {
      v[k] = f32((channel(w, k) * alpha + 127u) / 255u);
    }
  }
  return v;
}

// Stored bytes, unpremultiplied where asked, by the mode rules.
fn filtered_word(v: vec4<u32>, premultiply: bool) -> u32 {
  var c = v;
  if (premultiply && c.w > 0u) {
    for (var k = 0u; k < 3u; k = k + 1u) {
      c[k] = unpremultiply(c[k], c.w);
    }
  }
  return by_mode_rules(c.x, c.y, c.z, c.w);
}

fn premultiplies() -> bool { return params.premultiply != 0u && mode_has_alpha(params.mode); }

// The four taps around (x0, y0), clamped to the source: top left, top
// right, bottom left, bottom right. The affine and the projective map
// premultiply them each in its own rounding.
fn corner_taps(x0: f32, y0: f32, projective: bool) -> array<vec4<f32>, 4> {
  let tx0 = clamp_tap(x0, params.width);
  let tx1 = clamp_tap(x0 + 1.0, params.width);
  let ty0 = clamp_tap(y0, params.height);
  let ty1 = clamp_tap(y0 + 1.0, params.height);
  var at = array<u32, 4>(ty0 * params.width + tx0, ty0 * params.width + tx1,
                         ty1 * params.width + tx0, ty1 * params.width + tx1);
  let pre = premultiplies();
  var taps: array<vec4<f32>, 4>;
  for (var k = 0u; k < 4u; k = k + 1u) {
    let w = source_word(at[k]);
    if (projective) {
      taps[k] = projective_tap(w, pre);
    } else {
      taps[k] = affine_tap(w, pre);
    }
  }
  return taps;
}

// Bilinear sampling at p. The affine map samples pixel centres and blends
// by weights; the projective map samples corners and blends by steps. One
// function for both: the compiler inlines every call site.
fn bilinear(p: vec2<f32>, projective: bool) -> u32 {
  if (!inside_source(p)) {
    return fill_word();
  }
  let xs = select(p.x - 0.5, p.x, projective);
  let ys = select(p.y - 0.5, p.y, projective);
  let x0 = floor(xs);
  let y0 = floor(ys);
  let fx = xs - x0;
  let fy = ys - y0;
  let tap = corner_taps(x0, y0, projective);
  var out = vec4<u32>(0u, 0u, 0u, 0u);
  for (var k = 0u; k < 4u; k = k + 1u) {
    if (projective) {
      let top = tap[0][k] + (tap[1][k] - tap[0][k]) * fx;
      let bottom = tap[2][k] + (tap[3][k] - tap[2][k]) * fx;
      out[k] = store(top + (bottom - top) * fy);
    } else {
      let top = tap[0][k] * (1.0 - fx) + tap[1][k] * fx;
      let bottom = tap[2][k] * (1.0 - fx) + tap[3][k] * fx;
      out[k] = store(top * (1.0 - fy) + bottom * fy);
    }
  }
  return filtered_word(out, premultiplies());
}

fn on_quarter_grid(v: f32) -> bool {
  let q = v * 4.0;
  return is_finite(q) && floor(q) == q;
}

// Bicubic sampling applies to constant maps on the quarter-pixel grid.
fn quarter_constant() -> bool {
  if (params.filter_code != 2u || params.premultiply != 0u) {
    return false;
  }
  if (params.method == 1u) {
    return coef(params.a) == 0.0 && coef(params.b) == 0.0 && coef(params.d) == 0.0 &&
           coef(params.e) == 0.0 && coef(params.g) == 0.0 && coef(params.h) == 0.0 && on_quarter_grid(coef(params.c)) &&
           on_quarter_grid(coef(params.f));
  }
  var x0 = coef(params.a);
  var y0 = coef(params.b);
  var rest = array<f32, 6>(coef(params.c), coef(params.d), coef(params.e), coef(params.f),
                           coef(params.g), coef(params.h));
  if (params.method == 3u) {
    x0 = coef(params.e);
    y0 = coef(params.f);
    rest = array<f32, 6>(coef(params.g), coef(params.h), coef(params.mesh0),
                         coef(params.mesh1), coef(params.mesh2), coef(params.mesh3));
  } else if (params.method != 2u) {
    return false;
  }
  return equal_corners(x0, y0, rest[0], rest[1], rest[2], rest[3], rest[4], rest[5]) &&
         on_quarter_grid(x0) && on_quarter_grid(y0);
}

fn cubic_weights(s: f32) -> vec4<i32> {
  let n = i32(trunc((s - floor(s)) * 4.0));
  let n2 = n * n;
  let n3 = n2 * n;
  return vec4<i32>(-16i * n + 8i * n2 - n3, 64i - 8i * n2 + n3, 16i * n + 4i * n2 - n3,
                   n3 - 4i * n2);
}

fn bicubic_quarter(p: vec2<f32>) -> u32 {
  if (!inside_source(p)) {
    return fill_word();
  }
  let x0 = i32(floor(p.x));
  let y0 = i32(floor(p.y));
  let wx = cubic_weights(p.x);
  let wy = cubic_weights(p.y);
  // Integer sums wrap alike in any order: wy × (Σ wx × c) is Σ (wy × wx) × c.
  var sums = vec4<i32>(0i, 0i, 0i, 0i);
  for (var t = 0i; t < 16i; t = t + 1i) {
    let j = t / 4i;
    let i = t % 4i;
    let ty = u32(clamp(y0 - 1i + j, 0i, i32(params.height) - 1i));
    let tx = u32(clamp(x0 - 1i + i, 0i, i32(params.width) - 1i));
    let w = source_word(ty * params.width + tx);
    let c = vec4<i32>(i32(channel(w, 0u)), i32(channel(w, 1u)), i32(channel(w, 2u)),
                      i32(channel(w, 3u)));
    sums = sums + (wy[j] * wx[i]) * c;
  }
  var out = vec4<u32>(0u, 0u, 0u, 0u);
  for (var k = 0u; k < 4u; k = k + 1u) {
    if (sums[k] >= 255i * 4096i) {
      out[k] = 255u;
    } else if (sums[k] > 0i) {
      out[k] = u32(sums[k] / 4096i);
    }
  }
  return by_mode_rules(out.x, out.y, out.z, out.w);
}

fn nearest_at(p: vec2<f32>) -> u32 {
  if (!is_finite(p.x) || !is_finite(p.y)) {
    return fill_word();
  }
  let ix = floor(p.x + 0.5);
  let iy = floor(p.y + 0.5);
  if (ix < 0.0 || iy < 0.0 || ix >= f32(params.width) || iy >= f32(params.height)) {
    return fill_word();
  }
  return pixel_at(u32(ix), u32(iy));
}

//! splice output_main.wgsl

// One call of position for every map and filter.
fn shade_output(x: u32, y: u32) {
  let o = y * params.dst_w + x;
  if (params.filter_code == 0u && params.method == 0u) {
    output[o] = affine_nearest(x, y);
    return;
  }
  let p = position(x, y, params.filter_code != 0u);
  if (params.filter_code == 0u) {
    output[o] = nearest_at(p);
  } else if (params.method != 0u && quarter_constant()) {
    output[o] = bicubic_quarter(p);
  } else {
    output[o] = bilinear(p, params.method != 0u);
  }
}
