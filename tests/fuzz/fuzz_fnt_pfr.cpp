// Opens bytes as a Windows FNT resource and as a PFR file (whatever their
// first bytes say), then asks each face for its summary and a glyph.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "gastrel/glyph/face.h"

using namespace gastrel;

namespace {

void check(FontResult<Font> font, bool pfr) {
  if (!font) {
    (void)font.error().display();
    return;
  }
  const FaceInfo info = font->face_info();
  FUZZ_CHECK(info.face_flags == font->face_flags());
  FUZZ_CHECK(info.units_per_em != 0);
  if (pfr) {
    FUZZ_CHECK(font->pfr_info && info.num_glyphs == font->pfr_info->codes.size() + 1);
    FUZZ_CHECK(font->pfr_info->codes.size() == font->pfr_info->advances.size());
  } else {
    FUZZ_CHECK(font->charmaps().empty());
  }
  GlyphTransform off;
  (void)Face::load_glyph_from_font(*font, 1, 0, off);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  // The last byte picks the face index (a PFR logical font).
  const Bytes data(bytes, size - 1);
  const std::uint64_t index = bytes[size - 1] & 3;
  check(Font::winfnt_face(data, index, 12.0f), false);
  check(Font::pfr_face(data, index, 12.0f), true);
  (void)Font::memory_face(data, index, 12.0f);
  return 0;
}
