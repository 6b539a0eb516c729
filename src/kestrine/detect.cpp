#include <algorithm>
#include <cstring>

#include "kestrine/codecs/byte_order.h"
#include "kestrine/lib.h"

namespace kestrine {

namespace {
bool starts(std::span<const std::uint8_t> in, std::size_t at, std::string_view text) {
  return in.size() >= at + text.size() &&
         std::memcmp(in.data() + at, text.data(), text.size()) == 0;
}

bool avif_brand(std::span<const std::uint8_t> in, std::size_t at) {
  return starts(in, at, "avif") || starts(in, at, "avis");
}

// ISO base-media "ftyp" box naming an AVIF brand.
bool is_avif(std::span<const std::uint8_t> in) {
  if (in.size() < 12 || !starts(in, 4, "ftyp")) return false;
  if (avif_brand(in, 8)) return true;
  if (!starts(in, 8, "mif1") && !starts(in, 8, "msf1")) return false;
  const std::uint64_t size = codecs::be32(in.data());
  if (size < 20 || size > in.size() || size % 4 != 0) return false;
  for (std::size_t at = 16; at + 4 <= size; at += 4)
    if (avif_brand(in, at)) return true;
  return false;
}
}  // namespace

ImageResult<ImageFormat> detect_format(std::span<const std::uint8_t> in) {
  const std::size_t len = in.size();
  const auto unknown = std::unexpected(ImageError::unknown_format());
  if (len < 3) {
    if (len == 2 && starts(in, 0, "BM")) return ImageFormat::Bmp;
    return unknown;
  }
  if (in[0] == 0xFF && in[1] == 0xD8 && in[2] == 0xFF) return ImageFormat::Jpeg;
  if (starts(in, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts(in, 0, "GIF87a") || starts(in, 0, "GIF89a")) return ImageFormat::Gif;
  if (starts(in, 0, "BM")) return ImageFormat::Bmp;
  if (len == 3) return unknown;
  if (len >= 16 && starts(in, 0, "RIFF") && starts(in, 8, "WEBP") && starts(in, 12, "VP8") &&
      (in[15] == ' ' || in[15] == 'L' || in[15] == 'X'))
    return ImageFormat::WebP;
  if (in[0] == 0 && in[1] == 0 && (in[2] == 1 || in[2] == 2) && in[3] == 0)
    return ImageFormat::Ico;
  if (starts(in, 0, "II") &&
      ((in[2] == 0x2A && in[3] == 0) || (in[2] == 0x2B && in[3] == 0) || (in[2] == 0 && in[3] == 0x2A)))
    return ImageFormat::Tiff;
  if (starts(in, 0, "MM") &&
      ((in[2] == 0x2A && in[3] == 0) || (in[2] == 0 && in[3] == 0x2A) || (in[2] == 0 && in[3] == 0x2B)))
    return ImageFormat::Tiff;
  if (is_avif(in)) return ImageFormat::Avif;
  return unknown;
}

}  // namespace kestrine
