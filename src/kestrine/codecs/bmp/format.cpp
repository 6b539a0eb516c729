#include "kestrine/codecs/bmp/format.h"

#include <string_view>

#include "common/format.h"
#include "kestrine/codecs/byte_order.h"

namespace kestrine::codecs::bmp {

namespace {

CodecError field_error(std::string_view message, std::size_t at, std::size_t width) {
  return CodecError::at(CodecError::need_more_data(std::string(message), at + width), at,
                        "bmp_field");
}

template <class T, std::size_t W>
CodecResult<T> read_field(Span in, std::size_t at, std::string_view message) {
  if (at > in.size() || in.size() - at < W) return std::unexpected(field_error(message, at, W));
  if constexpr (W == 2) return static_cast<T>(le16(in.data() + at));
  else return static_cast<T>(le32(in.data() + at));
}

constexpr bool info_header(std::uint32_t h) {
  return h == 40 || h == 52 || h == 56 || h == 108 || h == 124;
}

}  // namespace

CodecResult<void> check_signature(Span in) {
  if (in.size() <= 1)
    return std::unexpected(CodecError::at(
        CodecError::need_more_data("truncated BMP file signature", 2), 0, "bmp_signature"));
  if (in[0] != 'B' || in[1] != 'M')
    return std::unexpected(
        CodecError::at(CodecError::malformed("invalid BMP file signature"), 0, "bmp_signature"));
  return {};
}

CodecResult<BmpBitDepth> bit_depth::from_raw(std::uint16_t bits) {
  switch (bits) {
    case 1: return BmpBitDepth::One;
    case 4: return BmpBitDepth::Four;
    case 8: return BmpBitDepth::Eight;
    case 16: return BmpBitDepth::Sixteen;
    case 24: return BmpBitDepth::TwentyFour;
    case 32: return BmpBitDepth::ThirtyTwo;
    default: break;
  }
  return std::unexpected(
      CodecError::unsupported(common::format("unsupported BMP pixel depth {}", bits)));
}

CodecResult<std::uint16_t> le_u16(Span in, std::size_t at) {
  return read_field<std::uint16_t, 2>(in, at, "truncated BMP 16-bit field");
}
CodecResult<std::int32_t> le_i32(Span in, std::size_t at) {
  return read_field<std::int32_t, 4>(in, at, "truncated BMP signed field");
}
CodecResult<std::uint32_t> le_u32(Span in, std::size_t at) {
  return read_field<std::uint32_t, 4>(in, at, "truncated BMP 32-bit field");
}

CodecResult<void> validate_compression(std::size_t input_len, std::uint32_t h, std::uint16_t bits,
                                       std::uint32_t c) {
  if (h == 64 && c == 3) {
    if (bits != 1 && bits != 4 && bits != 8) return {};
  } else if (c < 4) {
    return {};
  }
  std::string_view reason = "unknown compression";
  std::string_view label = "bmp_compression_unknown";
  if (h == 64 && c == 3) {
    reason = "OS/2 Huffman 1D";
    label = "bmp_compression_os2_huffman_1d";
  } else if (h == 64 && c == 4) {
    reason = "OS/2 RLE24";
    label = "bmp_compression_os2_rle24";
  } else if (c == 5 && info_header(h)) {
    reason = "embedded PNG";
    label = "bmp_compression_png";
  } else if (c == 4 && info_header(h)) {
    reason = "embedded JPEG";
    label = "bmp_compression_jpeg";
  }
  const std::uint64_t header_end = std::uint64_t{h} + FILE_HEADER_LEN;
  if (input_len < header_end)
    return std::unexpected(CodecError::at(
        CodecError::need_more_data("truncated BMP DIB header", header_end), 14, "bmp_dib_header"));
  return std::unexpected(CodecError::at(
      CodecError::unsupported(common::format("unsupported BMP {} (compression {}, DIB header {})",
                                             reason, c, h)),
      30, label));
}

Bytes PaletteView::rgb() const {
  Bytes out;
  out.reserve(size() * 3);
  for (std::size_t i = 0; i < size(); ++i) {
    const std::uint8_t* p = bytes.data() + i * entry_size;
    out.insert(out.end(), {p[2], p[1], p[0]});
  }
  return out;
}

bool is_grey_ramp(const PaletteView& palette) {
  const std::size_t n = palette.size();
  if (n == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = palette.bytes.data() + i * palette.entry_size;
    const std::uint8_t level = n == 2 ? (i == 0 ? 0 : 255) : static_cast<std::uint8_t>(i);
    if (p[0] != level || p[1] != level || p[2] != level) return false;
  }
  return true;
}

ImageMode indexed_mode(std::uint16_t bits, const PaletteView& palette, bool rle) {
  if (!is_grey_ramp(palette)) return ImageMode::P8;
  const std::size_t n = palette.size();
  if (bits == 1) return n <= 2 && !rle ? ImageMode::L1 : ImageMode::P8;
  if (bits == 8 && n == 2) return ImageMode::P8;
  return ImageMode::L8;
}

}  // namespace kestrine::codecs::bmp
