// What the match finders share: the input seen as a zero-padded window,
// the 4-byte hash, the quick candidate check and match measuring.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "kestrine/codecs/compression/bit_writer.h"
#include "kestrine/codecs/compression/emit.h"

namespace kestrine::codecs::compression {

inline constexpr std::size_t MAX_MATCH = 258;
inline constexpr std::size_t MIN_LOOKAHEAD = 262;
inline constexpr std::size_t MAX_DIST = 32506;
inline constexpr std::size_t WMASK = 32767;

// The input; reads at or past its end give zero, as if 258 zero bytes
// followed it.
struct Input {
  const std::uint8_t* d;
  std::size_t len;

  std::uint8_t at(std::size_t i) const { return i < len ? d[i] : 0; }
  std::uint32_t load32(std::size_t p) const {
    if (p + 4 <= len) {
      std::uint32_t v;
      std::memcpy(&v, d + p, 4);
      return v;
    }
    return std::uint32_t{at(p)} | std::uint32_t{at(p + 1)} << 8 | std::uint32_t{at(p + 2)} << 16 |
           std::uint32_t{at(p + 3)} << 24;
  }
  std::uint32_t hash4(std::size_t p) const { return (load32(p) * 0x9E3779B1u) >> 16; }

  // The w bytes at a and at b agree (w = 2, 4 or 8, both ranges inside).
  bool same(std::size_t a, std::size_t b, unsigned w) const {
    switch (w) {
      case 2: {
        std::uint16_t x, y;
        std::memcpy(&x, d + a, 2);
        std::memcpy(&y, d + b, 2);
        return x == y;
      }
      case 4: {
        std::uint32_t x, y;
        std::memcpy(&x, d + a, 4);
        std::memcpy(&y, d + b, 4);
        return x == y;
      }
      default: {
        std::uint64_t x, y;
        std::memcpy(&x, d + a, 8);
        std::memcpy(&y, d + b, 8);
        return x == y;
      }
    }
  }

  // A candidate c for p can beat best only if its first w bytes and the w
  // bytes ending at offset best agree.
  bool can_improve(std::size_t c, std::size_t p, std::size_t best) const {
    unsigned w = best < 4 ? 2 : best < 8 ? 4 : 8;
    std::size_t o = best + 1 - w;
    if (p + best < len) return same(c, p, w) && same(c + o, p + o, w);
    for (unsigned i = 0; i < w; ++i)
      if (at(c + i) != at(p + i)) return false;
    for (unsigned i = 0; i < w; ++i)
      if (at(c + o + i) != at(p + o + i)) return false;
    return true;
  }

  // Equal bytes at c + i and p + i for i below limit (c < p).
  std::size_t measure(std::size_t c, std::size_t p, std::size_t limit) const {
    std::size_t i = 0;
    if (p + limit <= len) {
      while (i + 8 <= limit) {
        std::uint64_t x, y;
        std::memcpy(&x, d + c + i, 8);
        std::memcpy(&y, d + p + i, 8);
        if (x != y) return i + (std::countr_zero(x ^ y) >> 3);
        i += 8;
      }
      while (i < limit && d[c + i] == d[p + i]) ++i;
      return i;
    }
    while (i < limit && at(c + i) == at(p + i)) ++i;
    return i;
  }
};

#define KESTRINE_CHECK(ck) \
  do {                     \
    if (!(ck)()) return false; \
  } while (0)

// Feeds a matcher its input step by step: `boundary()` runs between steps
// (false stops the run), and the last call finishes the stream.
template <class Matcher, class Boundary>
bool run_steps(Matcher& m, std::size_t step_len, std::size_t step_count, Checkpoint& ck,
               Boundary boundary) {
  std::size_t end = 0;
  for (std::size_t k = 0; k < step_count; ++k) {
    KESTRINE_CHECK(ck);
    if (end != 0 && !boundary()) return false;
    end += step_len;
    if (!m.process(end, false)) return false;
    KESTRINE_CHECK(ck);
  }
  if (!m.process(end, true)) return false;
  return ck();
}

// The matchers of levels 2 to 9. Each feeds the sink step by step as the
// level table describes and returns false only when a work check fails.
struct Level3Params {
  std::size_t chain_limit, stop_length, insert_limit;
  bool fast_insertion;
};
bool tokenize_early_matcher_with(Input in, std::size_t step_len, std::size_t step_count,
                                 const Level3Params& params, BlockSink& sink, Checkpoint& ck);

bool tokenize_level6_matcher_with(Input in, std::size_t step_len, std::size_t step_count,
                                  std::size_t chain_limit, std::size_t stop_length, BlockSink& sink,
                                  Checkpoint& ck);

struct SlowParams {
  std::size_t lazy_limit, chain_cut_length, stop_length, chain_limit;
};
bool tokenize_slow_matcher_with(Input in, std::size_t step_len, std::size_t step_count,
                                const SlowParams& params, BlockSink& sink, Checkpoint& ck);
bool tokenize_level9_matcher_with(Input in, std::size_t step_len, std::size_t step_count, BlockSink& sink,
                                  Checkpoint& ck);

}  // namespace kestrine::codecs::compression
