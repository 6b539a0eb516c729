#include "kestrine/codecs/ico/encode.h"

#include "common/alloc.h"
#include "kestrine/codecs/bmp/format.h"
#include "kestrine/codecs/bmp/swizzle.h"
#include "kestrine/codecs/byte_order.h"
#include "kestrine/codecs/ico/dib.h"
#include "kestrine/codecs/png/encoder.h"

namespace kestrine::codecs::ico::encode {

namespace {

constexpr std::uint32_t MAX_SIDE = 256;
constexpr std::uint32_t PIXELS_PER_METRE = 3780;
constexpr std::size_t DIRECTORY_LEN = 22;

CodecError entry_dimensions() {
  return CodecError::dimensions("ICO entry dimensions must be between 1 and 256");
}
CodecError no_memory() { return CodecError::dimensions("ICO image does not fit in memory"); }

// Info header, colour rows bottom-up and, for 24 bits, an all-opaque mask.
CodecResult<Bytes> bitmap_payload(const DecodedImage& image, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  const std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0) return std::unexpected(entry_dimensions());
  if (image.color_type != ColorType::Rgb8 && image.color_type != ColorType::Rgba8)
    return std::unexpected(CodecError::unsupported(
        std::string("BMP-backed ICO cannot encode color type ") +
        std::string(debug_name(image.color_type))));
  const bool alpha = image.color_type == ColorType::Rgba8;
  const std::uint16_t bits = alpha ? 32 : 24;
  const std::size_t stride = bmp::row_stride(bits, w);
  const std::size_t mask_len = alpha ? 0 : bmp::row_stride(1, w) * h;
  auto out = common::try_zeroed(DIB_HEADER_LEN + stride * h + mask_len);
  if (!out) return std::unexpected(no_memory());
  std::uint8_t* p = out->data();
  put_le32(p, DIB_HEADER_LEN);
  put_le32(p + 4, w);
  put_le32(p + 8, 2 * h);
  put_le16(p + 12, 1);
  put_le16(p + 14, bits);
  put_le32(p + 20, static_cast<std::uint32_t>(stride * h));
  put_le32(p + 24, PIXELS_PER_METRE);
  put_le32(p + 28, PIXELS_PER_METRE);
  const std::size_t channels = alpha ? 4 : 3;
  for (std::uint32_t k = 0; k < h; ++k) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    const std::uint8_t* s = image.pixels.data() + std::size_t{h - 1 - k} * w * channels;
    std::uint8_t* d = p + DIB_HEADER_LEN + k * stride;
    if (alpha) bmp::swap_red_blue4(s, d, w);
    else bmp::swap_red_blue3(s, d, w);
  }
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  return std::move(*out);
}

}  // namespace

CodecResult<std::pair<std::uint32_t, std::uint32_t>> source_entry_size(
    std::uint32_t width, std::uint32_t height,
    const std::vector<std::pair<std::uint16_t, std::uint16_t>>& sizes) {
  if (width > MAX_SIDE || height > MAX_SIDE)
    return std::unexpected(CodecError::dimensions("ICO entries cannot exceed 256 by 256 pixels"));
  if (sizes.size() > 1)
    return std::unexpected(
        CodecError::parameter("ICO sizes must contain exactly one width-height pair"));
  if (sizes.size() == 1 && (sizes[0].first != width || sizes[0].second != height))
    return std::unexpected(
        CodecError::parameter("ICO sizes must contain exactly the source dimensions"));
  return std::pair{width, height};
}

CodecResult<Bytes> encode_directory(std::uint32_t width, std::uint32_t height,
                                    std::span<const std::uint8_t> payload, std::uint16_t bits,
                                    const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE)
    return std::unexpected(entry_dimensions());
  Bytes out;
  if (!common::try_reserve(out, DIRECTORY_LEN + payload.size())) return std::unexpected(no_memory());
  out.resize(DIRECTORY_LEN);
  std::uint8_t* p = out.data();
  put_le16(p + 2, 1);  // icon
  put_le16(p + 4, 1);  // one entry
  p[6] = static_cast<std::uint8_t>(width);  // 256 is written as 0
  p[7] = static_cast<std::uint8_t>(height);
  put_le16(p + 12, bits);
  put_le32(p + 14, static_cast<std::uint32_t>(payload.size()));
  put_le32(p + 18, DIRECTORY_LEN);
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

CodecResult<Bytes> encode_with_token(const DecodedImage& image, const IcoEncodeOptions& options,
                                     const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  if (auto ok = image.validate(); !ok)
    return std::unexpected(CodecError::from_image_error(std::move(ok.error())));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  auto size = source_entry_size(image.width, image.height, options.sizes);
  if (!size) return std::unexpected(std::move(size.error()));
  Bytes payload;
  std::uint16_t bits = 32;
  if (!options.bmp_payload) {
    auto written = png::encode::write_encoded(image, PngEncodeOptions{}, token, std::nullopt, payload);
    if (!written) return std::unexpected(std::move(written.error()).context("embedded ICO PNG encode"));
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  } else {
    auto built = bitmap_payload(image, token);
    if (!built) return std::unexpected(std::move(built.error()));
    payload = std::move(*built);
    bits = image.color_type == ColorType::Rgba8 ? 32 : 24;
  }
  return encode_directory(size->first, size->second, payload, bits, token);
}

}  // namespace kestrine::codecs::ico::encode
