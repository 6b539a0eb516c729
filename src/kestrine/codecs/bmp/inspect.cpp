#include "kestrine/codecs/bmp/inspect.h"

#include <algorithm>

#include "common/format.h"

namespace kestrine::codecs::bmp::inspect {

namespace {

CodecError in_context(CodecError e, std::uint64_t at, std::string_view label) {
  return CodecError::at(std::move(e), at, label);
}

// The alpha mask of a bit-field image, after the colour masks proved usable.
CodecResult<std::uint32_t> bitfield_alpha(Span in, std::uint32_t h, std::uint16_t bits,
                                          std::uint32_t c) {
  if (c != 3) return 0;
  for (std::size_t at = MASKS_AT; at < MASKS_AT + 12; at += 4) {
    auto mask = le_u32(in, at);
    if (!mask) return std::unexpected(std::move(mask.error()));
    if (*mask == 0)
      return std::unexpected(in_context(CodecError::unsupported("unsupported BMP bitfields layout"),
                                        MASKS_AT, "bmp_bitfields"));
  }
  if (h >= 56 && bits == 32) return le_u32(in, MASKS_AT + 12);
  return 0;
}

// Entries that are present, up to `wanted`; a palette cut short is no error.
CodecResult<PaletteView> read_palette(Span in, std::uint64_t at, std::uint64_t wanted,
                                      std::size_t entry_size) {
  if (in.size() < at)
    return std::unexpected(in_context(
        CodecError::need_more_data("BMP palette begins beyond the input", at), at, "bmp_palette"));
  const std::uint64_t count = std::min<std::uint64_t>(wanted, (in.size() - at) / entry_size);
  return PaletteView{in.subspan(at, count * entry_size), entry_size};
}

}  // namespace

CodecResult<ImageInfo> inspect(Span in) {
  const std::size_t n = in.size();
  if (auto ok = check_signature(in); !ok) return std::unexpected(ok.error());
  if (auto off = le_u32(in, 10); !off) return std::unexpected(std::move(off.error()));
  auto header = le_u32(in, 14);
  if (!header) return std::unexpected(std::move(header.error()));
  const std::uint32_t h = *header;

  std::uint32_t width = 0, height = 0, compression = 0, colours = 0;
  std::uint16_t bits = 0;
  std::size_t entry_size = 3;
  std::size_t bits_at = 24;
  if (h == 12) {
    auto w = le_u16(in, 18);
    if (!w) return std::unexpected(std::move(w.error()));
    auto ht = le_u16(in, 20);
    if (!ht) return std::unexpected(std::move(ht.error()));
    auto b = le_u16(in, 24);
    if (!b) return std::unexpected(std::move(b.error()));
    width = *w;
    height = *ht;
    bits = *b;
  } else if (h < 40) {
    return std::unexpected(in_context(
        CodecError::unsupported(common::format("unsupported BMP DIB header size {}", h)), 14,
        "bmp_dib_header"));
  } else {
    auto w = le_i32(in, 18);
    if (!w) return std::unexpected(std::move(w.error()));
    if (*w <= 0)
      return std::unexpected(
          in_context(CodecError::malformed("BMP width must be positive"), 18, "bmp_dib_header"));
    auto ht = le_i32(in, 22);
    if (!ht) return std::unexpected(std::move(ht.error()));
    auto b = le_u16(in, 28);
    if (!b) return std::unexpected(std::move(b.error()));
    auto c = le_u32(in, 30);
    if (!c) return std::unexpected(std::move(c.error()));
    auto used = le_u32(in, 46);
    if (!used) return std::unexpected(std::move(used.error()));
    width = static_cast<std::uint32_t>(*w);
    // Unsigned, so the most negative height is 2^31.
    height = *ht < 0 ? 0u - static_cast<std::uint32_t>(*ht) : static_cast<std::uint32_t>(*ht);
    bits = *b;
    compression = *c;
    colours = *used;
    entry_size = 4;
    bits_at = 28;
  }
  if (width == 0 || height == 0)
    return std::unexpected(
        in_context(CodecError::malformed("BMP dimensions must be nonzero"), 18, "bmp_dib_header"));
  if (auto depth = bit_depth::from_raw(bits); !depth)
    return std::unexpected(in_context(std::move(depth.error()), bits_at, "bmp_dib_header"));
  if (auto ok = validate_compression(n, h, bits, compression); !ok)
    return std::unexpected(std::move(ok.error()));
  auto alpha = bitfield_alpha(in, h, bits, compression);
  if (!alpha) return std::unexpected(std::move(alpha.error()));

  const bool indexed = bits <= 8;
  const std::uint64_t wanted = colours != 0 ? colours : indexed ? std::uint64_t{1} << bits : 0;
  const std::uint64_t palette_at = h == 40 && compression == 3 ? 66 : std::uint64_t{h} + 14;
  auto palette = read_palette(in, palette_at, wanted, entry_size);
  if (!palette) return std::unexpected(std::move(palette.error()));

  ImageInfo info;
  info.format = ImageFormat::Bmp;
  info.width = width;
  info.height = height;
  info.bit_depth = static_cast<std::uint8_t>(bits);
  info.frame_count = 1;
  if (indexed) {
    info.mode = indexed_mode(bits, *palette, compression == 1 || compression == 2);
    if (info.mode == ImageMode::P8) info.palette = ImagePalette{palette->rgb(), {}};
  } else {
    info.mode = bits == 32 && compression == 3 && *alpha != 0 ? ImageMode::Rgba8 : ImageMode::Rgb8;
  }
  return info;
}

}  // namespace kestrine::codecs::bmp::inspect
