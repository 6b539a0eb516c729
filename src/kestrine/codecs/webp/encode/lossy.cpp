#include "kestrine/codecs/webp/encode/lossy.h"

#include "common/alloc.h"
#include "kestrine/codecs/webp/encode/container.h"
#include "kestrine/codecs/webp/encode/vp8/convert.h"
#include "kestrine/codecs/webp/encode/vp8/encoder.h"
#include "kestrine/codecs/webp/encode/vp8/frame.h"

namespace kestrine::codecs::webp::encoder {

namespace {

constexpr encode::FourCc TAG_VP8 = {'V', 'P', '8', ' '};
constexpr encode::FourCc TAG_ALPH = {'A', 'L', 'P', 'H'};

CodecResult<void> chunk(Bytes& out, const encode::FourCc& tag, std::span<const std::uint8_t> payload,
                        const WorkToken* token) {
  if (token != nullptr)
    if (auto ok = check_cancelled(token); !ok) return ok;
  return encode::write_chunk_with_prefix(out, tag, payload, token);
}

// Planes to frame to file; `alpha` is null for a simple file.
CodecResult<Bytes> encode_and_wrap(YuvPlanes planes, std::uint32_t width, std::uint32_t height, std::uint8_t quality,
                                   std::uint8_t method, const std::span<const std::uint8_t>* alpha,
                                   const WorkToken* token) {
  auto frame = encode_vp8_planes(std::move(planes.y), std::move(planes.u), std::move(planes.v), width, height,
                                 PlaneEncodeSettings{token, quality, method});
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  Bytes file;
  const std::size_t extra = 12 + 8 + 1 + (alpha ? 18 + 8 + alpha->size() + 1 : 0);
  if (!common::try_reserve(file, frame->size() + extra)) return std::unexpected(CodecError::dimensions(NO_MEMORY));
  encode::start_riff(file);
  if (alpha != nullptr) {
    std::uint8_t vp8x[10] = {0x10, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      vp8x[4 + i] = static_cast<std::uint8_t>((width - 1) >> (8 * i));
      vp8x[7 + i] = static_cast<std::uint8_t>((height - 1) >> (8 * i));
    }
    if (auto ok = chunk(file, encode::TAG_VP8X, vp8x, token); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = chunk(file, TAG_ALPH, *alpha, token); !ok) return std::unexpected(std::move(ok.error()));
  }
  // The chunk's size field holds the frame's own length; the pad byte after
  // an odd frame is not counted.
  if (auto ok = chunk(file, TAG_VP8, *frame, token); !ok) return std::unexpected(std::move(ok.error()));
  return encode::finish_riff_with_options(std::move(file));
}

}  // namespace

CodecResult<Bytes> encode_vp8_lossy(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                                    std::uint8_t quality, std::uint8_t method, const WorkToken* token) {
  if (auto ok = check_lossy_dimensions(width, height); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  auto planes = rgb_to_yuv_planes(rgb, 3, width, height, token);
  if (!planes) return std::unexpected(std::move(planes.error()));
  return encode_and_wrap(std::move(*planes), width, height, quality, method, nullptr, token);
}

CodecResult<Bytes> encode_vp8_lossy_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint8_t quality, std::uint8_t method,
                                         std::span<const std::uint8_t> alpha_payload, const WorkToken* token) {
  if (auto ok = check_lossy_dimensions(width, height); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  auto planes = rgb_to_yuv_planes(rgba, 4, width, height, token);
  if (!planes) return std::unexpected(std::move(planes.error()));
  if (auto ok = clean_transparent_areas(*planes, rgba, width, height, token); !ok)
    return std::unexpected(std::move(ok.error()));
  return encode_and_wrap(std::move(*planes), width, height, quality, method, &alpha_payload, token);
}

}  // namespace kestrine::codecs::webp::encoder
