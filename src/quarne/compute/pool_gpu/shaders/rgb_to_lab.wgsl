// RGB to LAB through the built-in 33 × 33 × 33 grid with tetrahedral
// interpolation in 16-bit fixed point, then each 16-bit value narrowed to a
// byte (a and b offset by 128). Vertex n of the table is two words:
// L | a << 16, then b.
//! splice plain_params.wgsl

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> table: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

// 16.16 grid position of a byte on 32 cells: 255 lands on cell 32 exactly.
fn position(v: u32) -> u32 {
  let s = v * 8224u;
  return s + (s + 32767u) / 65535u;
}

fn corner(n: u32) -> vec3<i32> {
  let la = table[2u * n];
  return vec3<i32>(i32(la & 0xffffu), i32(la >> 16u), i32(table[2u * n + 1u] & 0xffffu));
}

fn narrow(v: i32) -> u32 {
  return (u32(v) * 65281u + 8388608u) >> 24u;
}

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  let r = w & 0xffu;
  let g = (w >> 8u) & 0xffu;
  let b = (w >> 16u) & 0xffu;
  let pr = position(r);
  let pg = position(g);
  let pb = position(b);
  let fr = pr & 0xffffu;
  let fg = pg & 0xffffu;
  let fb = pb & 0xffffu;
  // A value of 255 takes no step, so no vertex past the table's end is read.
  let sr = select(1089u, 0u, r == 255u);
  let sg = select(33u, 0u, g == 255u);
  let sb = select(1u, 0u, b == 255u);
  let base = (pr >> 16u) * 1089u + (pg >> 16u) * 33u + (pb >> 16u);

  // Axes by falling fraction: (stride, fraction) of p, q, t.
  var s1 = sr; var f1 = fr;
  var s2 = sg; var f2 = fg;
  var s3 = sb; var f3 = fb;
  if (fr >= fg) {
    if (fg >= fb) {
      // r, g, b
    } else if (fb >= fr) {
      s1 = sb; f1 = fb; s2 = sr; f2 = fr; s3 = sg; f3 = fg;
    } else {
      s2 = sb; f2 = fb; s3 = sg; f3 = fg;
    }
  } else {
    if (fr >= fb) {
      s1 = sg; f1 = fg; s2 = sr; f2 = fr;
    } else if (fg >= fb) {
      s1 = sg; f1 = fg; s2 = sb; f2 = fb; s3 = sr; f3 = fr;
    } else {
      s1 = sb; f1 = fb; s3 = sr; f3 = fr;
    }
  }
  let t0 = corner(base);
  let t1 = corner(base + s1);
  let t2 = corner(base + s1 + s2);
  let t3 = corner(base + s1 + s2 + s3);
  let rest = (t1 - t0) * i32(f1) + (t2 - t1) * i32(f2) + (t3 - t2) * i32(f3) +
             vec3<i32>(32769);
  let v = t0 + ((rest + (rest >> vec3<u32>(16u))) >> vec3<u32>(16u));
  let l = narrow(v.x);
  let a = (narrow(v.y) + 128u) & 0xffu;
  let bb = (narrow(v.z) + 128u) & 0xffu;
  output[i] = l | (a << 8u) | (bb << 16u) | 0xff000000u;
}
