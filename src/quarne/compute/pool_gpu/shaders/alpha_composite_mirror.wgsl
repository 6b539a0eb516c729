// AlphaComposite fused with Mirror on RGBA: output (x, y) is the source
// (`second`) over the destination (`input`), both read at (width - 1 - x, y).
// Nothing is written unless the source has the destination's size.
struct Params {
  width: u32,
  height: u32,
  mode: u32,
  _pad: u32,
  src_w: u32,
  src_h: u32,
}

//! splice two_inputs.wgsl

//! splice alpha_over.wgsl

//! splice pixel_main.wgsl

fn shade(gid: vec3<u32>, i: u32) {
  if (params.src_w != params.width || params.src_h != params.height) {
    return;
  }
  let row = gid.y * params.width;
  let mirrored = row + params.width - 1u - gid.x;
  output[row + gid.x] = composite(second[mirrored], input[mirrored], MODE_RGBA);
}
