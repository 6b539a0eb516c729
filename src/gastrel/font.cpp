#include "gastrel/font.h"

#include <algorithm>

#include "common/alloc.h"

namespace gastrel {

FontResult<std::vector<std::uint8_t>> Font::load_sfnt_table(std::uint32_t tag) const {
  if (kind.variant != FaceKind::Sfnt) return std::unexpected(FontError::invalid_truetype("face is not SFNT"));
  const tt::TableRecord* rec = tt::find_table(data->table_records, tag);
  // Only the first entry counts, even when it is empty and a later one is not.
  if (!rec || rec->length == 0) {
    return std::unexpected(FontError::invalid_truetype("SFNT table 0x" + hex32(tag) + " not found"));
  }
  const Bytes bytes(data->font_bytes);
  if (!fits(bytes, rec->offset, rec->length)) {
    return std::unexpected(FontError::invalid_truetype("SFNT table read exceeds data"));
  }
  auto copy = common::try_zeroed(rec->length);
  if (!copy) return std::unexpected(FontError::array_too_large());
  std::copy_n(bytes.begin() + rec->offset, rec->length, copy->begin());
  return std::move(*copy);
}

std::vector<CharmapEntry> Font::charmaps() const {
  std::vector<CharmapEntry> out;
  if (kind.variant == FaceKind::Type1) {
    out.push_back({0, 0, 3, 1, 0});
    if (type1_encoding) {
      // Adobe encoding IDs: 0 standard, 1 expert, 2 custom, 3 Latin-1.
      switch (type1_encoding->kind) {
        case Type1EncodingInfo::Standard: out.push_back({1, 0, 7, 0, 0}); break;
        case Type1EncodingInfo::Expert: out.push_back({1, 0, 7, 1, 0}); break;
        case Type1EncodingInfo::Custom: out.push_back({1, 0, 7, 2, 0}); break;
        case Type1EncodingInfo::IsoLatin1: out.push_back({1, 0, 7, 3, 0}); break;
        default: break;
      }
    }
    return out;
  }
  const auto& records = data->cmap.records;
  out.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    out.push_back({i, r.language, r.platformID, r.encodingID, r.format});
  }
  return out;
}

}  // namespace gastrel
