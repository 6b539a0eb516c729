#include "kestrine/codecs/tiff/block.h"

#include <algorithm>
#include <array>
#include <memory>

#include "common/alloc.h"
#include "kestrine/codecs/compression/inflate.h"
#include "kestrine/codecs/tiff/directory.h"

namespace kestrine::codecs::tiff {

namespace {

constexpr std::uint16_t CLEAR = 256;
constexpr std::uint16_t END = 257;
constexpr std::size_t TABLE = 4096;
constexpr std::size_t CHECK_EVERY = 1024;

CodecError lzw_short() { return CodecError::malformed("TIFF LZW stream ended before the expected output"); }

// Reserves the block's output. A tile's declared size may be far above what
// its stream can produce, so beyond a cap the vector grows with the output.
CodecResult<Bytes> output_for(std::size_t expected) {
  constexpr std::size_t RESERVE_CAP = std::size_t{1} << 26;
  Bytes out;
  if (!common::try_reserve(out, std::min(expected, RESERVE_CAP)))
    return std::unexpected(CodecError::dimensions("TIFF block does not fit in memory"));
  return out;
}

struct LzwTables {
  std::array<std::uint16_t, TABLE> prefix{};
  std::array<std::uint8_t, TABLE> suffix{};
  std::array<std::uint8_t, TABLE> scratch{};
  LzwTables() {
    for (std::size_t c = 0; c < 256; ++c) suffix[c] = static_cast<std::uint8_t>(c);
  }
};

// Appends the string of `code`, cut at `expected`; returns its first byte.
// Prefix links always point to smaller codes, so the walk ends.
CodecResult<std::uint8_t> append_lzw(std::uint16_t code, LzwTables& t, Bytes& out,
                                     std::size_t expected, const WorkToken* token) {
  std::size_t pos = TABLE;
  std::uint16_t c = code;
  while (c >= 256) {
    t.scratch[--pos] = t.suffix[c];
    c = t.prefix[c];
  }
  t.scratch[--pos] = static_cast<std::uint8_t>(c);
  const std::size_t n = std::min(TABLE - pos, expected - out.size());
  for (std::size_t i = 0; i < n; i += CHECK_EVERY) {
    const std::size_t k = std::min(CHECK_EVERY, n - i);
    out.insert(out.end(), t.scratch.begin() + pos + i, t.scratch.begin() + pos + i + k);
    if (token && k == CHECK_EVERY)
      if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
  }
  return static_cast<std::uint8_t>(c);
}

CodecResult<Bytes> decode_lzw(std::span<const std::uint8_t> in, std::size_t expected,
                              const WorkToken* token) {
  if (in.size() < 2) return std::unexpected(lzw_short());
  auto out = output_for(expected);
  if (!out) return out;
  auto tables = std::make_unique<LzwTables>();
  LzwTables& t = *tables;
  const std::uint64_t total_bits = std::uint64_t{in.size()} * 8;
  std::uint64_t bit = 0;
  unsigned width = 9;
  std::uint32_t next = 258;
  int previous = -1;
  while (out->size() < expected) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    if (total_bits - bit < width) return std::unexpected(lzw_short());
    // Codes are at most 12 bits, so three bytes always hold one.
    std::uint32_t window = 0;
    const std::size_t byte = bit / 8;
    for (std::size_t k = 0; k < 3; ++k)
      window = (window << 8) | (byte + k < in.size() ? in[byte + k] : 0);
    const auto code = static_cast<std::uint16_t>((window >> (24 - width - bit % 8)) & ((1u << width) - 1));
    bit += width;
    if (code == CLEAR) {
      width = 9;
      next = 258;
      previous = -1;
      continue;
    }
    if (code == END) return std::unexpected(CodecError::malformed("TIFF LZW end code preceded the expected output"));
    if (previous < 0) {
      if (code > 255) return std::unexpected(CodecError::malformed("TIFF LZW stream starts with an invalid code"));
      out->push_back(static_cast<std::uint8_t>(code));
      previous = code;
      continue;
    }
    std::uint8_t first;
    if (code < next) {
      auto f = append_lzw(code, t, *out, expected, token);
      if (!f) return std::unexpected(std::move(f.error()));
      first = *f;
    } else if (code == next) {
      auto f = append_lzw(static_cast<std::uint16_t>(previous), t, *out, expected, token);
      if (!f) return std::unexpected(std::move(f.error()));
      first = *f;
      if (out->size() < expected) out->push_back(first);
    } else {
      return std::unexpected(CodecError::malformed("TIFF LZW code exceeds the current dictionary"));
    }
    if (next <= 4095) {
      t.prefix[next] = static_cast<std::uint16_t>(previous);
      t.suffix[next] = first;
      ++next;
      if (width <= 11 && next == (1u << width) - 1) ++width;
    }
    previous = code;
  }
  return out;
}

CodecResult<Bytes> decode_packbits(std::span<const std::uint8_t> in, std::size_t expected,
                                   const WorkToken* token) {
  auto out = output_for(expected);
  if (!out) return out;
  std::size_t i = 0;
  while (out->size() < expected && i < in.size()) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    const std::uint8_t h = in[i];
    const std::size_t room = expected - out->size();
    if (h < 128) {
      const std::size_t len = std::size_t{h} + 1;
      if (in.size() - i - 1 < len)
        return std::unexpected(CodecError::malformed("TIFF PackBits literal packet is truncated"));
      const auto* src = in.data() + i + 1;
      out->insert(out->end(), src, src + std::min(len, room));
      i += 1 + len;
    } else if (h == 128) {
      i += 1;
    } else {
      if (i + 1 >= in.size())
        return std::unexpected(CodecError::malformed("TIFF PackBits repeat packet is truncated"));
      out->insert(out->end(), std::min<std::size_t>(257 - h, room), in[i + 1]);
      i += 2;
    }
  }
  if (out->size() != expected)
    return std::unexpected(CodecError::malformed("TIFF PackBits stream ended before the expected output"));
  return out;
}

template <class T, class Load, class Store>
void undo_row(std::uint8_t* row, std::size_t count, std::size_t stride, Load load, Store store) {
  for (std::size_t k = stride; k < count; ++k) {
    const T v = static_cast<T>(load(row + sizeof(T) * k) + load(row + sizeof(T) * (k - stride)));
    store(row + sizeof(T) * k, v);
  }
}

}  // namespace

CodecResult<Bytes> decode_block(std::uint64_t compression, std::span<const std::uint8_t> block,
                                std::size_t expected, const WorkToken* token) {
  switch (compression) {
    case 5: return decode_lzw(block, expected, token);
    case 8:
    case 32946: {
      auto r = compression::decompress_zlib_with_limit_and_token(block, expected, token);
      if (!r) return std::unexpected(std::move(r.error()).context("decode TIFF Deflate stream"));
      return std::move(r->bytes);
    }
    case 32773: return decode_packbits(block, expected, token);
    default: return std::unexpected(CodecError::malformed("TIFF compression method is unsupported"));
  }
}

CodecResult<void> reverse_horizontal_predictor(std::span<std::uint8_t> buffer, std::size_t row_len,
                                               std::size_t samples, std::uint32_t bits,
                                               bool big_endian, const WorkToken* token) {
  const std::size_t size = bits / 8;
  if (row_len == 0 || samples == 0 || size == 0) return {};
  const std::size_t count = row_len / size;
  const std::size_t rows = buffer.size() / row_len;
  for (std::size_t r = 0; r < rows; ++r) {
    if (auto ok = check_cancelled(token); !ok) return std::unexpected(ok.error());
    std::uint8_t* row = buffer.data() + r * row_len;
    if (bits == 8) {
      undo_row<std::uint8_t>(row, count, samples, [](const std::uint8_t* p) { return *p; },
                             [](std::uint8_t* p, std::uint8_t v) { *p = v; });
    } else if (bits == 16) {
      undo_row<std::uint16_t>(
          row, count, samples, [&](const std::uint8_t* p) { return read_u16(p, big_endian); },
          [&](std::uint8_t* p, std::uint16_t v) {
            p[big_endian ? 0 : 1] = static_cast<std::uint8_t>(v >> 8);
            p[big_endian ? 1 : 0] = static_cast<std::uint8_t>(v);
          });
    } else if (bits == 32) {
      undo_row<std::uint32_t>(
          row, count, samples, [&](const std::uint8_t* p) { return read_u32(p, big_endian); },
          [&](std::uint8_t* p, std::uint32_t v) {
            for (int k = 0; k < 4; ++k)
              p[big_endian ? 3 - k : k] = static_cast<std::uint8_t>(v >> (8 * k));
          });
    }
  }
  return {};
}

}  // namespace kestrine::codecs::tiff
