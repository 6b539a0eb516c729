#include <optional>

#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/jpeg/inspect.h"
#include "kestrine/codecs/mod.h"
#include "kestrine/codecs/png/chunks.h"
#include "kestrine/codecs/png/inspect.h"

namespace kestrine::codecs {

namespace {

using Span = std::span<const std::uint8_t>;

CodecError need(std::string m, std::uint64_t minimum) {
  return CodecError::need_more_data(std::move(m), minimum);
}

CodecResult<ImageInfo> inspect_ico(Span in) {
  auto header_error = [](CodecError e, std::uint64_t at) {
    return std::unexpected(CodecError::at(std::move(e), at, "ico_header"));
  };
  if (in.size() < 6) return header_error(need("truncated ICO header", 6), 0);
  if (le16(in.data()) != 0)
    return header_error(CodecError::malformed("invalid ICO reserved header field"), 0);
  const std::uint16_t type = le16(in.data() + 2);
  if (type != 1 && type != 2)
    return header_error(CodecError::malformed("invalid ICO container type"), 2);
  const std::uint16_t count = le16(in.data() + 4);
  if (count == 0 || count > 255)
    return header_error(CodecError::malformed("invalid ICO directory count"), 4);
  const std::size_t dir_end = 6 + 16 * std::size_t{count};
  if (in.size() < dir_end)
    return std::unexpected(
        CodecError::at(need("truncated ICO directory", dir_end), 6, "ico_directory"));

  std::size_t best = 0;
  std::uint32_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = in.data() + 6 + 16 * i;
    const std::uint32_t w = e[0] == 0 ? 256 : e[0];
    const std::uint32_t h = e[1] == 0 ? 256 : e[1];
    if (w * h > best_area) {
      best_area = w * h;
      best = i;
    }
  }
  const std::size_t entry_at = 6 + 16 * best;
  const std::uint8_t* e = in.data() + entry_at;
  const std::uint32_t size = le32(e + 8);
  const std::uint32_t offset = le32(e + 12);
  auto entry_error = [&](const char* m) {
    return std::unexpected(CodecError::at(CodecError::malformed(m), entry_at, "ico_entry"));
  };
  if (size == 0) return entry_error("ICO directory entry has an empty size");
  if (offset == 0) return entry_error("ICO directory entry has an empty offset");
  auto payload = need_slice(in, offset, std::size_t{offset} + size, "ICO entry payload is out of bounds");
  if (!payload) return std::unexpected(std::move(payload.error()));

  if (payload->size() > 7 && png::has_signature(*payload)) {
    auto info = png::inspect::inspect(*payload);
    if (!info)
      return std::unexpected(CodecError::at(terminalize(std::move(info.error())), offset, "ico_png"));
    info->format = ImageFormat::Ico;
    info->frame_count = 1;
    info->animated = false;
    if (type == 2) info->hotspot = Hotspot{le16(e + 4), le16(e + 6)};
    return info;
  }
  // Bitmap payloads are read by the BMP codec.
  return std::unexpected(codec_not_available(ImageFormat::Ico, "bitmap entry inspection"));
}

}  // namespace

CodecResult<ImageInfo> inspect_codec(Span data, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return png::inspect::inspect(data);
    case ImageFormat::Jpeg: return jpeg::inspect::inspect(data);
    case ImageFormat::Ico: return inspect_ico(data);
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
    case ImageFormat::WebP:
    case ImageFormat::Tiff:
    case ImageFormat::Avif: break;
  }
  return std::unexpected(codec_not_available(format, "inspection"));
}

}  // namespace kestrine::codecs
