// CID-keyed Type 1 resources (opened for names and metrics, no glyph
// programs) and Type 42 fonts (a TrueType font inside a PostScript
// dictionary, opened through the sfnt builder).
#include "gastrel/type1/face.h"
#include "gastrel/utf8.h"

namespace gastrel {

namespace {

std::string_view text_of(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

constexpr std::string_view CID_HEADER = "%!PS-Adobe-3.0 Resource-CIDFont";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Every string ends with one zero byte that writers add as padding; a
// string of odd length whose last byte is 0 loses it, so tables land on
// their directory offsets.
void drop_string_padding(std::vector<std::uint8_t>& out, std::size_t string_start) {
  const std::size_t n = out.size() - string_start;
  if (n % 2 == 1 && out.back() == 0) out.pop_back();
}

}  // namespace

std::optional<std::vector<std::uint8_t>> type42_sfnt_data(Bytes data) {
  if (data.size() < 2) return std::nullopt;
  const auto clear = postscript_clear_text(data);
  if (!clear || !is_valid_utf8(*clear)) return std::nullopt;
  const std::string_view text = text_of(*clear);
  if (!text.starts_with("%!") || type1_i32_value(text, "FontType") != 42) return std::nullopt;
  // Writers put the array right after the key as often as after a space.
  std::optional<std::string_view> tail = type1_exact_key_tail(text, "sfnts");
  if (const std::size_t at = text.find("/sfnts["); at != std::string_view::npos && (!tail || text.data() + at < tail->data())) {
    tail = text.substr(at + 6);
  }
  if (!tail) return std::nullopt;
  const std::size_t open = tail->find('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = tail->find(']', open);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  const std::string_view content = tail->substr(open + 1, close - open - 1);

  std::vector<std::uint8_t> out;
  bool in_string = false;
  int pending = -1;
  std::size_t string_start = 0;
  for (char c : content) {
    if (c == '<') {
      if (!in_string) string_start = out.size();
      in_string = true;
      pending = -1;
    } else if (!in_string) {
      continue;
    } else if (c == '>') {
      if (pending >= 0) out.push_back(static_cast<std::uint8_t>(pending << 4));
      pending = -1;
      in_string = false;
      drop_string_padding(out, string_start);
    } else if (const int v = hex_value(c); v >= 0) {
      if (pending < 0) {
        pending = v;
      } else {
        out.push_back(static_cast<std::uint8_t>((pending << 4) | v));
        pending = -1;
      }
    }
  }
  if (in_string || out.empty()) return std::nullopt;
  return out;
}

FontResult<Font> Font::type42_face(Bytes data, std::uint64_t face_index, float initial_size) {
  if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
  const auto clear = postscript_clear_text(data);
  if (!clear || !text_of(*clear).starts_with("%!")) {
    return std::unexpected(FontError::invalid_truetype("missing Type 42 dictionary"));
  }
  // The face's box comes from the embedded font's head table.
  auto metadata = parse_type1_metadata(*clear, false);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  const auto sfnt = type42_sfnt_data(data);
  if (!sfnt) return std::unexpected(FontError::invalid_truetype("missing Type 42 sfnts data"));
  auto font = truetype_face_with_load_mode_and_design_coords(*sfnt, 0, 0, std::nullopt, false, initial_size);
  if (!font) return std::unexpected(FontError(FontError::Kind::InvalidFileFormat, "invalid Type42 embedded sfnt"));
  font->kind = FaceKind(FaceKind::Type42, metadata->is_fixed_pitch ? 1 : 0);
  font->type1_info = type1_font_info_from_metadata(*metadata);
  font->family_name = metadata->family_name;
  font->style_name = metadata->weight;
  font->italic = metadata->italic_angle != 0;
  return std::move(*font);
}

FontResult<Font> Font::cid_type1_face(Bytes data, std::uint64_t face_index, float initial_size) {
  auto fail = [](const char* text) { return std::unexpected(FontError::invalid_truetype(text)); };
  if (face_index != 0) return std::unexpected(single_face_index_error(face_index));
  const auto clear = postscript_clear_text(data);
  if (!clear || !text_of(*clear).starts_with("%!")) return fail("missing CID Type 1 dictionary");
  const std::string_view text = text_of(*clear);
  if (!text.starts_with(CID_HEADER)) return fail("CID Type 1 resource header is missing");
  if (!is_valid_utf8(*clear)) return fail("CID Type 1 dictionary is not UTF-8");
  const std::size_t start_data = text.find("StartData");
  if (start_data == std::string_view::npos) return fail("CID Type 1 StartData is missing");
  auto metadata = parse_type1_metadata(*clear);
  if (!metadata) return std::unexpected(std::move(metadata.error()));

  CidType1Info info;
  const auto registry = type1_string_value(text, "Registry");
  if (!registry) return fail("CID Type 1 Registry is missing");
  const auto ordering = type1_string_value(text, "Ordering");
  if (!ordering) return fail("CID Type 1 Ordering is missing");
  info.registry = std::string(*registry);
  info.ordering = std::string(*ordering);
  info.supplement = type1_i32_value(text, "Supplement").value_or(0);
  const auto cid_count = type1_i32_value(text, "CIDCount");
  if (!cid_count || *cid_count < 1 || *cid_count > 65535) return fail("CID Type 1 CIDCount is invalid");
  info.cid_count = static_cast<std::uint16_t>(*cid_count);
  const auto fd_bytes = type1_i32_value(text, "FDBytes");
  if (!fd_bytes || *fd_bytes < 0 || *fd_bytes > 4) return fail("CID Type 1 FDBytes is invalid");
  const auto gd_bytes = type1_i32_value(text, "GDBytes");
  if (!gd_bytes || *gd_bytes < 1 || *gd_bytes > 4) return fail("CID Type 1 GDBytes is invalid");

  const std::uint64_t offset = std::uint64_t{start_data} + 10;
  if (offset > text.size() || (offset < text.size() && (static_cast<std::uint8_t>(text[offset]) & 0xC0) == 0x80)) {
    return fail("CID Type 1 StartData offset is invalid");
  }
  std::uint64_t digits = 0;
  for (std::size_t i = offset; i < text.size() && text[i] != '>'; ++i) digits += hex_value(text[i]) >= 0 ? 1 : 0;
  if (digits / 2 < std::uint64_t{info.cid_count} * static_cast<std::uint64_t>(*fd_bytes + *gd_bytes)) {
    return fail("CID Type 1 CIDMap is truncated");
  }

  auto shared = non_sfnt_outline_font_data(data, *metadata, info.cid_count, 1000, std::max(metadata->bbox[2], 0),
                                           initial_size, 0);
  Font font(shared, FaceKind(FaceKind::CidType1, metadata->is_fixed_pitch ? 1 : 0));
  font.cid_info = std::move(info);
  font.type1_info = type1_font_info_from_metadata(*metadata);
  font.italic = metadata->italic_angle != 0;
  finish_outline_face(font, initial_size);
  return font;
}

}  // namespace gastrel
