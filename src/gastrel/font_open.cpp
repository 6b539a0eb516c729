// Opening a face from memory: the format is recognised from the leading
// bytes and, for the text formats, from the text; the sfnt reader takes
// whatever no other format claims.
#include <algorithm>
#include <array>
#include <string_view>

#include "gastrel/bitmap/bdf.h"
#include "gastrel/bitmap/pcf.h"
#include "gastrel/font.h"
#include "gastrel/type1/face.h"
#include "gastrel/utf8.h"

namespace gastrel {

namespace {

bool starts_with(Bytes data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Where the PostScript text starts: after a valid PFB segment header, else at 0.
Bytes postscript_text(Bytes data) { return postscript_clear_text(data).value_or(data); }

}  // namespace

FontError single_face_index_error(std::uint64_t face_index) {
  return FontError::invalid_truetype("face index " + std::to_string(face_index) + " out of range for 1 face(s)");
}

FontResult<Font> Font::memory_face(Bytes data, std::uint64_t face_index, float initial_size) {
  if (is_pcf(data)) {
    auto summary = read_pcf(data);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return bitmap_face(data, face_index, std::move(*summary), FaceKind::Pcf, initial_size);
  }
  if (starts_with(data, "PFR0")) return pfr_face(data, face_index, initial_size);
  if (data.size() >= 2 && (le16_at(data, 0) == 0x0200 || le16_at(data, 0) == 0x0300)) {
    return winfnt_face(data, face_index, initial_size);
  }
  if (is_valid_utf8(data)) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (const auto word = first_bdf_keyword(text); word && is_bdf_probe_keyword(*word)) {
      auto summary = read_bdf(text);
      if (!summary) return std::unexpected(std::move(summary.error()));
      return bitmap_face(data, face_index, std::move(*summary), FaceKind::Bdf, initial_size);
    }
  }
  if (starts_with(data, "%!PS-Adobe-3.0 Resource-CIDFont")) {
    if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
    return cid_type1_face(data, face_index, initial_size);
  }
  if (type42_sfnt_data(data)) {
    if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
    return type42_face(data, face_index, initial_size);
  }
  // A file that begins as a Type 1 font is refused as one when damaged.
  if (starts_with(postscript_text(data), "%!") || begins_as_pfb(data)) {
    if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
    return type1_face(data, face_index, initial_size);
  }
  if (data.size() > 16 && std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b < 0x20; })) {
    return std::unexpected(FontError(FontError::Kind::InvalidFileFormat, "BDF stream ended before a complete line"));
  }
  auto sfnt = truetype_face_with_load_mode_and_design_coords(data, face_index, 0, std::nullopt, false, initial_size);
  if (sfnt || data.size() < 118) return sfnt;
  // FNT-shaped data the sfnt reader refused: the FNT reader's verdict may be the better message.
  auto fnt = winfnt_face(data, face_index, initial_size);
  if (fnt) return fnt;
  if (fnt.error().kind() == FontError::Kind::UnknownFileFormat && has_winfnt_header_shape(data)) return fnt;
  return sfnt;
}

}  // namespace gastrel
