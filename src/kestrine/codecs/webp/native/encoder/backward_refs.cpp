/*
 * Turns ARGB words into candidate token streams of literals, copies and colour cache indices.
 * candidates drives the work: hash_chain finds a good copy for each position, lz77 parses those
 * copies into tokens, run_length makes a simpler rival, and choose_cache scores both over the
 * allowed cache sizes. A stream built from the chain may then be parsed again by trace_backwards,
 * which uses that stream's own symbol statistics as prices for a cheapest-path search. The
 * scratch's chain array is shared and changes meaning: it holds hash links first, then copies, and
 * box_chain later overwrites those with its own, so the steps can't be reordered. Long loops poll
 * the work token so that a call can be cancelled midway.
 */
#include "kestrine/codecs/webp/native/encoder/backward_refs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

#include "kestrine/codecs/webp/lossless.h"
#include "kestrine/codecs/webp/native/encoder/entropy.h"

namespace kestrine::codecs::webp::native {

namespace {

constexpr std::size_t GREEN_BASE = 256 + 24;  // green, lengths, then cache indices
constexpr std::size_t HASH_BITS = 18;
// Larger than real costs, so the first offer wins. Adding to it would overflow, which is why a
// pixel's cost is read as a base only after something has set it.
constexpr std::int64_t UNKNOWN_COST = std::numeric_limits<std::int64_t>::max();

// Polls only when i is an exact multiple of every, 0 included; a null token turns polling off.
EncodeStep check_at(std::uint64_t i, std::uint64_t every, const WorkToken* token) {
  if (token == nullptr || i % every != 0) return {};
  return check_cancelled(token);
}

}  // namespace

Tokens BackwardRefScratch::take_tokens() {
  if (spare.empty()) return {};
  Tokens t = std::move(spare.back());
  spare.pop_back();
  t.clear();
  return t;
}

// Keeps at most two spare vectors. When both places are taken, t is cleared but not moved from, so
// its storage stays with the caller.
void BackwardRefScratch::give_back(Tokens&& t) {
  t.clear();
  if (spare.size() < 2) spare.push_back(std::move(t));
}

namespace backward_refs {

// The inverse of DISTANCE_MAP, built once on first use. Offsets have x from -7 to 8 and y from 0
// to 7, so 16 * y + 8 - x gives each pair its own place in 128 entries. For example (0, 1) lands
// at 24, which holds 0. The eight places for y = 0 with x <= 0 keep 255, as they are not backward
// distances.
const std::uint8_t* plane_code_table() {
  static const std::array<std::uint8_t, 128> table = [] {
    std::array<std::uint8_t, 128> t;
    t.fill(255);
    for (std::size_t c = 0; c < DISTANCE_MAP.size(); ++c) {
      const int x = DISTANCE_MAP[c][0], y = DISTANCE_MAP[c][1];
      t[static_cast<std::size_t>(16 * y + 8 - x)] = static_cast<std::uint8_t>(c);
    }
    return t;
  }();
  return table.data();
}

// Maps a pixel distance to its code, where 1 to 120 name near neighbours. At width 100, distance
// 100 is the pixel above and gets code 1; distance 50 is near nothing and gets 170. The distance
// must be at least 1.
std::uint32_t plane_code(std::uint32_t width, std::uint32_t distance) {
  const std::uint8_t* t = plane_code_table();
  const std::uint32_t y = distance / width, x = distance % width;
  if (x <= 8 && y < 8) return t[16 * y + 8 - x] + 1u;
  // A remainder close to the width means one row further up and a little to the right. At width
  // 100, distance 99 has y = 0 and x = 99, so it reads entry 16 + 8 + 1 = 25, the pair (-1, 1),
  // and gives code 4.
  if (std::uint64_t{x} + 8 > width && y < 7) return t[16 * (y + 1) + 8 + (width - x)] + 1u;
  return distance + 120;
}

// Splits a length or distance into a prefix symbol and extra bits. For v = 10, d is 9 (binary
// 1001), h is 3 and the bit below the top is 0, so the code is 6 with 2 extra bits holding 1.
// Values 1 to 4 have a code each, and 0 shares code 0 with 1.
PrefixCode prefix_code(std::uint32_t v) {
  if (v <= 4) return {v == 0 ? 0 : v - 1, 0, 0};
  const std::uint32_t d = v - 1;
  const std::uint32_t h = static_cast<std::uint32_t>(std::bit_width(d)) - 1;
  const std::uint32_t second = (d >> (h - 1)) & 1;
  return {2 * h + second, h - 1, d & ((1u << (h - 1)) - 1)};
}

// The two ranges may overlap, so a run of one colour matches itself at distance 1. The caller must
// keep b + max within px, because only max bounds the loop.
std::uint32_t match_length(std::span<const std::uint32_t> px, std::size_t a, std::size_t b, std::uint32_t max) {
  std::uint32_t k = 0;
  while (k < max && px[a + k] == px[b + k]) ++k;
  return k;
}

namespace {

// Keeps the top 18 bits of a wrapping 32-bit sum. Different pairs can collide, so a link is only a
// hint and the pixels are compared later.
std::uint32_t pair_hash(std::uint32_t a, std::uint32_t b) {
  return (a * 1540483478u + b * 3332679571u) >> (32 - HASH_BITS);
}

}  // namespace

// Farthest distance searched. At width 100 this is 1600 pixels for quality 25, 6400 for 50 and
// 25600 for 75, each capped at MAX_COPY_WINDOW. The product is taken in 64 bits so that it can't
// wrap.
std::uint64_t copy_window(std::uint32_t quality, std::uint32_t width) {
  if (quality >= 76) return MAX_COPY_WINDOW;
  return std::min<std::uint64_t>(std::uint64_t{width} * (quality < 26 ? 16 : quality < 51 ? 64 : 256), MAX_COPY_WINDOW);
}

// Fills s.chain with, for each position, the previous position of equal hash. With two pixels or
// fewer the chain stays all zero, which lz77 reads as literals.
EncodeStep link_positions(std::span<const std::uint32_t> px, BackwardRefScratch& s, const WorkToken* token) {
  const std::size_t n = px.size();
  auto& chain = s.chain;
  chain.assign(n, 0);
  if (n <= 2) return {};
  auto& heads = s.heads;
  heads.assign(std::size_t{1} << HASH_BITS, -1);
  auto link = [&](std::size_t pos, std::uint32_t h, bool head) {
    // An empty head of -1 is stored as 0xFFFFFFFF; hash_chain casts the link back to a signed
    // value to see the end of the list.
    chain[pos] = static_cast<std::uint32_t>(heads[h]);
    if (head) heads[h] = static_cast<std::int32_t>(pos);
  };

  // First pass: positions of equal pair hash linked, newest first. Runs
  // hash their colour with the count of run positions left.
  bool same_as_next = px[0] == px[1];
  std::size_t pos = 0;
  while (pos < n - 2) {
    if (pos > 0) WEBP_ENC_TRY(check_at(pos, 1024, token));
    const bool next_same = px[pos + 1] == px[pos + 2];
    if (same_as_next && next_same) {
      // Counts the run positions that have at least two equal pixels after them. Five equal pixels
      // give 3, and the loop below hashes them with 3, 2 and 1, so a position links to places with
      // as much of the run left and not to each pixel of a long run.
      std::size_t len = 1;
      if (pos + 3 < n)
        while (pos + len + 2 < n && px[pos + len + 2] == px[pos]) {
          ++len;
          WEBP_ENC_TRY(check_at(len, 256, token));
        }
      if (len > MAX_COPY_LENGTH) {
        pos += len - MAX_COPY_LENGTH;  // skipped positions keep link 0
        len = MAX_COPY_LENGTH;
      }
      for (; len > 0; --len, ++pos) {
        link(pos, pair_hash(px[pos], static_cast<std::uint32_t>(len)), true);
        WEBP_ENC_TRY(check_at(len, 256, token));
      }
      // The run's last pair is left over here and must be hashed as an ordinary pair on the next
      // turn.
      same_as_next = false;
    } else {
      link(pos, pair_hash(px[pos], px[pos + 1]), true);
      same_as_next = next_same;
      ++pos;
    }
  }
  // Linked but not made a head, since no later position will look it up.
  link(n - 2, pair_hash(px[n - 2], px[n - 1]), false);
  return {};
}

// Replaces the links in s.chain by the best copy found at each position. Going from the end makes
// this possible in place: links point only to lower positions, which still hold links when they
// are followed.
EncodeStep hash_chain(std::span<const std::uint32_t> px, std::uint32_t width, std::uint32_t quality,
                      BackwardRefScratch& s, const WorkToken* token) {
  WEBP_ENC_TRY(link_positions(px, s, token));
  const std::size_t n = px.size();
  if (n <= 2) return {};
  auto& chain = s.chain;
  // Second pass: the best copy at every position, from the end.
  const std::uint32_t iterations = 8 + quality * quality / 128;
  const std::uint64_t window = copy_window(quality, width);
  std::uint64_t examined = 0, extended = 0;
  chain[n - 1] = 0;
  std::size_t b = n - 2;
  while (b >= 1) {
    WEBP_ENC_TRY(check_at(b, 1024, token));
    // Leaves out the last pixel, so b + best_len is at most n - 1 and the quick test at px[b +
    // best_len] below stays in range.
    const std::uint32_t max_len = static_cast<std::uint32_t>(std::min<std::size_t>(n - 1 - b, MAX_COPY_LENGTH));
    const std::uint32_t stop_len = std::min<std::uint32_t>(max_len, 256);
    const std::int64_t lowest = b <= window ? 0 : static_cast<std::int64_t>(b - window);
    std::uint32_t best_len = 0, best_dist = 0;
    // The two direct tries below are paid for in advance. Quality 100 gives 8 + 78 = 86
    // iterations, so 84 links may be followed, or 83 once a row above exists.
    std::uint32_t tries = iterations - 2;
    // The pixel above and the pixel before are tried first because their distances have short
    // codes. On equal length the one above is kept, as the next test asks for more.
    if (b >= width) {
      const std::uint32_t l = match_length(px, b - width, b, max_len);
      if (l != 0) best_len = l, best_dist = width;
      --tries;
    }
    if (const std::uint32_t l = match_length(px, b - 1, b, max_len); l > best_len) best_len = l, best_dist = 1;
    if (best_len < MAX_COPY_LENGTH) {
      std::int64_t p = static_cast<std::int32_t>(chain[b]);
      for (; tries > 0 && p != -1 && p >= lowest; --tries, p = static_cast<std::int32_t>(chain[p])) {
        WEBP_ENC_TRY(check_at(++examined, 64, token));
        const auto q = static_cast<std::size_t>(p);
        // A candidate can be longer than the best only if it also matches at index best_len, so
        // one comparison rejects most of the useless ones before the full match.
        if (px[q + best_len] != px[b + best_len]) continue;
        const std::uint32_t l = match_length(px, q, b, max_len);
        if (l > best_len) {
          best_len = l;
          best_dist = static_cast<std::uint32_t>(b - q);
          // A length of 256, or all that is left, is good enough to end the search.
          if (best_len >= stop_len) break;
        }
      }
    }
    chain[b] = chain_entry(best_dist, best_len);
    // The same copy one pixel earlier is one longer.
    std::size_t cur = b, last_growing = b;
    std::uint32_t len = best_len;
    // Extends the copy to the left without a new search for as long as the preceding pixels match
    // at the same distance. Position 0 is excluded, and the source must not start before the
    // image.
    while (best_dist != 0 && cur - 1 > 0 && cur - 1 >= best_dist && px[cur - 1 - best_dist] == px[cur - 1]) {
      // Once the length is capped it no longer grows. After MAX_COPY_LENGTH further pixels a new
      // search is made, except at distance 1, where a run simply goes on.
      if (len == MAX_COPY_LENGTH && best_dist != 1 && cur - 1 + MAX_COPY_LENGTH < last_growing) break;
      --cur;
      if (len < MAX_COPY_LENGTH) {
        ++len;
        last_growing = cur;
      }
      chain[cur] = chain_entry(best_dist, len);
      WEBP_ENC_TRY(check_at(++extended, 256, token));
    }
    // Resumes below the positions just filled in; when cur is 1 this gives 0 and ends the loop.
    b = cur - 1;
  }
  chain[0] = 0;
  return {};
}

// Overwrites the chain with copies from the near neighbours whose distance codes are 32 or less.
// It reads the copies left by hash_chain, so it must run after it.
EncodeStep box_chain(std::span<const std::uint32_t> px, std::uint32_t width, BackwardRefScratch& s,
                     const WorkToken* token) {
  const std::size_t n = px.size();
  if (n <= 1) return {};
  auto& runs = s.runs;
  // Length of the equal run starting at each pixel, capped at 4095: pixels A A A B give 3, 2, 1,
  // 1. Matches can then be compared run by run.
  runs.assign(n, 1);
  for (std::size_t i = n - 1; i-- > 0;) {
    WEBP_ENC_TRY(check_at(n - 1 - i, 1024, token));
    if (px[i] == px[i + 1]) runs[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(runs[i + 1] + 1u, 4095));
  }
  // Offsets of the near window in code order, and those the previous
  // pixel's offset cannot continue into.
  std::array<std::uint32_t, 33> by_code{};
  // In narrow images several (x, y) pairs give the same offset; plane_code settles on one code for
  // it. Codes that no pair reaches stay 0 and are dropped below.
  for (std::int64_t y = 0; y <= 6; ++y)
    for (std::int64_t x = -6; x <= 6; ++x) {
      const std::int64_t off = y * width + x;
      if (off <= 0) continue;
      const std::uint32_t code = plane_code(width, static_cast<std::uint32_t>(off));
      if (code <= 32) by_code[code] = static_cast<std::uint32_t>(off);
    }
  std::vector<std::uint32_t> window, unreachable;
  for (std::uint32_t o : by_code)
    if (o != 0) window.push_back(o);
  // Offset o at pixel i reads the same source pixel as o - 1 did at i - 1. Only offsets without
  // such a predecessor in the window bring in a source not yet looked at.
  for (std::uint32_t o : window)
    if (std::find(window.begin(), window.end(), o - 1) == window.end()) unreachable.push_back(o);

  auto& chain = s.chain;
  std::uint64_t tried = 0, summed = 0;
  std::uint32_t prev_off = 0, prev_len = 0;
  chain[0] = 0;
  for (std::size_t i = 1; i < n; ++i) {
    WEBP_ENC_TRY(check_at(i, 1024, token));
    const ChainEntry h = chain[i];
    // A full-length copy from hash_chain at a near offset can't be improved, so it is kept as it
    // is.
    if (chain_length(h) == MAX_COPY_LENGTH &&
        std::find(window.begin(), window.end(), chain_distance(h)) != window.end()) {
      prev_off = chain_distance(h), prev_len = MAX_COPY_LENGTH;
      continue;
    }
    std::uint32_t best_off = 0, best_len = 0;
    const std::vector<std::uint32_t>* offsets = &window;
    // The previous copy goes on here with one pixel less, so it is the length to beat and only the
    // new sources need trying. Outside this range of lengths the whole window is searched again.
    if (prev_len >= 2 && prev_len <= 4094) {
      best_off = prev_off, best_len = prev_len - 1;
      offsets = &unreachable;
    }
    for (std::uint32_t o : *offsets) {
      WEBP_ENC_TRY(check_at(++tried, 64, token));
      if (o > i || px[i - o] != px[i]) continue;
      std::size_t jb = i - o, jf = i;
      std::uint64_t sum = 0;
      while (true) {
        const std::uint32_t cb = runs[jb], cf = runs[jf];
        // Equal run lengths let both sides jump a whole run; unequal ones end the match after the
        // shorter. Source runs of 3 and 2 against 3 and 5 of the same colours match 3 + 2 = 5
        // pixels.
        const std::uint64_t step = cb == cf ? cb : std::min(cb, cf);
        sum += step;
        if (token != nullptr && summed / 256 != (summed + step) / 256) WEBP_ENC_TRY(check_cancelled(token));
        summed += step;
        if (cb != cf) break;
        jb += cb, jf += cb;
        if (!(sum <= MAX_COPY_LENGTH && jf < n && px[jb] == px[jf])) break;
      }
      // Offsets come in code order, so on a tie the one with the shorter code stays.
      if (sum > best_len) {
        best_off = o, best_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, MAX_COPY_LENGTH));
        if (sum >= MAX_COPY_LENGTH) break;
      }
    }
    // Copies of four pixels or fewer are dropped, which also makes the next pixel search the whole
    // window.
    if (best_len <= 4) best_off = 0, best_len = 0;
    chain[i] = chain_entry(best_off, best_len);
    prev_off = best_off, prev_len = best_len;
  }
  return {};
}

// Parses the chain from left to right, looking ahead once per copy. Lengths below 4 become
// literals.
EncodeStep lz77(std::span<const std::uint32_t> px, std::span<const ChainEntry> chain, Tokens& out,
                const WorkToken* token) {
  const std::size_t n = px.size();
  out.clear();
  std::size_t next_check = 1024;
  std::int64_t last_scanned = -1;
  for (std::size_t i = 0; i < n;) {
    // i moves by whole copies, so it may pass several checkpoints in one step; the loop catches up
    // with each.
    while (token != nullptr && i >= next_check) {
      WEBP_ENC_TRY(check_cancelled(token));
      next_check += 1024;
    }
    const std::uint32_t len_at_i = chain_length(chain[i]);
    if (len_at_i < 4) {
      out.push_back(BackwardRef::literal(px[i]));
      ++i;
      continue;
    }
    const std::size_t j_max = std::min(n - 1, i + len_at_i);
    last_scanned = std::max<std::int64_t>(last_scanned, static_cast<std::int64_t>(i));
    // Picks where the copy should end so that the token after it reaches farthest. If the copy at
    // 0 has length 10, but position 6 starts one of 20 and position 10 one of 4, ending at 6
    // reaches 26 instead of 14, so the copy is cut to 6. A cut copy may be shorter than 4, and a
    // cut to 1 becomes a literal.
    std::size_t len = len_at_i, best_reach = 0;
    for (std::size_t j = static_cast<std::size_t>(last_scanned) + 1; j <= j_max; ++j) {
      const std::uint32_t lj = chain_length(chain[j]);
      const std::size_t reach = j + (lj >= 4 ? lj : 1);
      if (reach > best_reach) {
        len = j - i;
        best_reach = reach;
        if (reach >= n) break;
      }
    }
    if (len == 1)
      out.push_back(BackwardRef::literal(px[i]));
    else
      out.push_back(BackwardRef::copy(chain_distance(chain[i]), static_cast<std::uint32_t>(len)));
    i += len;
  }
  return {};
}

// Uses no chain: each pixel is tried only against the one before it and the one above it. Copies
// need at least four pixels, and a tie goes to distance 1.
EncodeStep run_length(std::span<const std::uint32_t> px, std::uint32_t width, Tokens& out, const WorkToken* token) {
  const std::size_t n = px.size();
  out.clear();
  if (n == 0) return {};
  // The first pixel has nothing before it to copy, so the loop can always look at i - 1.
  out.push_back(BackwardRef::literal(px[0]));
  for (std::size_t i = 1; i < n;) {
    WEBP_ENC_TRY(check_at(i, 1024, token));
    const auto max = static_cast<std::uint32_t>(std::min<std::size_t>(n - i, MAX_COPY_LENGTH));
    const std::uint32_t r = match_length(px, i - 1, i, max);
    const std::uint32_t above = i >= width ? match_length(px, i - width, i, max) : 0;
    if (r >= 4 && r >= above) {
      out.push_back(BackwardRef::copy(1, r));
      i += r;
    } else if (above >= 4) {
      out.push_back(BackwardRef::copy(width, above));
      i += above;
    } else {
      out.push_back(BackwardRef::literal(px[i]));
      ++i;
    }
  }
  return {};
}

namespace {

// Five histograms in one vector: green with lengths and cache, red, blue,
// alpha, distance.
struct Populations {
  // A view into the caller's vector; it becomes invalid when that vector is assigned again.
  std::span<std::uint32_t> all;
  std::size_t green_size;
  // Returns histogram k, from 0 to 4. With 2 cache bits green has 280 + 4 = 284 entries, red
  // starts at 284, blue at 540, alpha at 796 and the 40 distance codes at 1052.
  std::span<std::uint32_t> part(std::size_t k) {
    const std::size_t starts[6] = {0, green_size, green_size + 256, green_size + 512, green_size + 768,
                                   green_size + 768 + 40};
    return all.subspan(starts[k], starts[k + 1] - starts[k]);
  }
};

// Clears and resizes storage for the given cache. Zero bits mean no cache and add no entries, not
// the single one that 1 << 0 would give.
Populations populations(std::vector<std::uint32_t>& storage, unsigned cache_bits) {
  const std::size_t green = GREEN_BASE + (cache_bits ? std::size_t{1} << cache_bits : 0);
  storage.assign(green + 768 + 40, 0);
  return {storage, green};
}

void count_literal(Populations& p, std::uint32_t v) {
  ++p.all[(v >> 8) & 255];
  ++p.all[p.green_size + ((v >> 16) & 255)];
  ++p.all[p.green_size + 256 + (v & 255)];
  ++p.all[p.green_size + 512 + (v >> 24)];
}

}  // namespace

// Prices a finished stream in fixed-point bits: an entropy estimate per histogram plus the extra
// bits of copies. A copy's distance is counted as the token holds it, without plane_code.
CodecResult<std::uint64_t> estimated_bits(std::span<const BackwardRef> tokens, unsigned cache_bits,
                                          std::vector<std::uint32_t>& counts, const WorkToken* token) {
  Populations p = populations(counts, cache_bits);
  std::uint32_t extra = 0;
  std::uint64_t done = 0;
  for (const BackwardRef& t : tokens) {
    WEBP_ENC_TRY_UNEXPECTED(check_every_1024(++done, token));
    if (t.kind == BackwardRef::LITERAL) {
      count_literal(p, t.value);
    } else if (t.kind == BackwardRef::COPY) {
      const PrefixCode l = prefix_code(t.length), d = prefix_code(t.value);
      ++p.all[256 + l.code];
      ++p.all[p.green_size + 768 + d.code];
      extra += l.extra_bits + d.extra_bits;
    } else {
      ++p.all[GREEN_BASE + t.value];
    }
  }
  std::uint64_t total = std::uint64_t{extra} * FIXED_ONE;
  for (std::size_t k = 0; k < 5; ++k) {
    auto e = histogram::population_estimate_fixed(p.part(k), token);
    if (!e) return std::unexpected(std::move(e.error()));
    total += *e;
  }
  return total;
}

CodecResult<ScoredRefs> choose_cache(std::span<const std::uint32_t> px, const Tokens& raw, unsigned max_bits,
                                     BackwardRefScratch& s, const WorkToken* token) {
  // Every size is scored in one pass, each with its own cache; only the
  // winner is rewritten.
  const std::size_t sizes = max_bits + 1;
  std::vector<std::vector<std::uint32_t>> counts(sizes);
  std::vector<Populations> pops;
  pops.reserve(sizes);
  for (unsigned b = 0; b <= max_bits; ++b) pops.push_back(populations(counts[b], b));
  auto& cache = s.cache;
  // All caches share one array. Size b occupies the indices from 2^b up to 2^(b + 1), so with b =
  // 2 it uses 4 to 7.
  cache.assign(std::size_t{1} << max_bits << 1, 0);
  auto slots = [&](unsigned b) { return cache.data() + (std::size_t{1} << b); };  // 2^b slots at 2^b
  for (unsigned b = 0; b <= max_bits; ++b) WEBP_ENC_TRY_UNEXPECTED(check_token(token));
  // Raw streams hold literals and copies only, so each slot holds the
  // latest value among those sharing it (0 before any); a slot of b + 1
  // bits is shared by a subset of the values sharing the b-bit slot, so a
  // literal found in one cache is found in every larger one. A literal is
  // thus a literal for the sizes below the first it is found in, and its
  // channels are counted once under that size; the sizes below take their
  // sums at the end.
  std::vector<std::array<std::uint32_t, 1024>> first_found(sizes + 1);
  std::size_t pos = 0;
  std::uint64_t populated = 0;
  for (const BackwardRef& t : raw) {
    WEBP_ENC_TRY_UNEXPECTED(check_at(pos, 1024, token));
    if (t.kind == BackwardRef::LITERAL) {
      const std::uint32_t v = t.value, h = v * 0x1E35A7BDu;
      // Walks down from the largest size while the value is present and ends at the smallest size
      // that holds it. If only caches 3 and 4 of 4 hold it, found is 3: sizes 0 to 2 count a
      // literal and store the value, while 3 and 4 count an index. Size 0 never finds anything.
      unsigned found = max_bits + 1;
      while (found > 1 && slots(found - 1)[h >> (33 - found)] == v) --found;
      for (unsigned b = 1; b < found; ++b) slots(b)[h >> (32 - b)] = v;
      for (unsigned b = found; b <= max_bits; ++b) ++pops[b].all[GREEN_BASE + (h >> (32 - b))];
      std::array<std::uint32_t, 1024>& f = first_found[found];
      ++f[(v >> 8) & 255];
      ++f[256 + ((v >> 16) & 255)];
      ++f[512 + (v & 255)];
      ++f[768 + (v >> 24)];
      ++pos;
    } else if (t.kind == BackwardRef::COPY) {
      // A copy costs the same length symbol at each cache size, and its distance is not counted
      // because it can't change which size wins.
      const std::uint32_t code = prefix_code(t.length).code;
      for (unsigned b = 0; b <= max_bits; ++b) ++pops[b].all[256 + code];
      if (max_bits > 0) {
        // Copied pixels enter the cache too, as they do in the decoder, so later hits are judged
        // against the right contents.
        for (std::size_t i = pos; i < pos + t.length; ++i) {
          const std::uint32_t v = px[i];
          const std::uint32_t h = v * 0x1E35A7BDu;
          for (unsigned b = 1; b <= max_bits; ++b) slots(b)[h >> (32 - b)] = v;
        }
        WEBP_ENC_TRY_UNEXPECTED(check_per_1024_crossed(populated, t.length, token));
      }
      pos += t.length;
    } else {
      for (unsigned b = 0; b <= max_bits; ++b) ++pops[b].all[GREEN_BASE + t.value];
      ++pos;
    }
  }
  std::array<std::uint32_t, 1024> literals{};
  // Goes from the largest size down with a running sum. With max_bits 2, size 2 takes the literals
  // found nowhere, size 1 adds those first found in 2, and size 0 adds those first found in 1.
  for (unsigned b = max_bits + 1; b-- > 0;) {
    for (std::size_t i = 0; i < 1024; ++i) literals[i] += first_found[b + 1][i];
    for (std::size_t i = 0; i < 256; ++i) pops[b].all[i] += literals[i];
    for (std::size_t i = 256; i < 1024; ++i) pops[b].all[pops[b].green_size + i - 256] += literals[i];
  }
  unsigned best_bits = 0;
  std::uint64_t best = 0;
  for (unsigned b = 0; b <= max_bits; ++b) {
    std::uint64_t score = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      auto e = histogram::population_estimate_fixed(pops[b].part(k), token);
      if (!e) return std::unexpected(std::move(e.error()));
      score += *e;
    }
    // The comparison is strict, so equal scores keep the smaller cache.
    if (b == 0 || score < best) best = score, best_bits = b;
  }

  ScoredRefs r;
  r.tokens = s.take_tokens();
  r.cache_bits = static_cast<std::uint8_t>(best_bits);
  if (best_bits == 0) {
    r.tokens.assign(raw.begin(), raw.end());
  } else {
    r.tokens.reserve(raw.size());
    // The front of the array is reused as a single cache. It must be zeroed, since the scoring
    // pass left values there and the rewrite has to start from the state the decoder starts from.
    std::uint32_t* c = cache.data();
    std::fill_n(c, std::size_t{1} << best_bits, 0);
    pos = 0;
    for (const BackwardRef& t : raw) {
      if (t.kind == BackwardRef::LITERAL) {
        const std::uint32_t k = cache_slot(t.value, best_bits);
        if (c[k] == t.value) {
          r.tokens.push_back(BackwardRef::cache_index(k));
        } else {
          c[k] = t.value;
          r.tokens.push_back(t);
        }
      } else {
        if (t.kind == BackwardRef::COPY)
          for (std::size_t i = pos; i < pos + t.length; ++i) c[cache_slot(px[i], best_bits)] = px[i];
        r.tokens.push_back(t);
      }
      pos += t.length;
    }
  }
  // The scores above left out distances and extra bits. This full estimate includes them, so that
  // different parses can be compared.
  auto e = estimated_bits(r.tokens, best_bits, s.counts, token);
  if (!e) return std::unexpected(std::move(e.error()));
  r.estimate = *e;
  WEBP_ENC_TRY_UNEXPECTED(check_token(token));
  return r;
}

}  // namespace backward_refs

// --- cost-based parse ---------------------------------------------------

void CostManager::reset(std::size_t pixel_count) {
  // Leaves length_costs and length_intervals alone; trace_backwards fills those itself after the
  // reset.
  costs.assign(pixel_count, UNKNOWN_COST);
  steps.assign(pixel_count, 1);
  intervals.clear();
  head = 0;
  spliced.clear();
  work = 0;
}

// Offers a copy starting at position to every pixel it could end on. costs[p] is the cheapest
// price known for coding everything up to and including p, and steps[p] is the length of the token
// that ends there. A copy at 20 offered to pixel 24 records a step of 5.
EncodeStep CostManager::push(std::int64_t base, std::uint32_t position, std::uint32_t length,
                             const WorkToken* token) {
  WEBP_ENC_TRY(check_token(token));
  // Short copies are written straight into the arrays. Longer ones are kept as intervals of
  // constant cost and applied by update_at when their pixels are reached.
  if (length < 10) {
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::int64_t c = base + length_costs[k];
      if (c < costs[position + k]) {
        costs[position + k] = c;
        steps[position + k] = static_cast<std::uint16_t>(k + 1);
      }
    }
    return {};
  }
  for (const CostInterval& li : length_intervals) {
    if (li.start >= length) break;
    const std::uint32_t ps = position + li.start, pe = position + std::min(li.end, length);
    if (ps >= pe) continue;
    const std::int64_t c = base + li.cost;
    // With this many intervals stored, the offer is written pixel by pixel instead, which keeps
    // the list from growing further.
    if (stored() > 499) {
      for (std::uint32_t j = ps; j < pe; ++j)
        if (costs[j] > c) {
          costs[j] = c;
          steps[j] = static_cast<std::uint16_t>(j - position + 1);
        }
      WEBP_ENC_TRY(check_per_1024_crossed(work, pe - ps, token));
      continue;
    }
    // The stored intervals that overlap [ps, pe): ends are sorted as the
    // starts are, since intervals never overlap.
    auto first = std::partition_point(intervals.begin() + static_cast<std::ptrdiff_t>(head), intervals.end(),
                                      [&](const CostInterval& iv) { return iv.end <= ps; });
    auto last = std::partition_point(first, intervals.end(), [&](const CostInterval& iv) { return iv.start < pe; });
    WEBP_ENC_TRY(check_per_1024_crossed(work, static_cast<std::uint64_t>(last - first) + 1, token));
    // Every uncovered part and every part where the new cost is strictly
    // lower takes the new offer.
    bool changed = false;
    std::uint32_t cur = ps;
    for (auto it = first; it != last; ++it) {
      // True for a gap the offer can fill, or for a stored piece that costs more than the offer.
      if (cur < std::max(it->start, ps) || c < it->cost) {
        changed = true;
        break;
      }
      cur = std::min(it->end, pe);
    }
    if (!changed && cur >= pe) continue;
    spliced.clear();
    const CostInterval offer{c, 0, 0, position};
    auto add = [&](std::int64_t cost, std::uint32_t s, std::uint32_t e, std::uint32_t pos) {
      if (s >= e) return;
      // Pieces merge only when the start position is equal as well, because update_at derives the
      // step length from it.
      if (!spliced.empty() && spliced.back().end == s && spliced.back().cost == cost && spliced.back().position == pos)
        spliced.back().end = e;
      else
        spliced.push_back({cost, s, e, pos});
    };
    // Start with the neighbour before so that a touching equal piece merges.
    if (first != intervals.begin() + static_cast<std::ptrdiff_t>(head)) --first;
    if (last != intervals.end()) ++last;
    cur = ps;
    // Rebuilds the affected stretch in order. With [10, 30) stored at cost 50, an offer of [20,
    // 40) at 40 gives [10, 20) at 50 and [20, 40) at 40. At cost 60 the offer gets only [30, 40).
    // On equal cost the stored piece stays.
    for (auto it = first; it != last; ++it) {
      const CostInterval iv = *it;
      if (iv.end <= ps || iv.start >= pe) {
        // The following neighbour lies past the offer, so the offer's uncovered tail must be added
        // first to keep the list sorted.
        if (iv.start >= pe && cur < pe) add(c, cur, pe, position), cur = pe;
        add(iv.cost, iv.start, iv.end, iv.position);
        continue;
      }
      add(iv.cost, iv.start, ps, iv.position);
      const std::uint32_t s = std::max(iv.start, ps), e = std::min(iv.end, pe);
      add(c, cur, s, position);
      if (c < iv.cost)
        add(c, s, e, position);
      else
        add(iv.cost, s, e, iv.position);
      add(iv.cost, pe, iv.end, iv.position);
      cur = e;
    }
    if (cur < pe) add(offer.cost, cur, pe, position);
    // Kept as an index because the erase invalidates the iterators.
    const auto at = first - intervals.begin();
    intervals.erase(first, last);
    intervals.insert(intervals.begin() + at, spliced.begin(), spliced.end());
    WEBP_ENC_TRY(check_per_1024_crossed(work, spliced.size(), token));
  }
  return {};
}

// Applies the stored intervals to pixel i. With clean set, intervals ending at or before i are
// also dropped, so it may be set only when nothing will need them again.
EncodeStep CostManager::update_at(std::uint32_t i, bool clean, const WorkToken* token) {
  WEBP_ENC_TRY(check_token(token));
  std::uint64_t walked = 0;
  for (std::size_t k = head; k < intervals.size(); ++k) {
    const CostInterval& iv = intervals[k];
    if (iv.start > i) break;
    if (i < iv.end && iv.cost < costs[i]) {
      costs[i] = iv.cost;
      steps[i] = static_cast<std::uint16_t>(i + 1 - iv.position);
    }
    if (++walked % 256 == 0) WEBP_ENC_TRY(check_token(token));
  }
  if (clean) {
    while (head < intervals.size() && intervals[head].end <= i) ++head;
    // Dropping only advances head. The dead front is erased once it is large and makes up over
    // half of the vector, so the moves stay cheap on average.
    if (head > 1024 && head * 2 > intervals.size()) {
      intervals.erase(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
  return {};
}

namespace backward_refs {

namespace {

// Costs of a population in place: log2(total) - log2(count), all 0 when
// fewer than two symbols occur.
EncodeStep population_cost_in_place(std::span<std::uint32_t> h, const WorkToken* token) {
  std::uint32_t total = 0, nonzeros = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i > 0 && i % 64 == 0) WEBP_ENC_TRY(check_token(token));
    total += h[i];
    nonzeros += h[i] != 0;
  }
  if (nonzeros < 2) {
    std::fill(h.begin(), h.end(), 0);
    return {};
  }
  // Counts of 6 and 2 total 8, so the second symbol costs 3 - 1 = 2 bits and the first about 0.4,
  // in fixed point.
  const std::uint32_t lt = log2_fixed(total);
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i > 0 && i % 64 == 0) WEBP_ENC_TRY(check_token(token));
    h[i] = lt - log2_fixed(h[i]);
  }
  return {};
}

}  // namespace

// Finds the cheapest way to code px given the symbol prices that existing implies, and writes it
// to out. The chain must belong to the same pixels, and cache_bits must be the size that existing
// was written with.
EncodeStep trace_backwards(std::span<const std::uint32_t> px, std::uint32_t width, std::span<const ChainEntry> chain,
                           std::span<const BackwardRef> existing, unsigned cache_bits, BackwardRefScratch& s,
                           Tokens& out, const WorkToken* token) {
  WEBP_ENC_TRY(check_token(token));
  const std::size_t n = px.size();
  Populations p = populations(s.cost_tables, cache_bits);
  std::uint64_t done = 0;
  for (const BackwardRef& t : existing) {
    WEBP_ENC_TRY(check_every_1024(++done, token));
    if (t.kind == BackwardRef::LITERAL) {
      count_literal(p, t.value);
    } else if (t.kind == BackwardRef::COPY) {
      ++p.all[256 + prefix_code(t.length).code];
      ++p.all[p.green_size + 768 + prefix_code(plane_code(width, t.value)).code];
    } else {
      ++p.all[GREEN_BASE + t.value];
    }
  }
  // From here on the histograms hold prices instead of counts.
  for (std::size_t k = 0; k < 5; ++k) WEBP_ENC_TRY(population_cost_in_place(p.part(k), token));
  const std::uint32_t* green = p.part(0).data();
  const std::uint32_t* red = p.part(1).data();
  const std::uint32_t* blue = p.part(2).data();
  const std::uint32_t* alpha = p.part(3).data();
  const std::uint32_t* dist = p.part(4).data();

  CostManager& m = s.costs;
  m.reset(n);
  const std::size_t lengths = std::min<std::size_t>(n, MAX_COPY_LENGTH);
  m.length_costs.resize(lengths);
  m.length_intervals.clear();
  // Neighbouring lengths often share a price, and those are joined so that push handles them as
  // one piece. Entries 9 to 12 all have code 6 with 2 extra bits and so fall in one interval.
  for (std::size_t k = 0; k < lengths; ++k) {
    WEBP_ENC_TRY(check_every_1024(k + 1, token));
    const PrefixCode pc = prefix_code(static_cast<std::uint32_t>(k));
    m.length_costs[k] = std::int64_t{green[256 + pc.code]} + std::int64_t{pc.extra_bits} * FIXED_ONE;
    auto& li = m.length_intervals;
    if (!li.empty() && li.back().cost == m.length_costs[k])
      li.back().end = static_cast<std::uint32_t>(k + 1);
    else
      li.push_back({m.length_costs[k], static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k + 1), 0});
  }

  auto& cache = s.cache;
  cache.assign(cache_bits ? std::size_t{1} << cache_bits : 0, 0);
  // Offers pixel i as a single token after a path costing before. It runs once for every pixel in
  // order, which is enough to model the cache: literals and copied pixels enter it alike, so its
  // contents don't depend on the path taken.
  auto literal_step = [&](std::size_t i, std::int64_t before) {
    const std::uint32_t v = px[i];
    std::int64_t c;
    if (cache_bits) {
      const std::uint32_t k = cache_slot(v, cache_bits);
      if (cache[k] == v) {
        c = (68 * std::int64_t{green[GREEN_BASE + k]} + 50) / 100;
      } else {
        cache[k] = v;
        // Single tokens are priced below their estimate to favour them over copies: 1000 units
        // count as 820 for a literal, and as 680 for a cache hit.
        c = (82 * (std::int64_t{green[(v >> 8) & 255]} + red[(v >> 16) & 255] + blue[v & 255] + alpha[v >> 24]) +
             50) / 100;
      }
    } else {
      c = (82 * (std::int64_t{green[(v >> 8) & 255]} + red[(v >> 16) & 255] + blue[v & 255] + alpha[v >> 24]) + 50) /
          100;
    }
    if (before + c < m.costs[i]) {
      m.costs[i] = before + c;
      m.steps[i] = 1;
    }
  };

  if (n > 0) literal_step(0, 0);
  std::uint32_t prev_dist = 0xFFFFFFFFu, prev_len = 0;
  bool prev_set = false, same_distance = false;
  std::int64_t reach = 0, dist_cost = 0;
  for (std::size_t i = 1; i < n; ++i) {
    WEBP_ENC_TRY(check_at(i, 256, token));
    const std::int64_t before = m.costs[i - 1];
    const std::uint32_t d = chain_distance(chain[i]), len = chain_length(chain[i]);
    literal_step(i, before);
    if (len >= 2) {
      // A new distance starts a new set of offers. While the distance stays the same, the earlier
      // copy already covers the pixels ahead, so pushes are skipped until a copy goes past its
      // end.
      if (!prev_set || d != prev_dist) {
        const PrefixCode pc = prefix_code(plane_code(width, d));
        dist_cost = std::int64_t{dist[pc.code]} + std::int64_t{pc.extra_bits} * FIXED_ONE;
        WEBP_ENC_TRY(m.push(before + dist_cost, static_cast<std::uint32_t>(i), len, token));
        same_distance = true;
      } else {
        if (same_distance) {
          // Last pixel covered by the copy pushed at the previous position: one of length 8 pushed
          // at 10 gives 11 - 2 + 8 = 17.
          reach = static_cast<std::int64_t>(i) - 2 + prev_len;
          same_distance = false;
        }
        if (static_cast<std::int64_t>(i + len) - 1 > reach) {
          std::size_t j;
          std::uint32_t lj;
          // Moves to the last start within reach that still has this distance, so that one push
          // covers as much new ground as possible. A copy from i ends inside the image and beyond
          // reach, so chain[j + 1] exists.
          if (static_cast<std::int64_t>(i) <= reach) {
            j = i;
            while (static_cast<std::int64_t>(j) <= reach && chain_distance(chain[j + 1]) == d) ++j;
            lj = chain_length(chain[j]);
          } else {
            j = i;
            lj = 0;
          }
          // Stored offers must be applied to j - 1 before its cost serves as the base of the new
          // push. Nothing is dropped, as pixels from i on are still to be visited.
          WEBP_ENC_TRY(m.update_at(static_cast<std::uint32_t>(j - 1), false, token));
          WEBP_ENC_TRY(m.update_at(static_cast<std::uint32_t>(j), false, token));
          WEBP_ENC_TRY(m.push(m.costs[j - 1] + dist_cost, static_cast<std::uint32_t>(j), lj, token));
          reach = static_cast<std::int64_t>(j) - 1 + lj;
        }
      }
    }
    // Comes after the pushes at i, so costs[i] is settled before the next turn reads it as its
    // base.
    WEBP_ENC_TRY(m.update_at(static_cast<std::uint32_t>(i), true, token));
    prev_dist = d, prev_len = len, prev_set = true;
  }

  // The cheapest path, from the end back.
  auto& path = s.path;
  path.clear();
  std::uint64_t traced = 0;
  // steps[pos - 1] is the length of the token ending just before pos. It is at least 1, so the
  // walk reaches 0.
  for (std::size_t pos = n; pos > 0;) {
    const std::uint16_t k = m.steps[pos - 1];
    path.push_back(k);
    pos -= k;
    WEBP_ENC_TRY(check_per_1024_crossed(traced, k, token));
  }
  std::reverse(path.begin(), path.end());
  out.clear();
  // The search left the cache filled with the image's last pixels; the real tokens must start from
  // an empty one.
  std::fill(cache.begin(), cache.end(), 0);
  std::size_t pos = 0;
  for (std::uint16_t k : path) {
    WEBP_ENC_TRY(check_at(pos, 1024, token));
    if (k == 1) {
      const std::uint32_t v = px[pos];
      if (cache_bits) {
        const std::uint32_t slot = cache_slot(v, cache_bits);
        if (cache[slot] == v) {
          out.push_back(BackwardRef::cache_index(slot));
        } else {
          cache[slot] = v;
          out.push_back(BackwardRef::literal(v));
        }
      } else {
        out.push_back(BackwardRef::literal(v));
      }
    } else {
      // k may be shorter than the copy in the chain, as any leading part of a match is also a
      // match.
      out.push_back(BackwardRef::copy(chain_distance(chain[pos]), k));
      if (cache_bits)
        for (std::size_t i = pos; i < pos + k; ++i) cache[cache_slot(px[i], cache_bits)] = px[i];
    }
    pos += k;
  }
  return {};
}

namespace {

// Replaces the stream by its cost-based re-parse when that estimates lower.
EncodeStep refine(std::span<const std::uint32_t> px, std::uint32_t width, std::uint32_t quality, ScoredRefs& r,
                  BackwardRefScratch& s, const WorkToken* token) {
  // The second parse is skipped at low quality, leaving the stream and its estimate untouched.
  if (quality < 25) return {};
  WEBP_ENC_TRY(check_token(token));
  Tokens traced = s.take_tokens();
  WEBP_ENC_TRY(trace_backwards(px, width, s.chain, r.tokens, r.cache_bits, s, traced, token));
  auto e = estimated_bits(traced, r.cache_bits, s.counts, token);
  if (!e) return std::unexpected(std::move(e.error()));
  if (*e < r.estimate) {
    std::swap(r.tokens, traced);
    r.estimate = *e;
  }
  // After a swap this hands back the replaced stream, otherwise the rejected one.
  s.give_back(std::move(traced));
  return {};
}

}  // namespace

// Leaves its result in s.candidates: one stream, or two when the box search also runs. An empty
// image yields a single empty stream.
EncodeStep candidates(std::span<const std::uint32_t> px, std::uint32_t width, std::uint8_t entropy_image,
                      std::uint32_t quality, std::uint8_t cache_bits_limit, BackwardRefScratch& s,
                      const WorkToken* token) {
  auto& out = s.candidates;
  for (RefCandidate& c : out) s.give_back(std::move(c.tokens));
  out.clear();
  if (px.empty()) {
    out.push_back({s.take_tokens(), 0});
    return {};
  }
  // Without entropy_image equal to 1 no cache is tried, and the streams keep to literals and
  // copies.
  const unsigned max_bits = entropy_image == 1 ? std::min<unsigned>(cache_bits_limit, MAX_CACHE_BITS) : 0;
  WEBP_ENC_TRY(hash_chain(px, width, quality, s, token));

  // One buffer serves each parse in turn, since choose_cache copies what it keeps into its own
  // vector.
  Tokens& raw = s.raw;
  WEBP_ENC_TRY(lz77(px, s.chain, raw, token));
  auto lz = choose_cache(px, raw, max_bits, s, token);
  if (!lz) return std::unexpected(std::move(lz.error()));
  WEBP_ENC_TRY(run_length(px, width, raw, token));
  auto rle = choose_cache(px, raw, max_bits, s, token);
  if (!rle) return std::unexpected(std::move(rle.error()));
  // A tie goes to the chain-based stream, the only one of the two that is parsed again; a winning
  // run-length stream goes out as it is.
  if (lz->estimate <= rle->estimate) {
    // The losing stream's storage serves the re-parse.
    s.give_back(std::move(rle->tokens));
    WEBP_ENC_TRY(refine(px, width, quality, *lz, s, token));
    out.push_back({std::move(lz->tokens), lz->cache_bits});
  } else {
    out.push_back({std::move(rle->tokens), rle->cache_bits});
    s.give_back(std::move(lz->tokens));
  }

  // Must follow the refine above, which still needs hash_chain's copies in s.chain. The result is
  // added as a second candidate without being compared with the first.
  if (entropy_image == 1 && cache_bits_limit <= 4) {
    WEBP_ENC_TRY(box_chain(px, width, s, token));
    WEBP_ENC_TRY(lz77(px, s.chain, raw, token));
    auto box = choose_cache(px, raw, max_bits, s, token);
    if (!box) return std::unexpected(std::move(box.error()));
    WEBP_ENC_TRY(refine(px, width, quality, *box, s, token));
    out.push_back({std::move(box->tokens), box->cache_bits});
  }
  return {};
}

}  // namespace backward_refs
}  // namespace kestrine::codecs::webp::native
