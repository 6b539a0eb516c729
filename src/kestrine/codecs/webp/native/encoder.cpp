#include "kestrine/codecs/webp/native/encoder.h"

#include <utility>

namespace kestrine::codecs::webp::native {

namespace {

constexpr std::uint8_t SIGNATURE = 0x2F;

EncodeStep write_frame(BitWriter& w, std::span<std::uint32_t> pixels, const FrameParams& p,
                       WebPEncoder& encoder, const WorkToken* token) {
  WEBP_ENC_TRY(w.write_bits(SIGNATURE, 8));
  WEBP_ENC_TRY(w.write_bits(p.width - 1, 14));
  WEBP_ENC_TRY(w.write_bits(p.height - 1, 14));
  WEBP_ENC_TRY(w.write_bits(p.alpha_hint ? 1 : 0, 1));
  WEBP_ENC_TRY(w.write_bits(0, 3));
  // Direct coding: no transform precedes the main image.
  WEBP_ENC_TRY(w.write_bits(0, 1));
  const ImageStreamSettings main{1, 3, 80, 11};
  WEBP_ENC_TRY(write_image_stream_configured_with_scratch(w, pixels, p.width, main, encoder.buffer,
                                                          encoder.lossless_scratch(), token));
  WEBP_ENC_TRY(w.finish());
  return check_token(token);
}

}  // namespace

CodecResult<Bytes> encode_frame_stream(std::span<std::uint32_t> pixels, const FrameParams& params,
                                       WebPEncoder& encoder, const WorkToken* token) {
  if (params.transform_mode != 0)
    return std::unexpected(CodecError::not_implemented("WebP lossless transforms are not available in this build"));
  Bytes out = std::move(encoder.buffer);
  out.clear();
  encoder.buffer = Bytes{};
  BitWriter w(out, token);
  if (auto ok = write_frame(w, pixels, params, encoder, token); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace kestrine::codecs::webp::native
