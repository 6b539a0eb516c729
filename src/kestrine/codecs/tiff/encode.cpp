#include "kestrine/codecs/tiff/encode.h"

#include <array>
#include <optional>

#include "common/alloc.h"
#include "kestrine/codecs/compression/compress.h"

namespace kestrine::codecs::tiff {

namespace {

struct ModeRow {
  ImageMode mode;
  std::uint16_t samples;
  std::uint16_t bits;
  std::uint16_t photometric;
  std::uint16_t extra_samples;  // 0: not written
  std::uint16_t sample_format;  // 0: not written
};

constexpr std::array<ModeRow, 9> MODES = {{
    {ImageMode::L1, 1, 1, 1, 0, 0},
    {ImageMode::L8, 1, 8, 1, 0, 0},
    {ImageMode::La8, 2, 8, 1, 2, 0},
    {ImageMode::Rgb8, 3, 8, 2, 0, 0},
    {ImageMode::Rgba8, 4, 8, 2, 2, 0},
    {ImageMode::Cmyk8, 4, 8, 5, 0, 0},
    {ImageMode::L16, 1, 16, 1, 0, 0},
    {ImageMode::F32, 1, 32, 1, 0, 3},
    {ImageMode::I32, 1, 32, 1, 0, 2},
}};

constexpr std::uint16_t SHORT = 3;
constexpr std::uint16_t LONG = 4;

std::uint16_t compression_code(std::uint8_t option) {
  switch (option) {
    case 1: return 5;
    case 2: return 8;
    case 3: return 32773;
    default: return 1;
  }
}

void push_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void push_u32(Bytes& b, std::uint32_t v) {
  push_u16(b, static_cast<std::uint16_t>(v));
  push_u16(b, static_cast<std::uint16_t>(v >> 16));
}
void write_entry(Bytes& b, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  push_u16(b, tag);
  push_u16(b, type);
  push_u32(b, count);
  push_u32(b, value);
}
void write_short_entry(Bytes& b, std::uint16_t tag, std::uint16_t value) {
  write_entry(b, tag, SHORT, 1, value);  // little-endian: the short sits first
}

// Differences each sample from the same sample of the previous pixel, from
// the row's end backwards so every difference uses an undifferenced value.
template <class T>
void difference_rows(Bytes& data, std::size_t row_len, std::size_t stride) {
  constexpr std::size_t S = sizeof(T);
  const std::size_t count = row_len / S;
  for (std::size_t r = 0; r + row_len <= data.size(); r += row_len) {
    std::uint8_t* row = data.data() + r;
    for (std::size_t k = count; k-- > stride;) {
      T cur = 0, prev = 0;
      for (std::size_t j = 0; j < S; ++j) {
        cur |= static_cast<T>(T{row[k * S + j]} << (8 * j));
        prev |= static_cast<T>(T{row[(k - stride) * S + j]} << (8 * j));
      }
      const T v = static_cast<T>(cur - prev);
      for (std::size_t j = 0; j < S; ++j) row[k * S + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  }
}

}  // namespace

namespace encode {

CodecResult<Bytes> encode_page_with_token(const DecodedImage& image, const TiffEncodeOptions& options,
                                          const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  if (auto v = image.validate(); !v) return std::unexpected(CodecError::from_image_error(std::move(v.error())));
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  const ModeRow* row = nullptr;
  for (const ModeRow& m : MODES)
    if (m.mode == image.mode) row = &m;
  if (!row) return std::unexpected(CodecError::unsupported("TIFF cannot encode this image mode"));
  const std::uint16_t compression = compression_code(options.compression);
  const bool compressed = compression != 1;
  const bool predict_requested = options.predictor == 1;
  if (predict_requested && row->bits != 8 && row->bits != 16 && row->bits != 32)
    return std::unexpected(
        CodecError::unsupported("TIFF horizontal prediction is incompatible with this bit depth"));
  // Only the LZW and Deflate writers difference the data, so only they
  // declare it.
  const bool predicted = predict_requested && (compression == 5 || compression == 8);
  const std::size_t row_len =
      row->bits == 1 ? (std::size_t{image.width} + 7) / 8
                     : std::size_t{image.width} * row->samples * (row->bits / 8);

  std::span<const std::uint8_t> data = image.pixels;
  Bytes predicted_copy;
  if (predicted) {
    predicted_copy = image.pixels;
    for (std::size_t r = 0; r < image.height; ++r)
      if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    if (row->bits == 8) difference_rows<std::uint8_t>(predicted_copy, row_len, row->samples);
    else if (row->bits == 16) difference_rows<std::uint16_t>(predicted_copy, row_len, row->samples);
    else difference_rows<std::uint32_t>(predicted_copy, row_len, row->samples);
    data = predicted_copy;
  }
  Bytes strip;
  if (compressed) {
    CodecResult<Bytes> c = compression == 5 ? encode_lzw(data, token)
                          : compression == 32773
                              ? encode_packbits(data, row_len, token)
                              : [&]() -> CodecResult<Bytes> {
                                  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
                                  return compression::compress_level6_repeated(data, row_len, image.height,
                                                                               token, 16383);
                                }();
    if (!c) return std::unexpected(std::move(c.error()));
    strip = std::move(*c);
    if (image.width > 65535)
      return std::unexpected(CodecError::dimensions("compressed TIFF width exceeds format limits"));
    if (image.height > 65535)
      return std::unexpected(CodecError::dimensions("compressed TIFF height exceeds format limits"));
  }
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());

  const std::uint16_t n = static_cast<std::uint16_t>(
      (row->bits == 1 ? 8 : 9) + (row->samples >= 2) + predicted + (row->extra_samples != 0) +
      (row->sample_format != 0));
  const std::uint64_t strip_len = compressed ? strip.size() : data.size();
  const std::uint64_t dir_offset = compressed ? 8 + strip_len + (strip_len & 1) : 8;
  const std::uint64_t array_offset = dir_offset + 2 + 12 * std::uint64_t{n} + 4;
  const std::uint64_t array_len = row->samples >= 3 ? 2 * std::uint64_t{row->samples} : 0;
  const std::uint64_t data_offset = compressed ? 8 : array_offset + array_len;
  const std::uint64_t file_size = compressed ? array_offset + array_len : data_offset + strip_len;
  if (file_size > 0xFFFF'FFFFull)
    return std::unexpected(CodecError::dimensions("TIFF output exceeds classic format limits"));

  Bytes out;
  if (!common::try_reserve(out, file_size))
    return std::unexpected(CodecError::dimensions("TIFF output does not fit in memory"));
  out.insert(out.end(), {'I', 'I'});
  push_u16(out, 42);
  push_u32(out, static_cast<std::uint32_t>(dir_offset));
  if (compressed) {
    out.insert(out.end(), strip.begin(), strip.end());
    if (strip_len & 1) out.push_back(0);
  }
  const std::uint16_t dim_type = compressed ? SHORT : LONG;
  push_u16(out, n);
  write_entry(out, 256, dim_type, 1, image.width);
  write_entry(out, 257, dim_type, 1, image.height);
  if (row->bits != 1) {
    if (row->samples >= 3)
      write_entry(out, 258, SHORT, row->samples, static_cast<std::uint32_t>(array_offset));
    else
      write_entry(out, 258, SHORT, row->samples,
                  row->samples == 2 ? (std::uint32_t{row->bits} << 16 | row->bits) : row->bits);
  }
  write_short_entry(out, 259, compression);
  write_short_entry(out, 262, row->photometric);
  write_entry(out, 273, LONG, 1, static_cast<std::uint32_t>(data_offset));
  if (row->samples >= 2) write_short_entry(out, 277, row->samples);
  write_entry(out, 278, dim_type, 1, image.height);
  write_entry(out, 279, LONG, 1, static_cast<std::uint32_t>(strip_len));
  write_short_entry(out, 284, 1);
  if (predicted) write_short_entry(out, 317, 2);
  if (row->extra_samples) {
    // Premultiplied pixels are written as what they are: associated alpha.
    const bool associated = image.source.alpha_mode == AlphaMode::Premultiplied;
    write_short_entry(out, 338, associated ? 1 : row->extra_samples);
  }
  if (row->sample_format) write_short_entry(out, 339, row->sample_format);
  push_u32(out, 0);
  for (std::uint16_t s = 0; s < array_len / 2; ++s) push_u16(out, row->bits);
  if (!compressed) out.insert(out.end(), data.begin(), data.end());
  return out;
}

CodecResult<Bytes> encode(const DecodedImage& image, const TiffEncodeOptions& options) {
  return encode_page_with_token(image, options, nullptr);
}

CodecResult<Bytes> encode_with_token(const DecodedImage& image, const TiffEncodeOptions& options,
                                     const WorkToken& token) {
  if (auto ok = check_cancelled(&token); !ok) return std::unexpected(ok.error());
  return encode_page_with_token(image, options, &token);
}

}  // namespace encode

}  // namespace kestrine::codecs::tiff
