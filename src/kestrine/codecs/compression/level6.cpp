// Levels 5 and 6: hash chains with a look-ahead search of the match that
// follows, which may take over the end of the current match.
#include <algorithm>
#include <limits>
#include <vector>

#include "kestrine/codecs/compression/matchers.h"

namespace kestrine::codecs::compression {

namespace {

constexpr std::size_t SLIDE_AT = 65274;
constexpr std::size_t INSERT_LIMIT = 16;

struct MatchRecord {
  std::size_t source = 0;
  std::size_t length = 1;
  std::size_t start = 0;
  std::size_t insert_floor = 0;
};

template <class Pos>
struct Level6Matcher {
  Input in;
  std::size_t chain_limit, stop_length;
  BlockSink& sink;
  Checkpoint& ck;
  std::vector<Pos> head = std::vector<Pos>(65536);
  std::vector<Pos> prev = std::vector<Pos>(32768);
  std::size_t position = 0;
  std::size_t base = 0;

  Pos insert(std::size_t p) {
    std::uint32_t h = in.hash4(p);
    Pos old = head[h];
    if (old != p) {
      prev[p & WMASK] = old;
      head[h] = static_cast<Pos>(p);
    }
    return old;
  }

  // Forgets every table entry older than the new base; positions stay
  // absolute, so nothing moves.
  bool slide_window_if_needed() {
    if (position - base < SLIDE_AT) return true;
    KESTRINE_CHECK(ck);
    base += 32768;
    const Pos b = static_cast<Pos>(base);
    for (Pos& v : head) v = v < b ? 0 : v;
    for (Pos& v : prev) v = v < b ? 0 : v;
    return ck();
  }

  bool refill_boundary() {
    if (!slide_window_if_needed()) return false;
    if (position != 0) insert(position - 1);
    return ck();
  }

  bool find_match(std::size_t p, std::size_t ahead, MatchRecord& r) {
    KESTRINE_CHECK(ck);
    r = MatchRecord{0, 1, p, p};
    if (ahead < 4) return true;
    std::size_t c = insert(p);
    if (c == 0 || c >= p || p - c > MAX_DIST) return true;
    std::size_t budget = chain_limit;
    const std::size_t floor = p >= MAX_DIST ? p - MAX_DIST : 0;
    const std::size_t limit = std::min(ahead, MAX_MATCH);
    const std::size_t stop = std::min(ahead, stop_length);
    std::size_t best = 2, source = 0;
    while (c < p) {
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
      if (c <= floor) break;
    }
    if (best >= 4) {
      r.source = source;
      r.length = best;
    }
    return true;
  }

  bool process(std::size_t end, bool finishing) {
    MatchRecord next;
    bool have_next = false;
    for (;;) {
      KESTRINE_CHECK(ck);
      if (!slide_window_if_needed()) return false;
      const std::size_t ahead = end - position;
      if (ahead == 0) return true;
      if (ahead < MIN_LOOKAHEAD && !finishing) return true;
      MatchRecord m;
      if (ahead >= MIN_LOOKAHEAD && have_next) {
        m = next;
      } else if (!find_match(position, ahead, m)) {
        return false;
      }
      KESTRINE_CHECK(ck);
      if (m.length >= 4 && ahead > m.length + 4) {
        if (m.length > INSERT_LIMIT * INSERT_LIMIT) {
          insert(m.start + m.length - 1);
        } else {
          for (std::size_t q = std::max(m.start + 1, m.insert_floor); q < m.start + m.length; ++q) {
            KESTRINE_CHECK(ck);
            insert(q);
          }
        }
      }
      if (ahead > MIN_LOOKAHEAD && m.start + m.length < base + SLIDE_AT) {
        // The look-ahead keeps this pass's `ahead`, so it may read into the
        // bytes of later steps or the zero padding; a record that runs past
        // the step is never used, since it is searched again.
        if (!find_match(m.start + m.length, ahead, next)) return false;
        have_next = true;
        if (!shift(m, next)) return false;
      } else {
        have_next = false;
      }
      if (m.length >= 4) {
        if (!sink.push(LzToken::match(m.length, m.start - m.source))) return false;
      } else if (m.length == 1) {
        if (!sink.push(LzToken::literal(in.d[m.start]))) return false;
      }
      position += m.length;
    }
  }

  // Moves bytes from the end of the current match to the front of the next
  // when that swallows all of the current match but at most one byte.
  bool shift(MatchRecord& m, MatchRecord& n) {
    std::size_t l = m.length, s = n.source, t = n.start, len = n.length;
    if (!(len >= 4 && l >= 2 && l <= s + 1 && l <= t + 1 && in.at(s - l + 1) == in.at(t - l + 1))) return true;
    while (len < 256 && s >= 2 && l >= 1 && in.at(s - 1) == in.at(t - 1)) {
      KESTRINE_CHECK(ck);
      --s;
      --t;
      ++len;
      --l;
    }
    if (l <= 1) {
      m.length = l;
      n = MatchRecord{s, len, t, n.insert_floor + 1};
    }
    return true;
  }
};

template <class Pos>
bool run(Input in, std::size_t step_len, std::size_t step_count, std::size_t chain_limit,
         std::size_t stop_length, BlockSink& sink, Checkpoint& ck) {
  Level6Matcher<Pos> m{in, chain_limit, stop_length, sink, ck};
  return run_steps(m, step_len, step_count, ck, [&m] { return m.refill_boundary(); });
}

}  // namespace

bool tokenize_level6_matcher_with(Input in, std::size_t step_len, std::size_t step_count,
                                  std::size_t chain_limit, std::size_t stop_length, BlockSink& sink,
                                  Checkpoint& ck) {
  if (in.len < std::numeric_limits<std::uint32_t>::max() - 1024)
    return run<std::uint32_t>(in, step_len, step_count, chain_limit, stop_length, sink, ck);
  return run<std::uint64_t>(in, step_len, step_count, chain_limit, stop_length, sink, ck);
}

}  // namespace kestrine::codecs::compression
