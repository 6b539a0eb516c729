#include "kestrine/codecs/jpeg/inspect.h"

#include <algorithm>

#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/codecs/png/chunks.h"

namespace kestrine::codecs::jpeg {

namespace {
using Span = std::span<const std::uint8_t>;
}  // namespace

CodecResult<std::optional<Span>> verify_header(Span in) {
  if (in.size() < 2) return std::unexpected(CodecError::need_more_data("truncated JPEG signature", 2));
  if (in[0] != 0xFF || in[1] != 0xD8)
    return std::unexpected(CodecError::malformed("invalid JPEG signature"));
  std::optional<Span> frame;
  std::size_t p = 2;
  const std::size_t n = in.size();
  while (true) {
    while (p < n && in[p] != 0xFF) ++p;
    if (p >= n) return std::unexpected(CodecError::need_more_data("truncated JPEG marker stream", n + 1));
    ++p;  // the FF
    if (p >= n) return std::unexpected(CodecError::need_more_data("truncated JPEG marker code", p + 1));
    while (in[p] == 0xFF) {
      ++p;
      if (p >= n) return std::unexpected(CodecError::need_more_data("truncated JPEG fill marker", p + 1));
    }
    const std::uint8_t marker = in[p++];
    if (marker == 0x00 || is_standalone_marker(marker)) continue;
    if (marker == 0xD9 || marker == 0x01)
      return std::unexpected(CodecError::malformed("JPEG reached EOI or TEM before a scan"));
    if (n - p < 2) return std::unexpected(CodecError::need_more_data("truncated JPEG 16-bit field", p + 2));
    const std::size_t len = be16(in.data() + p);
    if (marker == 0xDA && len < 2)
      return std::unexpected(CodecError::malformed("JPEG SOS marker has an invalid length"));
    const std::size_t end = p + len;
    if (end > n) return std::unexpected(CodecError::need_more_data("truncated JPEG marker payload", end));
    if (marker == 0xDA) return frame;
    if ((marker == 0xC0 || marker == 0xC2) && !frame && len >= 2)
      frame = in.subspan(p + 2, len - 2);
    // A length below 2 still moves past its own field so the walk advances.
    p = std::max(end, p + 2);
  }
}

namespace inspect {

CodecResult<ImageInfo> inspect(Span in) {
  auto header = verify_header(in);
  if (!header) return std::unexpected(std::move(header.error()));
  if (!*header)
    return std::unexpected(CodecError::malformed("JPEG reached SOS before a frame header"));
  Span f = **header;
  if (f.empty()) return std::unexpected(CodecError::need_more_data("truncated JPEG frame header", 1));
  if (f[0] != 8) return std::unexpected(CodecError::malformed("unsupported JPEG sample precision"));
  if (f.size() < 3) return std::unexpected(CodecError::need_more_data("truncated JPEG 16-bit field", 3));
  const std::uint32_t height = be16(f.data() + 1);
  if (f.size() < 5) return std::unexpected(CodecError::need_more_data("truncated JPEG 16-bit field", 5));
  const std::uint32_t width = be16(f.data() + 3);
  if (width == 0 || height == 0)
    return std::unexpected(CodecError::malformed("JPEG frame dimensions must be nonzero"));
  if (std::uint64_t{width} * height > png::MAX_PIXELS)
    return std::unexpected(
        CodecError::dimensions("JPEG dimensions exceed Quarne's decompression-bomb limit"));
  if (f.size() == 5) return std::unexpected(CodecError::need_more_data("truncated JPEG component count", 6));
  ImageInfo info;
  switch (f[5]) {
    case 1: info.mode = ImageMode::L8; break;
    case 3: info.mode = ImageMode::Rgb8; break;
    case 4: info.mode = ImageMode::Cmyk8; break;
    default:
      return std::unexpected(CodecError::malformed("unsupported JPEG frame component count"));
  }
  info.format = ImageFormat::Jpeg;
  info.width = width;
  info.height = height;
  info.bit_depth = 8;
  return info;
}

}  // namespace inspect

}  // namespace kestrine::codecs::jpeg
