#include "kestrine/codecs/webp/decode.h"

#include "common/alloc.h"
#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/mod.h"
#include "kestrine/codecs/webp/alpha.h"
#include "kestrine/codecs/webp/lossless.h"
#include "kestrine/codecs/webp/riff.h"
#include "kestrine/codecs/webp/vp8.h"

namespace kestrine::codecs::webp {

namespace {

using Kind = WebPRiffChunk::Kind;

Bytes code_bytes(const std::array<std::uint8_t, 4>& c) { return Bytes(c.begin(), c.end()); }

DecodedImage build_image(WebPDecoder& d, Bytes pixels) {
  DecodedImage img;
  img.pixels = std::move(pixels);
  img.width = d.width;
  img.height = d.height;
  img.mode = d.has_alpha ? ImageMode::Rgba8 : ImageMode::Rgb8;
  img.color_type = d.has_alpha ? ColorType::Rgba8 : ColorType::Rgb8;
  for (auto& c : d.metadata_chunks)
    img.metadata.push_back(MetadataEntry{code_bytes(c.code), std::move(c.payload)});
  for (auto& c : d.unknown_chunks)
    img.opaque_blocks.push_back(OpaqueBlock{code_bytes(c.code), std::move(c.payload), 1});
  if (d.has_alpha) img.source.alpha_mode = AlphaMode::Straight;
  return img;
}

}  // namespace

CodecResult<WebPDecoded> decode(std::span<const std::uint8_t> data, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  auto decoder = WebPDecoder::create(data);
  if (!decoder) return std::unexpected(decode_error(decoder.error(), data.size()));
  WebPDecoder& d = *decoder;
  const std::uint64_t consumed = data.size() >= 8 ? std::uint64_t{le32(data.data() + 4)} + 8 : data.size();

  // Inspection refuses such sizes too, but decoding may be reached without it.
  const std::uint64_t pixels = std::uint64_t{d.width} * d.height;
  if (pixels > MAX_WEBP_PIXELS)
    return std::unexpected(CodecError::malformed("WebP dimensions exceed decoder limits"));
  // Lossless images decode through the four-channel form; RGB is packed
  // down in place afterwards. A lossy frame without alpha is converted
  // straight to three channels.
  const bool lossy_rgb = !d.is_animated() && !d.range(Kind::Vp8l) && !d.has_alpha;
  auto out = common::try_zeroed<std::uint8_t>(pixels * (lossy_rgb ? 3 : 4));
  if (!out) return std::unexpected(CodecError::dimensions("WebP image does not fit in memory"));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());

  // Bitstream errors are reported at the chunk that holds the image.
  std::optional<std::pair<std::string_view, std::uint64_t>> context;
  const auto vp8l = d.range(Kind::Vp8l);
  const auto vp8 = d.range(Kind::Vp8);
  if (d.is_animated())
    context = std::pair{std::string_view("webp_bitstream"), d.range(Kind::Anmf)->start - 8};
  else if (vp8l || vp8)
    context = std::pair{std::string_view("webp_bitstream"), (vp8l ? vp8l : vp8)->start};
  auto failed = [&](DecodingError e) { return std::unexpected(decode_error(e, data.size(), context)); };

  if (d.is_animated()) {
    AnimationState saved = std::move(d.animation);
    d.animation = AnimationState{};
    d.animation.next_frame_position = d.range(Kind::Anmf)->start - 8;
    auto frame = d.read_frame(*out);
    d.animation = std::move(saved);
    if (!frame) return failed(frame.error());
    if (!d.has_alpha) out->resize(pixels * 3);
  } else if (vp8l) {
    LosslessDecoder lossless(BoundedReader::over(data, *vp8l));
    auto ok = d.has_alpha ? lossless.decode_frame(d.width, d.height, *out)
                          : lossless.decode_frame_rgb(d.width, d.height, *out);
    if (!ok) return failed(ok.error());
    if (!d.has_alpha) out->resize(pixels * 3);
  } else {
    auto frame = Vp8Decoder::decode_frame(BoundedReader::over(data, *vp8), std::pair{d.width, d.height});
    if (!frame) return failed(frame.error());
    if (lossy_rgb) {
      frame->fill_rgb(*out);
    } else {
      frame->fill_rgba(*out);
      if (const auto alph = d.range(Kind::Alph)) {
        auto alpha = read_alpha_chunk(BoundedReader::over(data, *alph), d.width, d.height);
        if (!alpha) return failed(alpha.error());
        apply_alpha_chunk(*alpha, d.width, d.height, *out);
      } else {
        for (std::size_t i = 3; i < out->size(); i += 4) (*out)[i] = 255;
      }
    }
  }
  return WebPDecoded{build_image(d, std::move(*out)), consumed};
}

CodecResult<void> verify(std::span<const std::uint8_t> data) {
  auto decoder = WebPDecoder::create(data);
  if (!decoder) return std::unexpected(decode_error(decoder.error(), data.size()));
  return {};
}

}  // namespace kestrine::codecs::webp
