#include "kestrine/codecs/webp/encode/entry.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "kestrine/codecs/webp/encode/container.h"
#include "kestrine/codecs/webp/encode/prepare.h"

namespace kestrine::codecs::webp::encode {

namespace {

// EXIF given with its "Exif\0\0" lead-in is stored without it.
std::span<const std::uint8_t> exif_payload(const Bytes& exif) {
  static constexpr std::uint8_t LEAD[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (exif.size() >= 6 && std::equal(LEAD, LEAD + 6, exif.begin())) return std::span(exif).subspan(6);
  return exif;
}

CodecResult<Bytes> extended_file(const DecodedImage& image, const WebPEncodeOptions& options,
                                 const EncodedPixels& pixels, const WorkToken* token) {
  const Bytes& simple = pixels.file;
  if (simple.size() < 12)
    return std::unexpected(CodecError::malformed("WebP encoded chunks are missing their RIFF header"));
  std::size_t start = 12;
  if (simple.size() >= 30 && std::memcmp(simple.data() + 12, TAG_VP8X.data(), 4) == 0) start = 30;
  const auto chunks = std::span(simple).subspan(start);

  std::uint8_t vp8x[10] = {};
  vp8x[0] = static_cast<std::uint8_t>((options.icc ? 0x20 : 0) | (pixels.alpha_used ? 0x10 : 0) |
                                      (options.exif ? 0x08 : 0) | (options.xmp ? 0x04 : 0));
  const std::uint32_t cw = std::max<std::uint32_t>(image.width, 1) - 1;
  const std::uint32_t ch = std::max<std::uint32_t>(image.height, 1) - 1;
  for (int i = 0; i < 3; ++i) {
    vp8x[4 + i] = static_cast<std::uint8_t>(cw >> (8 * i));
    vp8x[7 + i] = static_cast<std::uint8_t>(ch >> (8 * i));
  }

  Bytes out;
  start_riff(out);
  auto step = [&](CodecResult<void> r) -> CodecResult<void> {
    if (!r) return r;
    return check_cancelled(token);
  };
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = step(write_chunk_with_prefix(out, TAG_VP8X, vp8x, token)); !ok)
    return std::unexpected(std::move(ok.error()));
  if (options.icc)
    if (auto ok = step(write_chunk_with_prefix(out, TAG_ICCP, *options.icc, token)); !ok)
      return std::unexpected(std::move(ok.error()));
  if (auto ok = extend_with_output_checkpoint(out, chunks, token); !ok) return std::unexpected(std::move(ok.error()));
  if (options.exif)
    if (auto ok = step(write_chunk_with_prefix(out, TAG_EXIF, exif_payload(*options.exif), token)); !ok)
      return std::unexpected(std::move(ok.error()));
  if (options.xmp)
    if (auto ok = step(write_chunk_with_prefix(out, TAG_XMP, *options.xmp, token)); !ok)
      return std::unexpected(std::move(ok.error()));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  return finish_riff_with_options(std::move(out));
}

}  // namespace

CodecResult<Bytes> encode_with_token(const DecodedImage& image, const WebPEncodeOptions& options,
                                     const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  if (options.quality && *options.quality > 100)
    return std::unexpected(CodecError::parameter("WebP quality must be between 0 and 100"));
  if (options.method && *options.method > 6)
    return std::unexpected(CodecError::parameter("WebP method must be between 0 and 6"));
  WebPEncoder encoder;
  auto pixels = encode_pixels(image, options, encoder, token);
  if (!pixels) return std::unexpected(std::move(pixels.error()));
  for (int i = 0; i < 2; ++i)
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  if (!options.icc && !options.exif && !options.xmp) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(pixels->file);
  }
  return extended_file(image, options, *pixels, token);
}

}  // namespace kestrine::codecs::webp::encode
