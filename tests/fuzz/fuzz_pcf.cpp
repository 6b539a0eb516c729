// Reads PCF bytes (magic or not) and builds the bitmap face: the reader
// fails or gives a summary whose face holds the bitmap face checks.
#include "bitmap_face_checks.h"
#include "gastrel/bitmap/pcf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const gastrel::Bytes data(bytes, size);
  auto summary = gastrel::read_pcf(data);
  if (!summary) {
    (void)summary.error().display();
    return 0;
  }
  FUZZ_CHECK(summary->glyph_count >= 1 && summary->glyph_count <= 0xFFFE);
  FUZZ_CHECK(summary->properties.size() <= 256);
  bitmap_face_checks::check_face(data, std::move(*summary), gastrel::FaceKind::Pcf);
  return 0;
}
