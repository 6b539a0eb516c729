#include "kestrine/codecs/webp/encode/lossy.h"

#include "kestrine/codecs/mod.h"

namespace kestrine::codecs::webp::encoder {

CodecResult<Bytes> encode_vp8_lossy(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint8_t,
                                    std::uint8_t, const WorkToken*) {
  return std::unexpected(codec_not_available(ImageFormat::WebP, "encoding"));
}

CodecResult<Bytes> encode_vp8_lossy_rgba(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t,
                                         std::uint8_t, std::uint8_t, std::span<const std::uint8_t>,
                                         const WorkToken*) {
  return std::unexpected(codec_not_available(ImageFormat::WebP, "encoding"));
}

}  // namespace kestrine::codecs::webp::encoder
