// RLE8 and RLE4 streams. The canvas is written in stored row order; runs and
// deltas that reach past it only advance the count, so every write stays
// inside the width x height buffer.
#include <algorithm>

#include "common/alloc.h"
#include "kestrine/codecs/bmp/decode.h"

namespace kestrine::codecs::bmp {

namespace {

struct Canvas {
  Bytes& px;
  std::uint64_t out = 0;
  void put(std::uint8_t v) {
    if (out < px.size()) px[out] = v;
    ++out;
  }
};

CodecError truncated(const char* message, std::uint64_t needed) {
  return CodecError::need_more_data(message, needed);
}

}  // namespace

CodecResult<Bytes> decode_rle(Span in, std::uint32_t w, std::uint32_t ht, bool four_bit,
                              std::uint64_t base, const WorkToken* token) {
  if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  const std::uint64_t total = std::uint64_t{w} * ht;
  auto buffer = common::try_zeroed(total);
  if (!buffer) return std::unexpected(CodecError::dimensions("BMP image does not fit in memory"));
  Canvas canvas{*buffer};
  const std::size_t len = in.size();
  std::uint64_t x = 0;
  std::size_t pos = 0;
  while (canvas.out < total) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    if (pos >= len) return std::unexpected(truncated("truncated BMP RLE command count", base + pos + 1));
    if (pos + 1 >= len)
      return std::unexpected(truncated("truncated BMP RLE command value", base + pos + 2));
    const std::size_t start = pos;
    const std::uint8_t a = in[pos], b = in[pos + 1];
    pos += 2;
    if (a != 0) {
      const std::uint64_t k = x >= w ? 0 : std::min<std::uint64_t>(a, w - x);
      for (std::uint64_t i = 0; i < k; ++i)
        canvas.put(four_bit ? (i % 2 == 0 ? b >> 4 : b & 0x0F) : b);
      x += k;
    } else if (b == 0) {
      // Zero bytes are palette index 0, which the buffer already holds.
      if (canvas.out % w != 0) canvas.out += w - canvas.out % w;
      x = 0;
    } else if (b == 1) {
      return std::unexpected(CodecError::malformed("BMP RLE stream ended before filling the canvas"));
    } else if (b == 2) {
      if (start + 2 >= len)
        return std::unexpected(truncated("truncated BMP RLE delta x", base + start + 3));
      if (start + 3 >= len)
        return std::unexpected(truncated("truncated BMP RLE delta y", base + start + 4));
      canvas.out += std::uint64_t{in[start + 3]} * w + in[start + 2];
      pos = start + 4;
      x = canvas.out % w;
    } else {
      const std::size_t size = four_bit ? (std::size_t{b} + 1) / 2 : b;
      const std::size_t end = pos + size;
      if (end > len) return std::unexpected(truncated("truncated BMP RLE literal run", base + end));
      // Literal runs are not clipped at the row end: they continue into the next row.
      for (std::size_t i = 0; i < b; ++i)
        canvas.put(four_bit ? (i % 2 == 0 ? in[pos + i / 2] >> 4 : in[pos + i / 2] & 0x0F)
                            : in[pos + i]);
      x += b;
      pos = end + ((base + end) % 2);
    }
  }
  return std::move(*buffer);
}

void orient_index_rows(Bytes& indices, std::uint32_t width, bool top_down) {
  if (top_down || width == 0) return;
  const std::size_t rows = indices.size() / width;
  for (std::size_t top = 0, bottom = rows; top + 1 < bottom; ++top, --bottom)
    std::swap_ranges(indices.begin() + top * width, indices.begin() + (top + 1) * width,
                     indices.begin() + (bottom - 1) * width);
}

}  // namespace kestrine::codecs::bmp
