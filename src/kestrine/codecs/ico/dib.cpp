#include "kestrine/codecs/ico/dib.h"

#include <cstring>

#include "common/alloc.h"
#include "common/format.h"
#include "kestrine/codecs/bmp/format.h"
#include "kestrine/codecs/byte_order.h"

namespace kestrine::codecs::ico {

namespace {
constexpr std::uint32_t MAX_STORED_HEIGHT = 32'769;
constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BITFIELDS = 3;
constexpr std::uint32_t ALPHA_HEADER_LEN = 56;  // the first header form with an alpha mask
constexpr std::uint64_t BITFIELD_MASKS_LEN = 12;

std::uint64_t round4(std::uint64_t n) { return (n + 3) / 4 * 4; }
}  // namespace

CodecResult<IconGeometry> icon_geometry(Span p) {
  IconGeometry g;
  g.width = le32(p.data() + 4);
  const std::uint32_t stored = le32(p.data() + 8);
  g.height = stored / 2;
  if (g.width == 0 || g.width > bmp::MAX_SIDE || stored > MAX_STORED_HEIGHT || g.height == 0)
    return std::unexpected(
        CodecError::malformed("ICO DIB dimensions are empty or exceed the supported bounds"));
  g.bits = le16(p.data() + 14);
  const std::uint64_t w = g.width;
  switch (g.bits) {
    case 1: g.stride = round4((w + 7) / 8); break;
    case 4: g.stride = round4((w + 1) / 2); break;
    case 8: g.stride = round4(w); break;
    case 24: g.stride = round4(3 * w); break;
    case 32: g.stride = 4 * w; break;
    default:
      return std::unexpected(
          CodecError::unsupported(common::format("unsupported ICO BMP pixel depth {}", g.bits)));
  }
  const std::uint32_t colours = le32(p.data() + 32);
  if (g.bits <= 8) g.palette_entries = colours != 0 ? colours : std::uint64_t{1} << g.bits;
  g.mask_stride = bmp::row_stride(1, g.width);
  g.needed = DIB_HEADER_LEN + 4 * g.palette_entries + g.stride * g.height;
  return g;
}

CodecResult<void> check_icon_indices(Span p, const IconGeometry& g) {
  if (g.bits != 1 && g.bits != 4) return {};
  const std::uint8_t* rows = p.data() + DIB_HEADER_LEN + 4 * g.palette_entries;
  for (std::uint32_t y = 0; y < g.height; ++y) {
    const std::uint8_t* row = rows + y * g.stride;
    for (std::uint32_t x = 0; x < g.width; ++x) {
      const std::uint32_t index = g.bits == 1 ? (row[x / 8] >> (7 - x % 8)) & 1
                                              : (x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0F);
      if (index >= g.palette_entries)
        return std::unexpected(CodecError::malformed(common::format(
            "{}-bit ICO pixel references a missing palette entry", g.bits)));
    }
  }
  return {};
}

CodecResult<Bytes> cursor_bmp_file(Span p, bool inspecting) {
  const std::size_t s = p.size();
  if (!inspecting && s < 4)
    return std::unexpected(CodecError::malformed("truncated CUR DIB header size"));
  if (inspecting && s < DIB_HEADER_LEN)
    return std::unexpected(CodecError::need_more_data("truncated CUR DIB header", DIB_HEADER_LEN));
  const std::uint32_t h = le32(p.data());
  if (h < DIB_HEADER_LEN)
    return std::unexpected(CodecError::unsupported("unsupported CUR DIB header size"));
  if (s < h)
    return std::unexpected(inspecting ? CodecError::need_more_data("truncated CUR DIB header", h)
                                      : CodecError::malformed("truncated CUR DIB header"));
  const std::uint16_t bits = le16(p.data() + 14);
  const std::uint32_t colours = le32(p.data() + 32);
  const std::uint32_t compression = le32(p.data() + 16);
  const std::uint64_t entries =
      bits > 8 ? 0 : colours != 0 ? colours : std::uint64_t{1} << bits;
  // A 32-bit cursor keeps its fourth byte as alpha, as an icon does: the BMP
  // reader is handed it as bit fields with an alpha mask, which a 40-byte
  // header cannot carry, so that header is widened to the 56-byte form.
  const bool alpha_fields = bits == 32 && compression == BI_RGB && (h == DIB_HEADER_LEN || h >= ALPHA_HEADER_LEN);
  const std::uint64_t widen = alpha_fields && h == DIB_HEADER_LEN ? ALPHA_HEADER_LEN - DIB_HEADER_LEN : 0;
  // The three masks after a 40-byte header come before the palette, which
  // the BMP reader expects there too.
  const std::uint64_t masks = h == DIB_HEADER_LEN && compression == BITFIELDS ? BITFIELD_MASKS_LEN : 0;
  const std::uint64_t data_at = bmp::FILE_HEADER_LEN + h + widen + masks + 4 * entries;
  if (data_at >= (std::uint64_t{1} << 32))
    return std::unexpected(CodecError::unsupported("unsupported CUR BMP palette size"));
  auto file = common::try_zeroed(bmp::FILE_HEADER_LEN + widen + s);
  if (!file) return std::unexpected(CodecError::dimensions("CUR bitmap does not fit in memory"));
  std::uint8_t* f = file->data();
  f[0] = 'B';
  f[1] = 'M';
  put_le32(f + 2, static_cast<std::uint32_t>(s + widen + bmp::FILE_HEADER_LEN));
  put_le32(f + 10, static_cast<std::uint32_t>(data_at));
  std::uint8_t* header = f + bmp::FILE_HEADER_LEN;
  if (widen) {
    std::memcpy(header, p.data(), DIB_HEADER_LEN);
    std::memcpy(header + ALPHA_HEADER_LEN, p.data() + DIB_HEADER_LEN, s - DIB_HEADER_LEN);
    put_le32(header, ALPHA_HEADER_LEN);
  } else {
    std::memcpy(header, p.data(), s);
  }
  if (alpha_fields) {
    put_le32(header + 16, BITFIELDS);
    constexpr std::uint32_t BGRA_MASKS[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    for (std::size_t i = 0; i < 4; ++i) put_le32(header + DIB_HEADER_LEN + 4 * i, BGRA_MASKS[i]);
  }
  // Colour rows and AND mask share the stored height; C++ division rounds
  // toward zero, so a top-down height stays negative.
  const auto stored = static_cast<std::int32_t>(le32(p.data() + 8));
  put_le32(header + 8, static_cast<std::uint32_t>(stored / 2));
  return std::move(*file);
}

}  // namespace kestrine::codecs::ico
