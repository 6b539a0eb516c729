#include <cstring>
#include <limits>

#include "common/checked.h"
#include "kestrine/codecs/bmp/format.h"
#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/gif/inspect.h"
#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/codecs/mod.h"
#include "kestrine/codecs/png/chunks.h"
#include "kestrine/codecs/tiff/inspect.h"
#include "kestrine/codecs/webp/decode.h"
#include "kestrine/decode_policy.h"

namespace kestrine {

namespace {

using Span = std::span<const std::uint8_t>;

using codecs::le16;
using codecs::le32;

// Everything but the IDAT payloads and the fdAT payloads past their
// sequence numbers.
CodecResult<std::uint64_t> measure_png(Span in) {
  using namespace codecs::png;
  if (!has_signature(in))
    return std::unexpected(CodecError::malformed("PNG signature is missing or invalid"));
  std::uint64_t image = 0;
  Chunks chunks(in, 8);
  while (auto item = chunks.next()) {
    if (!*item) return std::unexpected(item->error());
    const Chunk& c = **item;
    if (c.type == IDAT) image = common::saturating_add<std::uint64_t>(image, c.length);
    else if (c.type == FDAT && c.length > 4)
      image = common::saturating_add<std::uint64_t>(image, c.length - 4);
  }
  return in.size() - std::min<std::uint64_t>(image, in.size());
}

CodecResult<std::uint64_t> measure_bmp(Span in) {
  if (auto ok = codecs::bmp::check_signature(in); !ok) return std::unexpected(ok.error());
  auto offset = codecs::bmp::le_u32(in, 10);
  if (!offset) return std::unexpected(std::move(offset.error()));
  return *offset;
}

CodecResult<std::uint64_t> measure_ico(Span in) {
  if (in.size() < 6)
    return std::unexpected(
        CodecError::at(CodecError::need_more_data("truncated ICO header", 6), 0, "ico_header"));
  const std::uint64_t count = le16(in.data() + 4);
  return 6 + 16 * count;
}

// The marker stream up to EOI without the entropy-coded scan data.
CodecResult<std::uint64_t> measure_jpeg(Span in) {
  auto info = codecs::jpeg::parse_jpeg(in);
  if (!info) return std::unexpected(std::move(info.error()));
  std::uint64_t image = 0;
  for (const auto& s : info->scans)
    image = common::saturating_add<std::uint64_t>(image, s.data_end - s.data_start);
  const std::uint64_t total = common::saturating_add<std::uint64_t>(info->entropy_end, 2);
  return total - std::min(image, total);
}

CodecResult<std::uint64_t> measure(Span in, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return measure_png(in);
    case ImageFormat::Bmp: return measure_bmp(in);
    case ImageFormat::WebP: return codecs::webp::measure_metadata(in);
    case ImageFormat::Ico: return measure_ico(in);
    case ImageFormat::Gif: return codecs::gif::inspect::measure(in);
    case ImageFormat::Jpeg: return measure_jpeg(in);
    case ImageFormat::Tiff: return codecs::tiff::measure(in);
    case ImageFormat::Avif: break;
  }
  return std::unexpected(codecs::codec_not_available(format, "metadata measurement"));
}

}  // namespace

ImageResult<void> DecodePolicy::check_metadata_bytes(std::optional<std::uint64_t> limit,
                                                     std::span<const std::uint8_t> input,
                                                     ImageFormat format,
                                                     CodecOperation operation) {
  if (!limit) return {};
  if (format == ImageFormat::Avif)
    return std::unexpected(ImageError::feature_disabled(ImageFormat::Avif, "avif"));
  auto m = measure(input, format);
  if (!m)
    return std::unexpected(std::move(m.error())
                               .context("metadata measure")
                               .into_image_error_with_mode(format, CodecStage::Inspection));
  if (*m > *limit)
    return std::unexpected(ImageError::limit_exceeded(format, operation,
                                                      ResourceLimit::MetadataBytes, *limit, *m));
  return {};
}

}  // namespace kestrine
