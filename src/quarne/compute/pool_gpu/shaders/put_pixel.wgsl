// PutPixel: only pixel (x, y) changes. R takes byte 0 of the colour, G and B
// when the mode has them, byte 3 for the modes with a fourth channel.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  x: u32,
  y: u32,
  color: u32,
}

//! splice word_io.wgsl

//! splice gpu_modes.wgsl

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  let w = input[i];
  if (gid.x != params.x || gid.y != params.y) {
    output[i] = w;
    return;
  }
  let c = params.color;
  var out = (w & 0xffffff00u) | (c & 0xffu);
  let m = params.mode;
  if (!mode_is_grey(m)) { out = (out & 0xff0000ffu) | (c & 0x00ffff00u); }
  if (mode_has_alpha(m) || m == MODE_CMYK || m == MODE_RGBX || m == MODE_I || m == MODE_F) {
    out = (out & 0x00ffffffu) | (c & 0xff000000u);
  }
  output[i] = out;
}
