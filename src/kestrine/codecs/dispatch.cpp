#include "common/format.h"
#include "kestrine/codecs/bmp/decode.h"
#include "kestrine/codecs/gif/decode.h"
#include "kestrine/codecs/ico/decode.h"
#include "kestrine/codecs/jpeg/decode.h"
#include "kestrine/codecs/jpeg/inspect.h"
#include "kestrine/codecs/mod.h"
#include "kestrine/codecs/png/chunks.h"
#include "kestrine/codecs/png/decode.h"
#include "kestrine/codecs/tiff/decode.h"
#include "kestrine/codecs/webp/decode.h"

namespace kestrine::codecs {

CodecError codec_not_available(ImageFormat format, std::string_view operation) {
  return CodecError::not_implemented(
      common::format("{} {} is not available in this build", display_name(format), operation));
}

CodecResult<CodecDecoded> decode_codec(std::span<const std::uint8_t> data, ImageFormat format,
                                       const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  switch (format) {
    case ImageFormat::Png: {
      auto r = png::decode::decode(data, token);
      if (!r) return std::unexpected(std::move(r.error()));
      return CodecDecoded{true, r->consumed, std::move(r->image), std::move(r->diagnostics)};
    }
    case ImageFormat::Gif: {
      auto r = gif::decode::decode(data, token);
      if (!r) return std::unexpected(std::move(r.error()));
      return CodecDecoded{true, r->consumed, std::move(r->image), std::move(r->diagnostics)};
    }
    case ImageFormat::Jpeg: {
      auto r = jpeg::decode::decode(data, token);
      if (!r) return std::unexpected(std::move(r.error()));
      return CodecDecoded{true, r->consumed, std::move(r->image), {}};
    }
    // Neither BMP nor ICO knows where its image ends.
    case ImageFormat::Bmp:
    case ImageFormat::Ico: {
      auto r = format == ImageFormat::Bmp ? bmp::decode::decode(data, token)
                                          : ico::decode::decode(data, token);
      if (!r) return std::unexpected(std::move(r.error()));
      return CodecDecoded{false, 0, std::move(*r), {}};
    }
    case ImageFormat::WebP: {
      auto r = webp::decode(data, token);
      if (!r) return std::unexpected(std::move(r.error()));
      return CodecDecoded{true, r->consumed, std::move(r->image), {}};
    }
    case ImageFormat::Tiff: {
      auto r = tiff::decode_ifd(data, token);
      if (!r) return std::unexpected(std::move(r.error()));
      return CodecDecoded{true, r->consumed, std::move(r->image), {}};
    }
    case ImageFormat::Avif: break;
  }
  return std::unexpected(codec_not_available(format, "decoding"));
}

namespace {
// IHDR is the 25 bytes after the signature; verification starts behind it.
constexpr std::size_t PNG_AFTER_IHDR = 33;

CodecResult<void> verify_png(std::span<const std::uint8_t> data) {
  png::Chunks chunks(data, PNG_AFTER_IHDR);
  bool idat = false;
  while (auto item = chunks.next()) {
    if (!*item) return std::unexpected(item->error());
    if ((*item)->type == png::IDAT) idat = true;
    if ((*item)->type == png::IEND) {
      if (idat) return {};
      return std::unexpected(CodecError::malformed("PNG contains no image-data chunk"));
    }
  }
  return std::unexpected(CodecError::malformed("PNG is missing its IEND chunk"));
}
}  // namespace

CodecResult<void> verify_codec(std::span<const std::uint8_t> data, ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: {
      auto r = jpeg::verify_header(data);
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    }
    case ImageFormat::Png: return verify_png(data);
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
    case ImageFormat::Tiff:
    case ImageFormat::Ico: return {};
    case ImageFormat::WebP: return webp::verify(data);
    case ImageFormat::Avif: break;
  }
  return std::unexpected(codec_not_available(format, "verification"));
}

}  // namespace kestrine::codecs
