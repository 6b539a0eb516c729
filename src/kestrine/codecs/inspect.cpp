#include <optional>

#include "kestrine/codecs/bmp/inspect.h"
#include "kestrine/codecs/gif/inspect.h"
#include "kestrine/codecs/ico/inspect.h"
#include "kestrine/codecs/jpeg/inspect.h"
#include "kestrine/codecs/mod.h"
#include "kestrine/codecs/png/inspect.h"
#include "kestrine/codecs/tiff/inspect.h"
#include "kestrine/codecs/webp/decode.h"

namespace kestrine::codecs {

using Span = std::span<const std::uint8_t>;

CodecResult<ImageInfo> inspect_codec(Span data, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return png::inspect::inspect(data);
    case ImageFormat::Jpeg: return jpeg::inspect::inspect(data);
    case ImageFormat::Ico: return ico::inspect::inspect(data);
    case ImageFormat::Gif: return gif::inspect::inspect(data);
    case ImageFormat::Bmp: return bmp::inspect::inspect(data);
    case ImageFormat::WebP: return webp::inspect(data);
    case ImageFormat::Tiff: return tiff::inspect(data);
    case ImageFormat::Avif: break;
  }
  return std::unexpected(codec_not_available(format, "inspection"));
}

}  // namespace kestrine::codecs
