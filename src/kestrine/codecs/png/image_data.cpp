#include <array>
#include <cstdlib>

#include "common/alloc.h"
#include "common/checked.h"
#include "kestrine/codecs/compression/inflate.h"
#include "kestrine/codecs/png/decode.h"

namespace kestrine::codecs::png {

namespace {

struct Pass {
  std::uint32_t x0, y0, dx, dy;
};
constexpr std::array<Pass, 7> ADAM7 = {{{0, 0, 8, 8},
                                        {4, 0, 8, 8},
                                        {0, 4, 4, 8},
                                        {2, 0, 4, 4},
                                        {0, 2, 2, 4},
                                        {1, 0, 2, 2},
                                        {0, 1, 1, 2}}};
constexpr Pass WHOLE = {0, 0, 1, 1};

std::uint32_t pass_extent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
  if (start >= size) return 0;
  return static_cast<std::uint32_t>((std::uint64_t{size} - start + step - 1) / step);
}

// Filtered row bytes for w pixels; w x bits fits in 64 bits for any 32-bit w.
std::uint64_t row_bytes(std::uint32_t w, std::uint8_t channels, std::uint8_t depth) {
  return (std::uint64_t{w} * channels * depth + 7) / 8;
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

inline std::uint32_t sample_at(const std::uint8_t* row, std::uint64_t s, std::uint8_t depth) {
  switch (depth) {
    case 8: return row[s];
    case 16: return (std::uint32_t{row[2 * s]} << 8) | row[2 * s + 1];
    default: {
      const std::uint64_t bit = s * depth;
      const unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
      return (row[bit / 8] >> shift) & ((1u << depth) - 1);
    }
  }
}

// Writes one unfiltered row of a pass into the output image.
void unpack_row(const std::uint8_t* row, std::uint32_t pass_w, std::uint32_t y, const Pass& pass,
                const ImageDataParams& p, std::uint8_t* out, std::size_t out_row_bytes) {
  const std::uint8_t ch = p.channels;
  const std::uint8_t depth = p.bit_depth;
  std::uint8_t* dst_row = out + std::size_t{y} * out_row_bytes;
  if (p.mode == ImageMode::L1) {
    for (std::uint32_t i = 0; i < pass_w; ++i) {
      const std::uint32_t x = pass.x0 + i * pass.dx;
      if (sample_at(row, i, 1) != 0) dst_row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
    return;
  }
  if (p.color_type == 0 && depth == 16) {
    for (std::uint32_t i = 0; i < pass_w; ++i) {
      const std::size_t x = pass.x0 + std::size_t{i} * pass.dx;
      dst_row[2 * x] = row[2 * i + 1];
      dst_row[2 * x + 1] = row[2 * i];
    }
    return;
  }
  if (p.color_type == 4 && depth == 16) {
    for (std::uint32_t i = 0; i < pass_w; ++i) {
      const std::size_t x = pass.x0 + std::size_t{i} * pass.dx;
      const std::uint8_t g = row[4 * std::size_t{i}];
      const std::uint8_t a = row[4 * std::size_t{i} + 2];
      std::uint8_t* d = dst_row + 4 * x;
      d[0] = g;
      d[1] = g;
      d[2] = g;
      d[3] = a;
    }
    return;
  }
  if (depth == 16) {  // RGB and RGBA keep the high byte
    for (std::uint32_t i = 0; i < pass_w; ++i) {
      const std::size_t x = pass.x0 + std::size_t{i} * pass.dx;
      for (std::uint8_t j = 0; j < ch; ++j) dst_row[x * ch + j] = row[2 * (std::size_t{i} * ch + j)];
    }
    return;
  }
  if (depth == 8) {
    for (std::uint32_t i = 0; i < pass_w; ++i) {
      const std::size_t x = pass.x0 + std::size_t{i} * pass.dx;
      for (std::uint8_t j = 0; j < ch; ++j) dst_row[x * ch + j] = row[std::size_t{i} * ch + j];
    }
    return;
  }
  // Depths 1, 2, 4 of one channel: indices stay raw, grey levels are scaled.
  const bool scale = p.color_type == 0;
  const std::uint32_t max = (1u << depth) - 1;
  for (std::uint32_t i = 0; i < pass_w; ++i) {
    const std::size_t x = pass.x0 + std::size_t{i} * pass.dx;
    const std::uint32_t v = sample_at(row, i, depth);
    dst_row[x] = static_cast<std::uint8_t>(scale ? v * 255 / max : v);
  }
}

}  // namespace

CodecResult<void> unfilter_rows(std::span<std::uint8_t> data, std::size_t& cursor, std::uint32_t w,
                                std::uint32_t h, std::uint8_t channels, std::uint8_t depth,
                                const WorkToken* token) {
  const std::uint64_t r = row_bytes(w, channels, depth);
  const std::size_t d = std::max<std::size_t>(1, (std::size_t{channels} * depth + 7) / 8);
  std::size_t pos = cursor;
  const std::uint8_t* prev = nullptr;
  for (std::uint32_t y = 0; y < h; ++y) {
    if (auto ok = check_cancelled(token); !ok) return ok;
    if (pos >= data.size())
      return std::unexpected(CodecError::malformed("PNG scanline is missing its filter byte"));
    const std::uint8_t filter = data[pos];
    if (data.size() - pos - 1 < r)
      return std::unexpected(CodecError::malformed("PNG scanline is truncated"));
    std::uint8_t* row = data.data() + pos + 1;
    const std::size_t n = static_cast<std::size_t>(r);
    switch (filter) {
      case 0: break;
      case 1:
        for (std::size_t i = d; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - d]);
        break;
      case 2:
        if (prev)
          for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < n; ++i) {
          const unsigned a = i >= d ? row[i - d] : 0;
          const unsigned b = prev ? prev[i] : 0;
          row[i] = static_cast<std::uint8_t>(row[i] + ((a + b) >> 1));
        }
        break;
      case 4:
        for (std::size_t i = 0; i < n; ++i) {
          const int a = i >= d ? row[i - d] : 0;
          const int b = prev ? prev[i] : 0;
          const int c = (prev && i >= d) ? prev[i - d] : 0;
          row[i] = static_cast<std::uint8_t>(row[i] + paeth(a, b, c));
        }
        break;
      default: return std::unexpected(CodecError::malformed("PNG scanline uses an invalid filter"));
    }
    prev = row;
    pos += 1 + n;
  }
  cursor = pos;
  return {};
}

CodecResult<ImageDataResult> decode_image_data_with_status(
    const ImageDataParams& p, std::span<const std::uint8_t> data,
    std::optional<std::span<const std::uint8_t>> plte,
    std::optional<std::span<const std::uint8_t>> trns, const WorkToken* token) {
  // Exact inflated size the header implies.
  const bool interlaced = p.interlace == 1;
  std::uint64_t expected = 0;
  auto add_pass = [&](std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) return;
    expected += std::uint64_t{h} * (1 + row_bytes(w, p.channels, p.bit_depth));
  };
  if (interlaced) {
    for (const Pass& pass : ADAM7)
      add_pass(pass_extent(p.width, pass.x0, pass.dx), pass_extent(p.height, pass.y0, pass.dy));
  } else {
    add_pass(p.width, p.height);
  }

  auto inflated =
      compression::decompress_zlib_with_limit_and_token(data, static_cast<std::size_t>(expected), token);
  if (!inflated) return std::unexpected(std::move(inflated.error()).context("decode PNG zlib stream"));
  Bytes& raw = inflated->bytes;
  if (raw.size() != expected)
    return std::unexpected(
        CodecError::malformed("PNG image data has an unexpected decompressed length"));

  // The output, allocated only once the data has proved to fill the image.
  const std::size_t out_row =
      p.mode == ImageMode::L1 ? (std::size_t{p.width} + 7) / 8
                              : std::size_t{p.width} * bytes_per_pixel(p.mode);
  auto pixels = common::try_zeroed<std::uint8_t>(out_row * p.height);
  if (!pixels) return std::unexpected(CodecError::dimensions("PNG image does not fit in memory"));

  std::size_t cursor = 0;
  auto run_pass = [&](const Pass& pass, std::uint32_t w, std::uint32_t h) -> CodecResult<void> {
    const std::size_t start = cursor;
    if (auto ok = unfilter_rows(raw, cursor, w, h, p.channels, p.bit_depth, token); !ok) return ok;
    const std::size_t stride = 1 + static_cast<std::size_t>(row_bytes(w, p.channels, p.bit_depth));
    for (std::uint32_t r = 0; r < h; ++r) {
      if (auto ok = check_cancelled(token); !ok) return ok;
      unpack_row(raw.data() + start + r * stride + 1, w, pass.y0 + r * pass.dy, pass, p,
                 pixels->data(), out_row);
    }
    return {};
  };
  if (interlaced) {
    for (const Pass& pass : ADAM7) {
      const std::uint32_t w = pass_extent(p.width, pass.x0, pass.dx);
      const std::uint32_t h = pass_extent(p.height, pass.y0, pass.dy);
      if (w == 0 || h == 0) continue;
      if (auto ok = run_pass(pass, w, h); !ok) return std::unexpected(ok.error());
    }
  } else {
    if (auto ok = run_pass(WHOLE, p.width, p.height); !ok) return std::unexpected(ok.error());
  }

  ImageDataResult result;
  result.limit_reached = inflated->limit_reached;
  DecodedImage& img = result.image;
  img.pixels = std::move(*pixels);
  img.width = p.width;
  img.height = p.height;
  img.mode = p.mode;
  img.color_type = p.color;
  const bool has_trns = trns && !trns->empty();
  if (p.color_type == 4 || p.color_type == 6 || (p.color_type == 3 && has_trns))
    img.source.alpha_mode = AlphaMode::Straight;

  if (p.color_type == 3 && plte && plte->size() >= 3) {
    const std::size_t entries = plte->size() / 3;
    if (entries > 256) return std::unexpected(CodecError::malformed("PNG palette is invalid"));
    ImagePalette pal;
    pal.rgb.assign(plte->begin(), plte->begin() + static_cast<std::ptrdiff_t>(entries * 3));
    if (trns) {
      const std::size_t alpha = std::min(entries, trns->size());
      pal.alpha.assign(trns->begin(), trns->begin() + static_cast<std::ptrdiff_t>(alpha));
    }
    img.palette = std::move(pal);
  }
  return result;
}

}  // namespace kestrine::codecs::png
