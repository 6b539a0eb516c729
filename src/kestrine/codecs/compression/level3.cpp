// Levels 2 to 4: greedy hash-chain matching without look-ahead.
#include <algorithm>
#include <limits>
#include <vector>

#include "kestrine/codecs/compression/matchers.h"

namespace kestrine::codecs::compression {

namespace {

template <class Pos>
struct Level3Matcher {
  Input in;
  Level3Params params;
  BlockSink& sink;
  Checkpoint& ck;
  std::vector<Pos> head = std::vector<Pos>(65536);
  std::vector<Pos> prev = std::vector<Pos>(32768);
  std::size_t position = 0;

  Pos insert(std::size_t p) {
    std::uint32_t h = in.hash4(p);
    Pos old = head[h];
    if (old != p) {
      prev[p & WMASK] = old;
      head[h] = static_cast<Pos>(p);
    }
    return old;
  }

  bool process(std::size_t end, bool finishing) {
    if (position == end || (end - position < MIN_LOOKAHEAD && !finishing)) return ck();
    for (;;) {
      KESTRINE_CHECK(ck);
      const std::size_t p = position;
      const std::size_t ahead = end - p;
      std::size_t best = 2, source = 0;
      if (ahead >= 4) {
        std::size_t c = insert(p);
        if (c != 0 && p - c <= MAX_DIST) {
          const std::size_t limit = std::min(ahead, MAX_MATCH);
          const std::size_t stop = std::min(ahead, params.stop_length);
          const std::size_t floor = p >= MAX_DIST ? p - MAX_DIST : 0;
          std::size_t budget = params.chain_limit;
          for (;;) {
            KESTRINE_CHECK(ck);
            if (in.can_improve(c, p, best)) {
              std::size_t n = in.measure(c, p, limit);
              if (n <= best) break;
              best = n;
              source = c;
              if (n >= stop) break;
            }
            if (--budget == 0) break;
            c = prev[c & WMASK];
            if (c <= floor) break;
          }
        }
      }
      if (best >= 4) {
        if (!sink.push(LzToken::match(best, p - source))) return false;
        KESTRINE_CHECK(ck);
        const std::size_t l = best;
        bool any;
        if (params.fast_insertion) any = ahead - l >= 4;
        else any = ahead > l + 4;
        const std::size_t cap = params.fast_insertion ? params.insert_limit : 16 * params.insert_limit;
        if (any) {
          if (l > cap) {
            insert(p + l - 1);
          } else {
            for (std::size_t q = p + 1; q < p + l; ++q) {
              KESTRINE_CHECK(ck);
              insert(q);
            }
          }
        }
        position += l;
      } else {
        if (!sink.push(LzToken::literal(in.d[p]))) return false;
        position += 1;
      }
      if (position == end) return true;
      if (end - position < MIN_LOOKAHEAD && !finishing) return true;
    }
  }
};

template <class Pos>
bool run(Input in, std::size_t step_len, std::size_t step_count, const Level3Params& params, BlockSink& sink,
         Checkpoint& ck) {
  Level3Matcher<Pos> m{in, params, sink, ck};
  return run_steps(m, step_len, step_count, ck, [] { return true; });
}

}  // namespace

bool tokenize_early_matcher_with(Input in, std::size_t step_len, std::size_t step_count,
                                 const Level3Params& params, BlockSink& sink, Checkpoint& ck) {
  if (in.len < std::numeric_limits<std::uint32_t>::max() - 1024)
    return run<std::uint32_t>(in, step_len, step_count, params, sink, ck);
  return run<std::uint64_t>(in, step_len, step_count, params, sink, ck);
}

}  // namespace kestrine::codecs::compression
