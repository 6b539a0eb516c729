#include "kestrine/codecs/bmp/encode.h"

#include <cstring>
#include <limits>

#include "common/alloc.h"
#include "common/checked.h"
#include "kestrine/codecs/bmp/format.h"
#include "kestrine/codecs/bmp/swizzle.h"
#include "kestrine/codecs/byte_order.h"

namespace kestrine::codecs::bmp::encode {

namespace {

constexpr std::uint32_t HEADERS_LEN = 54;
constexpr std::uint32_t PIXELS_PER_METRE = 3780;  // about 96 per inch
constexpr std::uint32_t CHECK_EVERY = 1'024;      // pixels between work checks within a row

struct BmpLayout {
  std::uint16_t bits = 0;
  std::uint32_t entries = 0;  // palette entries written

  // The layout of a writable mode, or nullopt.
  static std::optional<BmpLayout> for_image(const DecodedImage& image) {
    switch (image.mode) {
      case ImageMode::L1: return BmpLayout{1, 2};
      case ImageMode::P8:
        return BmpLayout{8, image.palette ? static_cast<std::uint32_t>(image.palette->entry_count())
                                          : 256u};
      case ImageMode::L8: return BmpLayout{8, 256};
      case ImageMode::Rgb8: return BmpLayout{24, 0};
      case ImageMode::Rgba8: return BmpLayout{32, 0};
      default: break;
    }
    return std::nullopt;
  }
};

CodecError container_limits() {
  return CodecError::dimensions("BMP dimensions or file size exceed the container limits");
}

void write_palette(const DecodedImage& image, std::uint8_t* p) {
  if (image.mode == ImageMode::L1) {
    put_le32(p + 4, 0x00FFFFFF);  // black, white
    return;
  }
  if (image.mode == ImageMode::P8 && image.palette) {
    const Bytes& rgb = image.palette->rgb;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3, p += 4) {
      p[0] = rgb[i + 2];
      p[1] = rgb[i + 1];
      p[2] = rgb[i];
    }
    return;
  }
  for (std::uint32_t i = 0; i < 256; ++i, p += 4) p[0] = p[1] = p[2] = static_cast<std::uint8_t>(i);
}

// Pixels [from, to) of one row into BMP byte order.
void convert(ImageMode mode, const std::uint8_t* src, std::uint8_t* dst, std::uint32_t from,
             std::uint32_t to) {
  switch (mode) {
    case ImageMode::Rgb8: swap_red_blue3(src + 3 * from, dst + 3 * from, to - from); return;
    case ImageMode::Rgba8: swap_red_blue4(src + 4 * from, dst + 4 * from, to - from); return;
    default: std::memcpy(dst + from, src + from, to - from); return;
  }
}

// Rows from the last image row to the first, each padded to the stride.
CodecResult<void> write_rows(const DecodedImage& image, std::uint64_t stride,
                             const WorkToken* token, std::uint8_t* out) {
  const std::uint32_t w = image.width;
  const bool packed = image.mode == ImageMode::L1;
  const std::uint64_t src_row = packed ? (std::uint64_t{w} + 7) / 8
                                       : std::uint64_t{w} * bytes_per_pixel(image.mode);
  for (std::uint32_t k = 0; k < image.height; ++k) {
    if (auto ok = check_cancelled(token); !ok) return ok;
    const std::uint8_t* src = image.pixels.data() + (image.height - 1 - k) * src_row;
    std::uint8_t* dst = out + k * stride;
    if (packed) {
      convert(ImageMode::L8, src, dst, 0, static_cast<std::uint32_t>(src_row));
    } else {
      // A work check after each pixel whose index is a non-zero multiple of 1,024.
      for (std::uint32_t from = 0, step = 1; from < w; ++step) {
        const std::uint64_t boundary = std::uint64_t{CHECK_EVERY} * step + 1;
        const std::uint32_t to = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, boundary));
        convert(image.mode, src, dst, from, to);
        if (to == boundary)
          if (auto ok = check_cancelled(token); !ok) return ok;
        from = to;
      }
    }
    if (auto ok = check_cancelled(token); !ok) return ok;
  }
  return {};
}

}  // namespace

CodecResult<std::uint64_t> write_encoded(const DecodedImage& image, const WorkToken* token,
                                         Bytes& out) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  const auto layout = BmpLayout::for_image(image);
  std::uint64_t stride = 0, pixel_len = 0, file_len = 0;
  if (layout) {
    if ((image.width | image.height) & 0x8000'0000u) return std::unexpected(container_limits());
    stride = row_stride(layout->bits, image.width);
    auto len = common::checked_mul<std::uint64_t>(stride, image.height);
    if (!len) return std::unexpected(container_limits());
    pixel_len = *len;
    file_len = HEADERS_LEN + 4 * std::uint64_t{layout->entries} + pixel_len;
    if (file_len > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(container_limits());
  }
  if (auto ok = image.validate(); !ok)
    return std::unexpected(CodecError::from_image_error(std::move(ok.error())));
  if (!layout)
    return std::unexpected(CodecError::unsupported(
        std::string("BMP cannot encode mode ") + std::string(debug_name(image.mode))));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());

  const std::size_t start = out.size();
  const auto grown = common::checked_add<std::uint64_t>(start, file_len);
  if (!grown || !common::try_reserve(out, *grown))
    return std::unexpected(CodecError::dimensions("BMP image does not fit in memory"));
  out.resize(*grown);  // capacity is reserved: no allocation, zero padding
  std::uint8_t* p = out.data() + start;
  const std::uint32_t data_at = HEADERS_LEN + 4 * layout->entries;
  p[0] = 'B';
  p[1] = 'M';
  put_le32(p + 2, static_cast<std::uint32_t>(file_len));
  put_le32(p + 10, data_at);
  put_le32(p + 14, 40);
  put_le32(p + 18, image.width);
  put_le32(p + 22, image.height);
  put_le16(p + 26, 1);
  put_le16(p + 28, layout->bits);
  put_le32(p + 34, static_cast<std::uint32_t>(pixel_len));
  put_le32(p + 38, PIXELS_PER_METRE);
  put_le32(p + 42, PIXELS_PER_METRE);
  put_le32(p + 46, layout->entries);
  put_le32(p + 50, layout->entries);
  if (layout->entries != 0) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    write_palette(image, p + HEADERS_LEN);
  }
  if (auto ok = write_rows(image, stride, token, p + data_at); !ok)
    return std::unexpected(ok.error());
  return file_len;
}

CodecResult<Bytes> encode(const DecodedImage& image) {
  Bytes out;
  if (auto ok = write_encoded(image, nullptr, out); !ok) return std::unexpected(ok.error());
  return out;
}

CodecResult<Bytes> encode_with_token(const DecodedImage& image, const WorkToken& token) {
  Bytes out;
  if (auto ok = write_encoded(image, &token, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace kestrine::codecs::bmp::encode
