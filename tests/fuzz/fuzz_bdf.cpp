// Reads BDF text (inputs that are not UTF-8 never reach the reader) and
// builds the bitmap face: the reader fails or gives a summary whose face
// holds the bitmap face checks.
#include <string_view>

#include "bitmap_face_checks.h"
#include "gastrel/bitmap/bdf.h"
#include "gastrel/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const gastrel::Bytes data(bytes, size);
  if (!gastrel::is_valid_utf8(data)) return 0;
  auto summary = gastrel::read_bdf(std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (!summary) {
    (void)summary.error().display();
    return 0;
  }
  FUZZ_CHECK(summary->glyph_count >= 1);
  bitmap_face_checks::check_face(data, std::move(*summary), gastrel::FaceKind::Bdf);
  return 0;
}
