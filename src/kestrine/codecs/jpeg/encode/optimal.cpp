/*
 * Builds Huffman tables fitted to the data in two steps. baseline_frequencies walks the blocks in
 * MCU order and counts the DC and AC symbols that code them; optimal_table turns one such
 * histogram into code lengths of at most 16 bits, a symbol list ordered by length, and the derived
 * codes. The walk must use the real scan's sampling and restart interval, or the counts describe
 * other symbols.
 */
#include "kestrine/codecs/jpeg/encode/optimal.h"

#include <algorithm>
#include <bit>

#include "kestrine/codecs/jpeg/decode/parser.h"

namespace kestrine::codecs::jpeg::encode {

namespace huffman {

namespace {

constexpr std::uint64_t MERGE_LIMIT = 1'000'000'000;
// Lies above the limit at which both searches start, so an entry merged into another is never
// picked again.
constexpr std::uint64_t MERGED = MERGE_LIMIT + 1;
constexpr std::size_t MAX_CODE_SIZE = 32;

struct Live {
  std::uint16_t symbol;
  std::uint64_t freq;
  std::uint64_t size = 0;
  std::int32_t link = -1;
};

// The tree's code size per live entry, or nothing when it cannot be built as
// one tree within MAX_CODE_SIZE levels.
bool code_sizes(const SymbolCounts& counts, std::vector<Live>& live) {
  live.clear();
  for (std::uint16_t s = 0; s < 256; ++s)
    if (counts[s] != 0) live.push_back({s, counts[s]});
  // The extra symbol 256 takes up one code, so that no real symbol ends up with the all-ones code
  // JPEG forbids.
  live.push_back({256, 1});
  std::size_t merges = 0;
  for (;;) {
    std::uint64_t low = MERGE_LIMIT, next = MERGE_LIMIT;
    std::int32_t c1 = -1, c2 = -1;
    for (std::size_t i = 0; i < live.size(); ++i) {
      const std::uint64_t f = live[i].freq;
      // On equal counts the later entry wins. Counts 5, 2 and the reserved 1 merge 1 with 2, then
      // 3 with 5, giving sizes 1, 2 and 2.
      if (f <= low) {
        c2 = c1;
        next = low;
        c1 = static_cast<std::int32_t>(i);
        low = f;
      } else if (f <= next) {
        c2 = static_cast<std::int32_t>(i);
        next = f;
      }
    }
    if (c2 < 0) break;
    ++merges;
    auto& a = live[static_cast<std::size_t>(c1)];
    auto& b = live[static_cast<std::size_t>(c2)];
    a.freq = a.freq > UINT64_MAX - b.freq ? UINT64_MAX : a.freq + b.freq;
    b.freq = MERGED;
    // Every entry of c1's subtree sinks one level. The chain of c2 is linked to its tail only
    // afterwards, so that its entries are deepened once, by the second loop.
    std::int32_t e = c1;
    for (;;) {
      auto& n = live[static_cast<std::size_t>(e)];
      if (++n.size > MAX_CODE_SIZE) return false;
      if (n.link < 0) break;
      e = n.link;
    }
    live[static_cast<std::size_t>(e)].link = c2;
    for (e = c2; e >= 0; e = live[static_cast<std::size_t>(e)].link)
      if (++live[static_cast<std::size_t>(e)].size > MAX_CODE_SIZE) return false;
  }
  // A sum that grew past the merge limit leaves more than one tree.
  return merges + 1 == live.size();
}

}  // namespace

OptimalTable optimal_table(const SymbolCounts& counts) {
  SymbolCounts c = counts;
  std::vector<Live> live;
  // Halving helps when the tree was too deep or a sum passed the merge limit; used symbols stay at
  // 1 or more so that none loses its code.
  while (!code_sizes(c, live))
    for (auto& v : c) v = v == 0 ? 0 : std::max<std::uint64_t>(1, v / 2);

  std::array<std::uint64_t, MAX_CODE_SIZE + 2> count{};
  for (const auto& e : live) ++count[e.size];
  // Shortens codes past 16 bits a pair at a time: one takes the pair's prefix, the other shares a
  // split code of length j. With 2 codes of 17 bits, none of 15 and 3 of 14, length 16 gains one,
  // and 15 and 14 end with 2 each.
  for (std::size_t len = MAX_CODE_SIZE; len > 16; --len) {
    while (count[len] > 0) {
      std::size_t j = len - 2;
      while (count[j] == 0) --j;
      count[len] -= 2;
      count[len - 1] += 1;
      count[j + 1] += 2;
      count[j] -= 1;
    }
  }
  // Drops the reserved code from the longest length in use; with no counts at all, len stops at 0
  // and the table stays empty.
  std::size_t len = 16;
  while (len > 0 && count[len] == 0) --len;
  count[len] -= 1;

  OptimalTable t;
  for (std::size_t i = 0; i < 16; ++i) t.bits[i] = static_cast<std::uint8_t>(count[i + 1]);
  // Lengths may have been adjusted since, but the order by tree size still says which symbols get
  // the shorter codes.
  std::sort(live.begin(), live.end(),
            [](const Live& a, const Live& b) { return a.size != b.size ? a.size < b.size : a.symbol < b.symbol; });
  for (const auto& e : live)
    if (e.symbol != 256) t.values.push_back(static_cast<std::uint8_t>(e.symbol));
  t.derived = DerivedTable::build(t.bits, t.values);
  return t;
}

}  // namespace huffman

namespace {

void bump(std::uint64_t& v, std::uint64_t by = 1) { v = v > UINT64_MAX - by ? UINT64_MAX : v + by; }

std::size_t magnitude(std::int32_t v) {
  return static_cast<std::size_t>(std::bit_width(static_cast<std::uint32_t>(v < 0 ? -v : v)));
}

}  // namespace

CodecResult<BaselineFrequencies> baseline_frequencies(std::span<const CompData> components, std::uint8_t hmax,
                                                      std::uint8_t vmax, std::uint16_t restart_interval,
                                                      const WorkToken* token) {
  BaselineFrequencies f;
  if (components.empty()) return f;
  const CompData& first = components[0];
  const std::size_t mcus_x = (first.blocks_w + hmax - 1) / hmax;
  const std::size_t mcus_y = (first.blocks_h + vmax - 1) / vmax;
  std::array<std::int32_t, 4> pred{};
  std::uint32_t countdown = restart_interval;
  // Coefficient positions left until the next poll, on top of the poll per MCU row.
  std::uint64_t positions = 1024;
  for (std::size_t my = 0; my < mcus_y; ++my) {
    if (token)
      if (auto c = check_cancelled(token); !c) return std::unexpected(std::move(c.error()));
    for (std::size_t mx = 0; mx < mcus_x; ++mx) {
      if (restart_interval != 0 && countdown == 0) {
        pred = {};
        countdown = restart_interval;
      }
      for (std::size_t p = 0; p < components.size(); ++p) {
        const CompData& c = components[p];
        auto& dc = f.dc[c.dc_table];
        auto& ac = f.ac[c.ac_table];
        for (std::size_t i = 0; i < c.v; ++i) {
          for (std::size_t j = 0; j < c.h; ++j) {
            const std::size_t row = my * c.v + i, col = mx * c.h + j;
            // A filler block past the grid counts as difference 0 and end of block and leaves the
            // predictor alone; 5 blocks at h = 2 give one in the third MCU.
            if (row >= c.blocks_h || col >= c.blocks_w) {
              bump(dc[0]);
              bump(ac[0x00]);
              continue;
            }
            const CoefficientBlock& b = c.blocks[row * c.blocks_w + col];
            bump(dc[magnitude(b[0] - pred[p])]);
            pred[p] = b[0];
            std::size_t run = 0;
            for (std::size_t k = 1; k < 64; ++k) {
              if (token) {
                if (positions <= 1) {
                  positions = 1024;
                  if (auto e = check_cancelled(token); !e) return std::unexpected(std::move(e.error()));
                } else {
                  --positions;
                }
              }
              const std::int32_t x = b[ZIGZAG[k]];
              if (x == 0) {
                ++run;
                continue;
              }
              if (run >= 16) {
                // A run of 35 counts F0 twice and leaves 3 for the symbol below.
                bump(ac[0xF0], run / 16);
                run %= 16;
              }
              bump(ac[run << 4 | magnitude(x)]);
              run = 0;
            }
            if (run > 0) bump(ac[0x00]);
          }
        }
      }
      if (countdown > 0) --countdown;
    }
  }
  return f;
}

}  // namespace kestrine::codecs::jpeg::encode
