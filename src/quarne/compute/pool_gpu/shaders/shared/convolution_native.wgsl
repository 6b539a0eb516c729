//! splice convolution.wgsl
//! splice transport_main.wgsl
//! splice gpu_modes.wgsl

// On transport words: the border is copied; inside it the shader's
// `window_pixel` makes the word from the window's words w[r * SIDE + c]
// (kernel row r, column c) and the centre word.
fn filter_pixel(x: u32, y: u32) -> u32 {
  load_kernel();
  let width = kp.width;
  let idx = y * width + x;
  if (in_border(x, y)) {
    return input[idx];
  }
  var w: array<u32, AREA>;
  for (var r = 0u; r < SIDE; r = r + 1u) {
    let row = (y + HALF - r) * width;
    for (var c = 0u; c < SIDE; c = c + 1u) {
      w[r * SIDE + c] = input[row + x + c - HALF];
    }
  }
  return window_pixel(w, input[idx]);
}
