#include "kestrine/codecs/tiff/convert.h"

#include <algorithm>

#include "common/alloc.h"
#include "kestrine/codecs/jpeg/decode/color.h"

namespace kestrine::codecs::tiff {

namespace {

CodecError no_memory() { return CodecError::dimensions("TIFF image does not fit in memory"); }

// Reverses the bytes of every sample of a big-endian buffer in place.
void to_little_endian(Bytes& b, std::size_t size, bool big_endian) {
  if (!big_endian) return;
  for (std::size_t i = 0; i + size <= b.size(); i += size) std::reverse(b.begin() + i, b.begin() + i + size);
}

// Y, Cb, Cr through the JPEG colour kernel, a row at a time. The samples
// come in blocks of sub_h x sub_v luma values followed by one Cb and one Cr
// (1 x 1: interleaved triples); each chroma pair covers its whole block.
CodecResult<Bytes> ycbcr_to_rgb(const Bytes& raw, std::uint32_t width, std::uint32_t height,
                                SampleLayout layout, const WorkToken* token) {
  const std::size_t sub_h = layout.sub_h, sub_v = layout.sub_v;
  const std::size_t block = sub_h * sub_v + 2;
  const std::size_t unit_row = (width + sub_h - 1) / sub_h * block;
  auto out = common::try_zeroed<std::uint8_t>(std::size_t{3} * width * height);
  auto planes = common::try_zeroed<std::uint8_t>(std::size_t{3} * width);
  if (!out || !planes) return std::unexpected(no_memory());
  std::uint8_t* y = planes->data();
  std::uint8_t* cb = y + width;
  std::uint8_t* cr = cb + width;
  const std::size_t row = std::size_t{3} * width;
  for (std::size_t r = 0; r < height; ++r) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    const std::uint8_t* units = raw.data() + r / sub_v * unit_row;
    const std::size_t luma_row = r % sub_v * sub_h;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* b = units + x / sub_h * block;
      y[x] = b[luma_row + x % sub_h];
      cb[x] = b[block - 2];
      cr[x] = b[block - 1];
    }
    jpeg::ycc_to_rgb_batch({y, width}, {cb, width}, {cr, width}, {out->data() + r * row, row});
  }
  return std::move(*out);
}

// Signed 16-bit samples in the file's order to little-endian 32-bit integers.
CodecResult<Bytes> widen_signed16(const Bytes& raw, bool big_endian, const WorkToken* token) {
  const std::size_t n = raw.size() / 2;
  auto out = common::try_zeroed<std::uint8_t>(4 * n);
  if (!out) return std::unexpected(no_memory());
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 1024 == 0)
      if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    const std::uint8_t hi = raw[2 * i + (big_endian ? 0 : 1)];
    const std::uint8_t lo = raw[2 * i + (big_endian ? 1 : 0)];
    const std::uint8_t sign = hi & 0x80 ? 0xFF : 0;
    std::uint8_t* o = out->data() + 4 * i;
    o[0] = lo;
    o[1] = hi;
    o[2] = sign;
    o[3] = sign;
  }
  return std::move(*out);
}

}  // namespace

CodecResult<Bytes> unpack_indices(const Bytes& raw, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t bits, const WorkToken* token) {
  if (bits == 8) return raw;
  auto out = common::try_zeroed<std::uint8_t>(std::size_t{width} * height);
  if (!out) return std::unexpected(no_memory());
  const std::size_t row_len = (std::size_t{width} * bits + 7) / 8;
  const unsigned mask = (1u << bits) - 1;
  std::uint8_t* o = out->data();
  for (std::size_t r = 0; r < height; ++r) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    const std::uint8_t* row = raw.data() + r * row_len;
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t at = x * bits;
      *o++ = static_cast<std::uint8_t>((row[at / 8] >> (8 - bits - at % 8)) & mask);
    }
  }
  return std::move(*out);
}

CodecResult<DecodedImage> convert_pixels_for_token(std::uint32_t width, std::uint32_t height, Bytes raw,
                                                   SampleLayout layout, bool big_endian,
                                                   std::optional<ImagePalette> palette,
                                                   std::optional<AlphaMode> alpha,
                                                   const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  DecodedImage img;
  img.width = width;
  img.height = height;
  img.mode = output_mode(layout.kind);
  img.color_type = expected_color_type(img.mode);
  img.source.byte_order = big_endian ? ByteOrder::Big : ByteOrder::Little;
  img.source.alpha_mode = alpha;
  switch (layout.kind) {
    case Layout::Gray1:
      if (layout.invert) {
        const std::size_t row_len = (std::size_t{width} + 7) / 8;
        const auto tail = static_cast<std::uint8_t>(0xFF << ((8 - width % 8) % 8));
        for (auto& b : raw) b = static_cast<std::uint8_t>(~b);
        for (std::size_t r = 0; r < height; ++r) raw[r * row_len + row_len - 1] &= tail;
      }
      break;
    case Layout::Gray2:
    case Layout::Gray4: {
      const std::uint32_t bits = layout.kind == Layout::Gray2 ? 2 : 4;
      auto v = unpack_indices(raw, width, height, bits, token);
      if (!v) return std::unexpected(std::move(v.error()));
      const std::uint8_t flip = layout.invert ? 0xFF : 0;
      const unsigned top = (1u << bits) - 1;
      for (auto& b : *v) b = static_cast<std::uint8_t>((b * 255u / top) ^ flip);
      raw = std::move(*v);
      break;
    }
    case Layout::Gray8:
      if (layout.invert)
        for (auto& b : raw) b = static_cast<std::uint8_t>(255 - b);
      break;
    case Layout::Gray16: to_little_endian(raw, 2, big_endian); break;
    case Layout::Gray32Int:
    case Layout::Gray32Float: to_little_endian(raw, 4, big_endian); break;
    case Layout::Gray16Signed: {
      auto v = widen_signed16(raw, big_endian, token);
      if (!v) return std::unexpected(std::move(v.error()));
      raw = std::move(*v);
      break;
    }
    case Layout::Palette: {
      if (layout.bits != 8) {
        auto v = unpack_indices(raw, width, height, layout.bits, token);
        if (!v) return std::unexpected(std::move(v.error()));
        raw = std::move(*v);
      }
      img.palette = std::move(palette);
      break;
    }
    case Layout::YCbCr8: {
      auto v = ycbcr_to_rgb(raw, width, height, layout, token);
      if (!v) return std::unexpected(std::move(v.error()));
      raw = std::move(*v);
      break;
    }
    case Layout::Gray16Float:  // refused before any strip is read
    case Layout::GrayAlpha8:
    case Layout::Rgb8:
    case Layout::Rgba8:
    case Layout::Cmyk8: break;
  }
  img.pixels = std::move(raw);
  return img;
}

}  // namespace kestrine::codecs::tiff
