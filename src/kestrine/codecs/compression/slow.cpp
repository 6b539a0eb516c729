// Levels 7 to 9: deferred matching, where a match is emitted only when the
// search at the next position finds nothing longer.
#include <algorithm>
#include <limits>
#include <vector>

#include "kestrine/codecs/compression/matchers.h"

namespace kestrine::codecs::compression {

namespace {

constexpr std::size_t MIN_USED = 6;

// Level 9's three-byte rolling hash.
inline std::uint32_t roll(std::uint32_t h, std::uint8_t b) { return ((h << 5) ^ b) & 0x7FFF; }

template <class Pos, bool LEVEL9>
struct SlowMatcher {
  Input in;
  SlowParams params;
  BlockSink& sink;
  Checkpoint& ck;
  std::vector<Pos> head = std::vector<Pos>(LEVEL9 ? 32768 : 65536);
  std::vector<Pos> prev = std::vector<Pos>(32768);
  std::size_t position = 0;
  std::size_t previous_length = 2;
  std::size_t match_source = 0;
  bool pending_literal = false;
  std::uint32_t rolling_hash = 0;

  Pos insert_at(std::size_t p, std::uint32_t h) {
    Pos old = head[h];
    if (old != p) {
      prev[p & WMASK] = old;
      head[h] = static_cast<Pos>(p);
    }
    return old;
  }
  Pos insert(std::size_t p) {
    if constexpr (LEVEL9) {
      rolling_hash = roll(rolling_hash, in.at(p + 2));
      return insert_at(p, rolling_hash);
    } else {
      return insert_at(p, in.hash4(p));
    }
  }

  bool search_hash4(std::size_t p, std::size_t c, std::size_t ahead, std::size_t& best_out,
                    std::size_t& source_out) {
    std::size_t best = previous_length >= 3 ? previous_length : 2;
    std::size_t budget = best >= params.chain_cut_length ? params.chain_limit >> 2 : params.chain_limit;
    const std::size_t floor = p >= MAX_DIST ? p - MAX_DIST : 0;
    const std::size_t limit = std::min(ahead, MAX_MATCH);
    const std::size_t stop = std::min(ahead, params.stop_length);
    std::size_t source = match_source;
    for (;;) {
      KESTRINE_CHECK(ck);
      if (in.can_improve(c, p, best)) {
        std::size_t n = in.measure(c, p, limit);
        if (n > best) {
          best = n;
          source = c;
          if (n >= stop) break;
        }
      }
      if (--budget == 0) break;
      c = prev[c & WMASK];
      if (c <= floor || c >= p) break;
    }
    best_out = best;
    source_out = source;
    return true;
  }

  // Level 9: the walk may follow the chain of a later string of the match
  // (offset o), re-aimed at the entry that reaches furthest back.
  bool search_level9(std::size_t p, std::size_t c, std::size_t ahead, std::size_t& best_out,
                     std::size_t& source_out) {
    std::size_t best = previous_length >= 3 ? previous_length : 2;
    std::size_t budget = previous_length >= 32 ? 1024 : 4096;
    const std::size_t floor = p >= MAX_DIST ? p - MAX_DIST : 0;
    const std::size_t limit = std::min(ahead, MAX_MATCH);
    std::size_t source = match_source;
    std::size_t o = 0;
    best_out = best;
    source_out = source;
    if (best >= 3) {
      std::uint32_t g = (std::uint32_t{in.at(p + 1)} << 5) ^ in.at(p + 2);
      for (std::size_t i = 3; i <= best; ++i) {
        g = roll(g, in.at(p + i));
        if (head[g] < c) {
          c = head[g];
          o = i - 2;
        }
      }
    }
    if (c <= floor + o) return true;
    for (;;) {
      if (c >= p + o) break;
      KESTRINE_CHECK(ck);
      if (in.can_improve(c - o, p, best)) {
        std::size_t n = in.measure(c - o, p, limit);
        if (n > best) {
          if (n >= ahead || n >= MAX_MATCH) {
            best = n;
            source = c - o;
            break;
          }
          if (n >= 4 && c - o + n < p) {
            best = n;
            const std::size_t s = c - o;
            source = s;
            std::size_t next = s, o2 = 0;
            bool end_search = false;
            for (std::size_t i = 0; i + 3 <= n; ++i) {
              std::size_t q = prev[(s + i) & WMASK];
              if (q < next) {
                next = q;
                o2 = i;
                if (q <= floor + i) {
                  end_search = true;
                  break;
                }
              }
            }
            if (end_search) break;
            c = next;
            o = o2;
            continue;
          }
          best = n;
          source = c - o;
        }
      }
      if (--budget == 0) break;
      c = prev[c & WMASK];
      if (c <= floor + o) break;
    }
    best_out = best;
    source_out = source;
    return true;
  }

  bool process(std::size_t end, bool finishing) {
    for (;;) {
      KESTRINE_CHECK(ck);
      if (position == end) {
        if (finishing && pending_literal) {
          if (!sink.push(LzToken::literal(in.d[end - 1]))) return false;
          pending_literal = false;
        }
        return true;
      }
      const std::size_t ahead = end - position;
      if (!finishing && ahead < MIN_LOOKAHEAD) return true;
      const std::size_t prior_source = match_source;
      std::size_t l = 2;
      if (ahead >= 4) {
        std::size_t c = insert(position);
        if (c != 0 && c < position && position - c <= MAX_DIST && previous_length < params.lazy_limit) {
          std::size_t best, source;
          bool ok = LEVEL9 ? search_level9(position, c, ahead, best, source)
                           : search_hash4(position, c, ahead, best, source);
          if (!ok) return false;
          l = std::min(ahead, best);
          if (l > previous_length) match_source = source;
          if (l < MIN_USED) l = 2;
        }
      }
      if (previous_length >= 3 && l <= previous_length) {
        if (!sink.push(LzToken::match(previous_length, position - 1 - prior_source))) return false;
        std::size_t k = end >= position + 3 ? std::min(previous_length - 2, end - 3 - position) : 0;
        for (std::size_t q = position + 1; q <= position + k; ++q) {
          KESTRINE_CHECK(ck);
          insert(q);
        }
        position += previous_length - 1;
        previous_length = 0;
        pending_literal = false;
      } else {
        if (pending_literal) {
          if (!sink.push(LzToken::literal(in.d[position - 1]))) return false;
        } else {
          pending_literal = true;
        }
        previous_length = l;
        position += 1;
      }
    }
  }
};

template <class Pos, bool LEVEL9>
bool run(Input in, std::size_t step_len, std::size_t step_count, const SlowParams& params, BlockSink& sink,
         Checkpoint& ck) {
  SlowMatcher<Pos, LEVEL9> m{in, params, sink, ck};
  if constexpr (LEVEL9) m.rolling_hash = (std::uint32_t{in.at(0)} << 5) ^ in.at(1);
  return run_steps(m, step_len, step_count, ck, [&] {
    if constexpr (LEVEL9) {
      KESTRINE_CHECK(ck);
      m.rolling_hash = (std::uint32_t{in.at(m.position)} << 5) ^ in.at(m.position + 1);
      KESTRINE_CHECK(ck);
    }
    return true;
  });
}

constexpr bool fits32(std::size_t len) { return len < std::numeric_limits<std::uint32_t>::max() - 1024; }

}  // namespace

bool tokenize_slow_matcher_with(Input in, std::size_t step_len, std::size_t step_count,
                                const SlowParams& params, BlockSink& sink, Checkpoint& ck) {
  if (fits32(in.len)) return run<std::uint32_t, false>(in, step_len, step_count, params, sink, ck);
  return run<std::uint64_t, false>(in, step_len, step_count, params, sink, ck);
}

bool tokenize_level9_matcher_with(Input in, std::size_t step_len, std::size_t step_count, BlockSink& sink,
                                  Checkpoint& ck) {
  const SlowParams params{258, 32, 258, 4096};
  if (fits32(in.len)) return run<std::uint32_t, true>(in, step_len, step_count, params, sink, ck);
  return run<std::uint64_t, true>(in, step_len, step_count, params, sink, ck);
}

}  // namespace kestrine::codecs::compression
