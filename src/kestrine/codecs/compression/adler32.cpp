#include "kestrine/codecs/compression/adler32.h"

#include <algorithm>

namespace kestrine::codecs::compression {

namespace {
constexpr std::uint32_t MOD = 65521;
// The longest run after which the unreduced sums still fit in 32 bits.
constexpr std::size_t CHUNK = 5552;

// Adds one chunk of at most CHUNK bytes and reduces once.
inline void add_chunk(std::uint32_t& a, std::uint32_t& b, const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a += p[i]; b += a;
    a += p[i + 1]; b += a;
    a += p[i + 2]; b += a;
    a += p[i + 3]; b += a;
    a += p[i + 4]; b += a;
    a += p[i + 5]; b += a;
    a += p[i + 6]; b += a;
    a += p[i + 7]; b += a;
  }
  for (; i < n; ++i) {
    a += p[i];
    b += a;
  }
  a %= MOD;
  b %= MOD;
}

CodecResult<std::uint32_t> checked_sum(std::span<const std::uint8_t> bytes, const WorkToken* token) {
  std::uint32_t a = 1, b = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (auto r = check_cancelled(token); !r) return std::unexpected(std::move(r.error()));
    std::size_t n = std::min(CHUNK, bytes.size() - at);
    add_chunk(a, b, bytes.data() + at, n);
    at += n;
  }
  if (auto r = check_cancelled(token); !r) return std::unexpected(std::move(r.error()));
  return (b << 16) | a;
}
}  // namespace

std::uint32_t adler32(std::span<const std::uint8_t> bytes) { return adler32_update(1, bytes); }

std::uint32_t adler32_update(std::uint32_t adler, std::span<const std::uint8_t> bytes) {
  std::uint32_t a = adler & 0xFFFF, b = adler >> 16;
  for (std::size_t at = 0; at < bytes.size(); at += CHUNK)
    add_chunk(a, b, bytes.data() + at, std::min(CHUNK, bytes.size() - at));
  return (b << 16) | a;
}

CodecResult<std::uint32_t> adler32_with_optional_token(std::span<const std::uint8_t> bytes,
                                                       const WorkToken* token) {
  if (token == nullptr) return adler32(bytes);
  return checked_sum(bytes, token);
}

CodecResult<std::uint32_t> adler32_with_token(std::span<const std::uint8_t> bytes,
                                              const WorkToken& token) {
  return checked_sum(bytes, &token);
}

CodecResult<std::uint32_t> adler32_with(std::span<const std::uint8_t> bytes,
                                        const WorkToken& token) {
  return checked_sum(bytes, &token);
}

}  // namespace kestrine::codecs::compression
