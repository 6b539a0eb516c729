// Entry bitmaps without a file header: the icon bitmap's geometry and index
// test, and the BMP file built around a cursor bitmap.
#pragma once
#include <cstdint>

#include "kestrine/codecs/ico/directory.h"

namespace kestrine::codecs::ico {

inline constexpr std::size_t DIB_HEADER_LEN = 40;

struct IconGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // half the stored height: colour rows and mask share it
  std::uint16_t bits = 0;
  std::uint64_t palette_entries = 0;
  std::uint64_t stride = 0;       // of a colour row
  std::uint64_t mask_stride = 0;  // of an AND-mask row
  std::uint64_t needed = 0;       // header, palette and colour rows
};

// Size and depth of an icon bitmap of at least 40 bytes.
CodecResult<IconGeometry> icon_geometry(Span payload);

// Refuses a 1- or 4-bit index past the palette; other depths pass.
CodecResult<void> check_icon_indices(Span payload, const IconGeometry& g);

// A BMP file around a cursor bitmap with half its stored height, or the
// refusal of the bitmap's header; `inspecting` selects the inspector's
// wording of a short header.
CodecResult<Bytes> cursor_bmp_file(Span payload, bool inspecting);

}  // namespace kestrine::codecs::ico
