#include "kestrine/codecs/compression/adler32.h"

#include <algorithm>

#include <hwy/highway.h>

namespace kestrine::codecs::compression {

namespace {
constexpr std::uint32_t MOD = 65521;
// The longest run after which the unreduced sums still fit in 32 bits.
constexpr std::size_t CHUNK = 5552;

namespace hn = hwy::HWY_NAMESPACE;

// Whole 16-byte blocks: the byte sums give a; b takes each byte weighted by
// its distance from the end (16..1 inside a block, plus 16 for every later
// block through the running sum of earlier blocks).
void add_blocks(std::uint64_t& a, std::uint64_t& b, const std::uint8_t* p, std::size_t blocks) {
  const hn::Full128<std::uint8_t> d8;
  const hn::Full64<std::uint8_t> d8h;
  const hn::Full128<std::int16_t> d16;
  const hn::Full128<std::int32_t> d32;
  const hn::Full128<std::uint64_t> d64;
  alignas(16) static constexpr std::int16_t WEIGHT_LO[8] = {16, 15, 14, 13, 12, 11, 10, 9};
  alignas(16) static constexpr std::int16_t WEIGHT_HI[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  const auto w_lo = hn::Load(d16, WEIGHT_LO);
  const auto w_hi = hn::Load(d16, WEIGHT_HI);
  auto sums = hn::Zero(d64);     // byte sums so far
  auto earlier = hn::Zero(d64);  // sums as they stood before each block
  auto weighted = hn::Zero(d32);
  for (std::size_t i = 0; i < blocks; ++i) {
    const auto x = hn::LoadU(d8, p + 16 * i);
    earlier = hn::Add(earlier, sums);
    sums = hn::Add(sums, hn::SumsOf8(x));
    auto unused = hn::Zero(d32);
    weighted = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::LowerHalf(d8h, x)), w_lo,
                                             weighted, unused);
    weighted = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::UpperHalf(d8h, x)), w_hi,
                                             weighted, unused);
  }
  alignas(16) std::int32_t lanes[4];
  hn::Store(weighted, d32, lanes);
  const std::uint64_t w = std::uint64_t(lanes[0]) + std::uint64_t(lanes[1]) + std::uint64_t(lanes[2]) +
                          std::uint64_t(lanes[3]);
  b += 16 * blocks * a + 16 * hn::GetLane(hn::SumOfLanes(d64, earlier)) + w;
  a += hn::GetLane(hn::SumOfLanes(d64, sums));
}

// Adds one chunk of at most CHUNK bytes and reduces once.
inline void add_chunk(std::uint32_t& a32, std::uint32_t& b32, const std::uint8_t* p, std::size_t n) {
  std::uint64_t a = a32, b = b32;
  const std::size_t blocks = n / 16;
  add_blocks(a, b, p, blocks);
  for (std::size_t i = blocks * 16; i < n; ++i) {
    a += p[i];
    b += a;
  }
  a32 = static_cast<std::uint32_t>(a % MOD);
  b32 = static_cast<std::uint32_t>(b % MOD);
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
