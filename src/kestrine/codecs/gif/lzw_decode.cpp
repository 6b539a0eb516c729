#include <array>
#include <cstring>

#include "common/alloc.h"
#include "kestrine/codecs/gif/decode.h"

namespace kestrine::codecs::gif {

namespace {

constexpr std::size_t MAX_CODES = 4096;
constexpr std::size_t CHECK_SPACING = 1024;

CodecError bad(const char* message) { return CodecError::malformed(message); }

// Code tables; each string is its prefix's string plus one byte, so strings
// are written back to front straight into the output.
struct Tables {
  std::array<std::uint16_t, MAX_CODES> prefix{};
  std::array<std::uint16_t, MAX_CODES> length{};
  std::array<std::uint8_t, MAX_CODES> suffix{};
  std::array<std::uint8_t, MAX_CODES> first{};
};

// Writes as much of the string of `code` as fits below `limit` at `pos`;
// returns the bytes written and the number of chain entries walked.
std::pair<std::size_t, std::size_t> append_code(const Tables& t, std::uint32_t code,
                                                std::uint8_t* out, std::size_t pos,
                                                std::size_t limit) {
  const std::size_t len = t.length[code];
  const std::size_t n = std::min(len, limit - pos);
  std::uint32_t c = code;
  // A string cut at the frame end keeps its head: drop the tail first.
  for (std::size_t k = n; k < len; ++k) c = t.prefix[c];
  for (std::size_t k = n; k > 0; --k) {
    out[pos + k - 1] = t.suffix[c];
    c = t.prefix[c];
  }
  return {n, len - 1};
}

// The checks a long string costs: one per 1,024 entries walked and per
// 1,024 bytes copied.
CodecResult<void> expansion_checks(const WorkToken* token, std::size_t copied,
                                   std::size_t walked) {
  for (std::size_t k = copied / CHECK_SPACING + walked / CHECK_SPACING; k > 0; --k)
    if (auto ok = check_cancelled(token); !ok) return ok;
  return {};
}

}  // namespace

// GCC 12 takes the engaged `prev` for a maybe-uninitialised value although
// every read follows the check that it holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
CodecResult<std::vector<std::uint8_t>> decode_lzw(std::span<const std::uint8_t> data,
                                                  std::uint8_t min_code_size, std::size_t expected,
                                                  const WorkToken* token) {
  if (static_cast<std::uint8_t>(min_code_size - 2) >= 7)
    return std::unexpected(bad("invalid GIF LZW minimum code size"));
  if (token && token->cells->cancelled) return std::unexpected(CodecError::cancelled());
  auto buffer = common::try_zeroed<std::uint8_t>(expected);
  if (!buffer) return std::unexpected(CodecError::dimensions("GIF frame does not fit in memory"));
  std::vector<std::uint8_t>& out = *buffer;
  if (expected == 0) return out;

  auto tables = std::make_unique<Tables>();
  Tables& t = *tables;
  const std::uint32_t clear = 1u << min_code_size;
  const std::uint32_t end = clear + 1;
  for (std::uint32_t i = 0; i < clear; ++i) {
    t.suffix[i] = static_cast<std::uint8_t>(i);
    t.first[i] = static_cast<std::uint8_t>(i);
    t.length[i] = 1;
  }
  std::uint32_t next = clear + 2;
  std::uint32_t width = min_code_size + 1u;
  std::optional<std::uint32_t> prev;

  const std::uint8_t* in = data.data();
  const std::size_t in_len = data.size();
  const std::uint64_t total_bits = std::uint64_t{in_len} * 8;
  std::uint64_t bit = 0;
  std::size_t pos = 0;
  std::uint8_t* o = out.data();

  while (true) {
    if (token)
      if (auto ok = check_cancelled(token); !ok) return std::unexpected(std::move(ok.error()));
    if (bit + width > total_bits) return std::unexpected(bad("truncated GIF LZW bitstream"));
    const std::size_t byte = static_cast<std::size_t>(bit >> 3);
    std::uint32_t v = in[byte];
    if (byte + 1 < in_len) v |= std::uint32_t{in[byte + 1]} << 8;
    if (byte + 2 < in_len) v |= std::uint32_t{in[byte + 2]} << 16;
    const std::uint32_t code = (v >> (bit & 7)) & ((1u << width) - 1);
    bit += width;

    if (code == clear) {
      width = min_code_size + 1u;
      next = clear + 2;
      prev.reset();
      continue;
    }
    if (code == end) return std::unexpected(bad("GIF LZW stream ended before filling the frame"));
    if (!prev) {
      if (code >= clear) return std::unexpected(bad("invalid first GIF LZW code"));
      o[pos++] = static_cast<std::uint8_t>(code);
      prev = code;
      if (pos == expected) return out;
      continue;
    }
    std::uint8_t f;
    if (code < next) {
      f = t.first[code];
      const auto [copied, walked] = append_code(t, code, o, pos, expected);
      pos += copied;
      if (token)
        if (auto ok = expansion_checks(token, copied, walked); !ok)
          return std::unexpected(std::move(ok.error()));
    } else if (code == next) {
      f = t.first[*prev];
      const auto [copied, walked] = append_code(t, *prev, o, pos, expected);
      pos += copied;
      if (pos < expected) o[pos++] = f;
      if (token)
        if (auto ok = expansion_checks(token, copied, walked); !ok)
          return std::unexpected(std::move(ok.error()));
    } else {
      return std::unexpected(bad("GIF LZW code references a future dictionary entry"));
    }
    if (pos == expected) return out;
    if (next < MAX_CODES) {
      t.prefix[next] = static_cast<std::uint16_t>(*prev);
      t.suffix[next] = f;
      t.first[next] = t.first[*prev];
      t.length[next] = static_cast<std::uint16_t>(t.length[*prev] + 1);
      ++next;
      if (width <= 11 && next == (1u << width)) ++width;
    }
    prev = code;
  }
}
#pragma GCC diagnostic pop

CodecResult<std::vector<std::uint8_t>> deinterlace(std::span<const std::uint8_t> pixels,
                                                   std::uint32_t width, std::uint32_t height) {
  auto out = common::try_zeroed<std::uint8_t>(pixels.size());
  if (!out) return std::unexpected(CodecError::dimensions("GIF frame does not fit in memory"));
  const std::size_t w = width;
  std::size_t row = 0;
  for_each_interlaced_row(height, [&](std::uint32_t y) {
    if ((row + 1) * w <= pixels.size() && (std::size_t{y} + 1) * w <= out->size())
      std::memcpy(out->data() + std::size_t{y} * w, pixels.data() + row * w, w);
    ++row;
  });
  return std::move(*out);
}

}  // namespace kestrine::codecs::gif
