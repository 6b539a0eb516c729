// ==== horizontal resize pass, row words =======================================
// Word x of intermediate row y from the shader's own row_word: a layout word
// below the markers is the first source row a boxed resize's crop starts at.
fn store_row_word(x: u32, y: u32) {
  if (x >= params.dst_w || y >= params.height) {
    return;
  }
  var row = y;
  if (params.layout_word < NATIVE_COVER_PACKED_OUTPUT) { row = y + params.layout_word; }
  if (row >= params.height) {
    return;
  }
  output[y * params.dst_w + x] = row_word(row, x);
}
