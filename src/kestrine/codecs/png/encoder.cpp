#include "kestrine/codecs/png/encoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>

#include "common/alloc.h"
#include "common/checked.h"
#include "common/parallel.h"
#include "kestrine/codecs/compression/compress.h"
#include "kestrine/codecs/png/filters.h"

namespace kestrine::codecs::png::encode {

namespace {

constexpr std::size_t CHECK_EVERY = 1024;
constexpr const char* MSG_UNSUPPORTED_MODE = "PNG cannot encode this image mode";
constexpr const char* MSG_LENGTH_OVERFLOW = "PNG output length overflows";
constexpr const char* MSG_NO_MEMORY = "PNG image does not fit in memory";

// Fixed payloads of the ancillary chunks, in the order they are written.
constexpr std::array<std::uint8_t, 4> GAMA_PAYLOAD = {0x00, 0x00, 0xB1, 0x8F};  // 1/2.2
constexpr std::array<std::uint8_t, 1> SRGB_PAYLOAD = {0x00};                    // perceptual
constexpr std::array<std::uint8_t, 9> PHYS_PAYLOAD = {0x00, 0x00, 0x0B, 0x13, 0x00,
                                                      0x00, 0x0B, 0x13, 0x01};  // 2835 px/m
constexpr std::array<std::uint8_t, 17> TEXT_PAYLOAD = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'q',
                                                       'u', 'a', 'r', 'n', 'e', '-', 'r', 's'};
constexpr std::array<std::uint8_t, 7> TIME_PAYLOAD = {0x07, 0xEA, 0x07, 0x04, 0x00, 0x00, 0x00};

struct Ancillary {
  bool PngEncodeOptions::*flag;
  ChunkType type;
  std::span<const std::uint8_t> payload;
};
constexpr std::array<Ancillary, 5> ANCILLARY = {{
    {&PngEncodeOptions::gama, chunk_type("gAMA"), GAMA_PAYLOAD},
    {&PngEncodeOptions::srgb, chunk_type("sRGB"), SRGB_PAYLOAD},
    {&PngEncodeOptions::phys, chunk_type("pHYs"), PHYS_PAYLOAD},
    {&PngEncodeOptions::text, chunk_type("tEXt"), TEXT_PAYLOAD},
    {&PngEncodeOptions::time, chunk_type("tIME"), TIME_PAYLOAD},
}};
// The leading entries of ANCILLARY that describe colour space.
constexpr std::size_t COLOUR_CHUNKS = 2;

inline std::uint32_t cost(std::uint8_t t) {
  return static_cast<std::uint32_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(t))));
}

// A run short enough that its cost fits 32 bits (128 per byte).
constexpr std::size_t SUM_RUN = std::size_t{1} << 20;

// Filtered byte i of a row under filter F.
template <int F, bool HasPrev, bool Left>
inline std::uint8_t filtered(const std::uint8_t* row, const std::uint8_t* prev, std::size_t dist,
                             std::size_t i) {
  const std::uint8_t a = Left ? row[i - dist] : 0;
  const std::uint8_t b = HasPrev ? prev[i] : 0;
  const std::uint8_t c = HasPrev && Left ? prev[i - dist] : 0;
  return static_cast<std::uint8_t>(row[i] - predict<F>(a, b, c));
}

// Sum of costs of bytes [begin, end) of one row under filter F.
template <int F, bool HasPrev>
std::uint64_t score_range(const std::uint8_t* row, const std::uint8_t* prev, std::size_t dist,
                          std::size_t begin, std::size_t end) {
  std::uint64_t sum = 0;
  std::size_t i = begin;
  std::uint32_t head = 0;
  for (; i < end && i < dist; ++i) head += cost(filtered<F, HasPrev, false>(row, prev, dist, i));
  sum += head;
  while (i < end) {
    const std::size_t stop = std::min(end, i + SUM_RUN);
    std::uint32_t run = 0;
    for (; i < stop; ++i) run += cost(filtered<F, HasPrev, true>(row, prev, dist, i));
    sum = common::saturating_add<std::uint64_t>(sum, run);
  }
  return sum;
}

template <int F, bool HasPrev>
void apply_range(const std::uint8_t* row, const std::uint8_t* prev, std::size_t dist,
                 std::size_t begin, std::size_t end, std::uint8_t* out) {
  std::size_t i = begin;
  for (; i < end && i < dist; ++i) out[i] = filtered<F, HasPrev, false>(row, prev, dist, i);
  for (; i < end; ++i) out[i] = filtered<F, HasPrev, true>(row, prev, dist, i);
}

// Scores bytes [begin, end) of a row (out null) or writes them filtered.
template <int F>
std::uint64_t run_dispatch(const std::uint8_t* row, const std::uint8_t* prev, std::size_t dist,
                           std::size_t begin, std::size_t end, std::uint8_t* out) {
  if (out) {
    if (prev) apply_range<F, true>(row, prev, dist, begin, end, out);
    else apply_range<F, false>(row, prev, dist, begin, end, out);
    return 0;
  }
  return prev ? score_range<F, true>(row, prev, dist, begin, end)
              : score_range<F, false>(row, prev, dist, begin, end);
}

std::uint64_t run_filter(std::uint8_t filter, const std::uint8_t* row, const std::uint8_t* prev,
                         std::size_t dist, std::size_t begin, std::size_t end, std::uint8_t* out) {
  switch (filter) {
    case 0: return run_dispatch<0>(row, prev, dist, begin, end, out);
    case 1: return run_dispatch<1>(row, prev, dist, begin, end, out);
    case 2: return run_dispatch<2>(row, prev, dist, begin, end, out);
    case 3: return run_dispatch<3>(row, prev, dist, begin, end, out);
    default: return run_dispatch<4>(row, prev, dist, begin, end, out);
  }
}

// Scores (out null) or applies a filter over a whole row, with one work
// check after every full 1024 bytes when a token is given.
CodecResult<std::uint64_t> filter_row(std::uint8_t filter, std::span<const std::uint8_t> row,
                                      const std::uint8_t* prev, std::size_t dist,
                                      std::uint8_t* out, const WorkToken* token) {
  const std::size_t n = row.size();
  if (!token) return run_filter(filter, row.data(), prev, dist, 0, n, out);
  std::uint64_t sum = 0;
  for (std::size_t begin = 0; begin < n; begin += CHECK_EVERY) {
    const std::size_t end = std::min(n, begin + CHECK_EVERY);
    sum = common::saturating_add(sum, run_filter(filter, row.data(), prev, dist, begin, end, out));
    if (end - begin == CHECK_EVERY)
      if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  }
  return sum;
}

std::unexpected<CodecError> length_overflow() {
  return std::unexpected(CodecError::dimensions(MSG_LENGTH_OVERFLOW));
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

CodecResult<PngLayout> png_layout(ImageMode mode, std::uint32_t width) {
  const std::size_t w = width;
  switch (mode) {
    case ImageMode::L1: return PngLayout{0, 1, 1, (w + 7) / 8};
    case ImageMode::P8: return PngLayout{3, 8, 1, w};
    case ImageMode::L16: return PngLayout{0, 16, 2, 2 * w};
    case ImageMode::L8: return PngLayout{0, 8, 1, w};
    case ImageMode::La8: return PngLayout{4, 8, 2, 2 * w};
    case ImageMode::Rgb8: return PngLayout{2, 8, 3, 3 * w};
    case ImageMode::Rgba8: return PngLayout{6, 8, 4, 4 * w};
    default: return std::unexpected(CodecError::unsupported(MSG_UNSUPPORTED_MODE));
  }
}

std::uint8_t compression_level(const PngEncodeOptions& options) {
  if (options.optimize.value_or(false)) return 9;
  if (!options.compression) return 6;
  switch (*options.compression) {
    case PngCompression::NoCompression: return 0;
    case PngCompression::Default: return 6;
    case PngCompression::Best: return 9;
    case PngCompression::Level: return options.level;
  }
  return 6;
}

CodecResult<std::uint64_t> filter_score(std::span<const std::uint8_t> row,
                                        std::optional<std::span<const std::uint8_t>> prev,
                                        std::size_t distance, std::uint8_t filter,
                                        const WorkToken* token) {
  // A row above of another length would be read out of bounds.
  if (prev && prev->size() != row.size())
    return std::unexpected(CodecError::parameter("PNG filter rows differ in length"));
  if (distance == 0 || filter > 4)
    return std::unexpected(CodecError::parameter("invalid PNG filter parameters"));
  return filter_row(filter, row, prev ? prev->data() : nullptr, distance, nullptr, token);
}

CodecResult<std::uint64_t> png_output_len(const DecodedImage& image,
                                          const PngEncodeOptions& options,
                                          std::uint64_t compressed_len) {
  std::uint64_t total = 8 + 25 + 12;  // signature, IHDR, IEND
  auto add = [&](std::uint64_t n) {
    auto r = common::checked_add(total, n);
    if (r) total = *r;
    return r.has_value();
  };
  if (image.mode == ImageMode::P8) {
    if (image.palette) {
      if (!add(12 + std::uint64_t{image.palette->rgb.size()})) return length_overflow();
      if (!image.palette->alpha.empty() && !add(12 + std::uint64_t{image.palette->alpha.size()}))
        return length_overflow();
    } else if (!add(12 + 768)) {
      return length_overflow();
    }
  }
  for (const Ancillary& a : ANCILLARY)
    if (options.*a.flag && !add(12 + a.payload.size())) return length_overflow();
  const std::uint64_t idat_chunks =
      compressed_len / MAX_CHUNK_LEN + (compressed_len % MAX_CHUNK_LEN != 0 ? 1 : 0);
  auto framing = common::checked_mul<std::uint64_t>(idat_chunks, 12);
  if (!framing || !add(compressed_len) || !add(*framing)) return length_overflow();
  return total;
}

CodecResult<void> emit(std::span<const std::uint8_t> bytes, const WorkToken* token, Bytes& out,
                       std::uint64_t& written) {
  if (auto ok = check_cancelled(token); !ok) return ok;
  auto next = common::checked_add<std::uint64_t>(written, bytes.size());
  if (!next) return length_overflow();
  try {
    out.insert(out.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::dimensions(MSG_NO_MEMORY));
  } catch (const std::length_error&) {
    return std::unexpected(CodecError::dimensions(MSG_NO_MEMORY));
  }
  written = *next;
  return {};
}

CodecResult<void> write_chunk(const ChunkType& type, std::span<const std::uint8_t> payload,
                              const WorkToken* token, Bytes& out, std::uint64_t& written) {
  // Callers cut payloads to the chunk limit; a longer one cannot be framed.
  if (payload.size() > MAX_CHUNK_LEN) return length_overflow();
  std::array<std::uint8_t, 8> head{};
  put_be32(head.data(), static_cast<std::uint32_t>(payload.size()));
  std::copy(type.begin(), type.end(), head.begin() + 4);
  if (auto ok = emit(head, token, out, written); !ok) return ok;
  if (auto ok = emit(payload, token, out, written); !ok) return ok;
  std::array<std::uint8_t, 4> crc{};
  put_be32(crc.data(), chunk_crc(type, payload));
  return emit(crc, token, out, written);
}

namespace {

// Requested chunks among ANCILLARY[first, last).
CodecResult<void> write_ancillary_range(const PngEncodeOptions& options, std::size_t first,
                                        std::size_t last, const WorkToken* token, Bytes& out,
                                        std::uint64_t& written) {
  for (std::size_t i = first; i < last; ++i)
    if (options.*ANCILLARY[i].flag)
      if (auto ok = write_chunk(ANCILLARY[i].type, ANCILLARY[i].payload, token, out, written); !ok)
        return ok;
  return {};
}

}  // namespace

CodecResult<void> write_requested_ancillary_chunks(const PngEncodeOptions& options,
                                                   const WorkToken* token, Bytes& out,
                                                   std::uint64_t& written) {
  return write_ancillary_range(options, 0, ANCILLARY.size(), token, out, written);
}

CodecResult<void> write_idat_chunks(std::span<const std::uint8_t> zlib, const WorkToken* token,
                                    Bytes& out, std::uint64_t& written) {
  for (std::size_t at = 0; at < zlib.size();) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(MAX_CHUNK_LEN, zlib.size() - at));
    if (auto ok = write_chunk(IDAT, zlib.subspan(at, n), token, out, written); !ok) return ok;
    at += n;
  }
  return {};
}

CodecResult<std::uint64_t> write_encoded(const DecodedImage& image, const PngEncodeOptions& options,
                                         const WorkToken* token, std::optional<OutputLimit> limit,
                                         Bytes& out) {
  if (token)
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = image.validate(); !ok)
    return std::unexpected(CodecError::from_image_error(std::move(ok.error())));
  auto layout = png_layout(image.mode, image.width);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const std::size_t row_len = layout->row_bytes;
  const std::size_t height = image.height;

  // Sixteen-bit samples are stored little-endian and written big-endian.
  Bytes swapped;
  std::span<const std::uint8_t> pixels = image.pixels;
  if (image.mode == ImageMode::L16) {
    auto copy = common::try_zeroed<std::uint8_t>(image.pixels.size());
    if (!copy) return std::unexpected(CodecError::dimensions(MSG_NO_MEMORY));
    swapped = std::move(*copy);
    for (std::size_t i = 0; i + 1 < image.pixels.size(); i += 2) {
      if (token)
        if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
      swapped[i] = image.pixels[i + 1];
      swapped[i + 1] = image.pixels[i];
    }
    pixels = swapped;
  }

  // Validation fixed pixels.size() = height x row_len, so this cannot overflow.
  const std::size_t stride = row_len + 1;
  auto filtered = common::try_zeroed<std::uint8_t>(height * stride);
  if (!filtered) return std::unexpected(CodecError::dimensions(MSG_NO_MEMORY));

  const bool optimize = options.optimize.value_or(false);
  static constexpr std::uint8_t CANDIDATES[] = {0, 2, 1, 3, 4};
  // Scores the candidates of row y and writes it with the cheapest.
  auto filter_one = [&](std::size_t y) -> CodecResult<void> {
    const auto row = pixels.subspan(y * row_len, row_len);
    const std::uint8_t* prev = y > 0 ? pixels.data() + (y - 1) * row_len : nullptr;
    std::uint8_t chosen = 0;
    if (image.mode != ImageMode::P8) {
      std::uint64_t best = 0;
      bool first = true;
      for (std::uint8_t f : CANDIDATES) {
        if (f == 3 && !optimize) continue;
        auto score = filter_row(f, row, prev, layout->distance, nullptr, token);
        if (!score) return std::unexpected(std::move(score.error()));
        if (first || *score < best) {
          best = *score;
          chosen = f;
          first = false;
        }
      }
    }
    std::uint8_t* dst = filtered->data() + y * stride;
    dst[0] = chosen;
    if (auto ok = filter_row(chosen, row, prev, layout->distance, dst + 1, token); !ok)
      return std::unexpected(std::move(ok.error()));
    return {};
  };
  if (token) {
    // Work checks keep their order row by row.
    for (std::size_t y = 0; y < height; ++y) {
      if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = filter_one(y); !ok) return std::unexpected(std::move(ok.error()));
    }
  } else {
    // Rows depend only on the raw rows, so bands of them run on the pool;
    // without a token nothing can fail.
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 16) / stride);
    common::parallel::for_each_band(height, grain, [&](std::size_t first, std::size_t last) {
      for (std::size_t y = first; y != last; ++y) (void)filter_one(y);
    });
  }

  if (token)
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  CodecResult<Bytes> zlib;
  try {
    zlib = compression::compress_zlib_png_repeated(*filtered, stride, height,
                                                    compression_level(options), token);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::dimensions(MSG_NO_MEMORY));
  } catch (const std::length_error&) {
    return std::unexpected(CodecError::dimensions(MSG_NO_MEMORY));
  }
  if (!zlib) return std::unexpected(std::move(zlib.error()));
  if (token)
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
  filtered.reset();

  auto total = png_output_len(image, options, zlib->size());
  if (!total) return std::unexpected(std::move(total.error()));
  if (limit && limit->maximum < *total)
    return std::unexpected(CodecError::from_image_error(
        ImageError::limit_exceeded(ImageFormat::Png, limit->operation,
                                   ResourceLimit::EncodedOutputBytes, limit->maximum, *total)));
  // One reservation up front; appends then never reallocate.
  auto reserved = common::checked_add<std::uint64_t>(out.size(), *total);
  if (!reserved || *reserved > out.max_size() ||
      !common::try_reserve(out, static_cast<std::size_t>(*reserved)))
    return std::unexpected(CodecError::dimensions(MSG_NO_MEMORY));

  std::uint64_t written = 0;
  if (auto ok = emit(SIGNATURE, token, out, written); !ok) return std::unexpected(ok.error());
  std::array<std::uint8_t, 13> ihdr{};
  put_be32(ihdr.data(), image.width);
  put_be32(ihdr.data() + 4, image.height);
  ihdr[8] = layout->bit_depth;
  ihdr[9] = layout->color_type;  // compression, filter and interlace methods stay 0
  if (auto ok = write_chunk(IHDR, ihdr, token, out, written); !ok)
    return std::unexpected(ok.error());
  if (image.mode == ImageMode::P8) {
    // gAMA and sRGB must precede PLTE; readers ignore them after it.
    if (auto ok = write_ancillary_range(options, 0, COLOUR_CHUNKS, token, out, written); !ok)
      return std::unexpected(ok.error());
    // Without a palette every index shows black.
    static constexpr std::array<std::uint8_t, 768> BLACK{};
    const std::span<const std::uint8_t> rgb =
        image.palette ? std::span<const std::uint8_t>(image.palette->rgb) : BLACK;
    if (auto ok = write_chunk(PLTE, rgb, token, out, written); !ok)
      return std::unexpected(ok.error());
    if (image.palette && !image.palette->alpha.empty())
      if (auto ok = write_chunk(TRNS, image.palette->alpha, token, out, written); !ok)
        return std::unexpected(ok.error());
  }
  const std::size_t rest = image.mode == ImageMode::P8 ? COLOUR_CHUNKS : 0;
  if (auto ok = write_ancillary_range(options, rest, ANCILLARY.size(), token, out, written); !ok)
    return std::unexpected(ok.error());
  if (auto ok = write_idat_chunks(*zlib, token, out, written); !ok)
    return std::unexpected(ok.error());
  if (auto ok = write_chunk(IEND, {}, token, out, written); !ok)
    return std::unexpected(ok.error());
  return written;
}

CodecResult<Bytes> encode(const DecodedImage& image, const PngEncodeOptions& options) {
  Bytes out;
  auto n = write_encoded(image, options, nullptr, std::nullopt, out);
  if (!n) return std::unexpected(std::move(n.error()));
  return out;
}

CodecResult<Bytes> encode_with_token(const DecodedImage& image, const PngEncodeOptions& options,
                                     const WorkToken& token) {
  Bytes out;
  auto n = write_encoded(image, options, &token, std::nullopt, out);
  if (!n) return std::unexpected(std::move(n.error()));
  return out;
}

}  // namespace kestrine::codecs::png::encode
