/*
 * Turns symbol counts into prefix codes and writes those codes to the bitstream. Building smooths
 * a copy of the counts, derives leaf depths from a merge tree, flattens the counts until the
 * depths fit the limit, then numbers the codes from the lengths alone. Writing picks a short form
 * or run-length tokens, and for the tokens it calls the builder again on their own 19-symbol
 * alphabet. Callers build first, write second and encode data last, because writing may clear the
 * lengths and codes. One scratch object carries the work vectors through all of this, so two calls
 * must not share it at once.
 */
#include "kestrine/codecs/webp/native/encoder/huffman.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace kestrine::codecs::webp::native {

namespace {

// One check every 64 steps of a loop.
struct Every64 {
  const WorkToken* token;
  std::uint64_t steps = 0;
  EncodeStep step() {
    if (token == nullptr || ++steps % 64 != 0) return {};
    return check_cancelled(token);
  }
};

// Mirrors the low len bits: 110 with len 3 becomes 011. The result holds 16 bits, so len must not
// exceed 16.
std::uint16_t reverse_bits(std::uint32_t code, unsigned len) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < len; ++i) r = (r << 1) | ((code >> i) & 1);
  return static_cast<std::uint16_t>(r);
}

// Evens out stretches of near-equal counts, except runs that already suit
// run-length coding, so that the code lengths compress better.
EncodeStep smooth_counts(std::vector<std::uint32_t>& c, std::vector<std::uint8_t>& marks, const WorkToken* token) {
  Every64 ticks{token};
  std::size_t end = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    WEBP_ENC_TRY(ticks.step());
    if (c[i] != 0) end = i + 1;
  }
  if (end == 0) return {};
  marks.assign(c.size(), 0);
  std::uint32_t value = c[0];
  std::size_t run = 0;
  for (std::size_t i = 0; i <= end; ++i) {
    WEBP_ENC_TRY(ticks.step());
    // The extra pass at i == end closes the last run; the short circuit keeps c[i] from being read
    // there.
    if (i == end || c[i] != value) {
      if ((value == 0 && run >= 5) || (value != 0 && run >= 7))
        std::fill(marks.begin() + static_cast<std::ptrdiff_t>(i - run), marks.begin() + static_cast<std::ptrdiff_t>(i), 1);
      if (i < end) value = c[i];
      run = 1;
    } else {
      ++run;
    }
  }
  std::uint64_t stride = 0, sum = 0, ref = c[0];
  for (std::size_t i = 0; i <= end; ++i) {
    WEBP_ENC_TRY(ticks.step());
    // A marked entry, or the one right after it, ends the stretch, so marked runs are never
    // averaged into their neighbours.
    const bool extends = i < end && !marks[i] && !(i > 0 && marks[i - 1]) &&
                         (c[i] > ref ? c[i] - ref : ref - c[i]) < 4;
    if (extends) {
      ++stride;
      sum += c[i];
      if (stride >= 4) ref = (sum + stride / 2) / stride;
      continue;
    }
    if (stride >= 4 || (stride == 3 && sum == 0)) {
      // The mean is rounded, and kept at 1 or more when any count is nonzero, so no used symbol
      // loses its code. Counts 5, 6, 4, 5 give (20 + 2) / 4 = 5 for all four. A zero inside such a
      // stretch can become nonzero and then gets a code too.
      const std::uint64_t v = sum == 0 ? 0 : std::max<std::uint64_t>(1, (sum + stride / 2) / stride);
      for (std::size_t k = i - stride; k < i; ++k) c[k] = static_cast<std::uint32_t>(v);
    }
    if (i + 3 < end)
      ref = (std::uint64_t{c[i]} + c[i + 1] + c[i + 2] + c[i + 3] + 2) / 4;
    else
      ref = i < end ? c[i] : 0;
    if (i < end) {
      stride = 1;
      sum = c[i];
    }
  }
  return {};
}

// Depths of a tree whose leaves carry every nonzero count raised to `floor`.
EncodeStep tree_depths(const std::vector<std::uint32_t>& c, std::uint64_t floor, HuffmanScratch& s,
                       std::span<std::uint8_t> lengths, const WorkToken* token) {
  Every64 ticks{token};
  s.nodes.clear();
  s.items.clear();
  for (std::size_t i = 0; i < c.size(); ++i) {
    WEBP_ENC_TRY(ticks.step());
    if (c[i] == 0) continue;
    s.items.push_back({i, static_cast<std::uint32_t>(s.nodes.size()), std::max<std::uint64_t>(c[i], floor)});
    s.nodes.push_back({false, static_cast<std::uint32_t>(i), 0, 0});
  }
  std::uint64_t comparisons = 0;
  std::sort(s.items.begin(), s.items.end(), [&](const auto& a, const auto& b) {
    ++comparisons;
    // Ties fall back to the symbol, which makes the order total and the result independent of how
    // std::sort treats equal elements. The rarest item ends up at the back, where it is cheap to
    // pop.
    return a.count != b.count ? a.count > b.count : a.symbol < b.symbol;
  });
  // The comparator cannot return an error from inside std::sort, so the checks owed for its
  // comparisons are made afterwards.
  if (token)
    for (std::uint64_t k = comparisons / 64; k > 0; --k) WEBP_ENC_TRY(check_cancelled(token));
  while (s.items.size() > 1) {
    WEBP_ENC_TRY(check_token(token));
    const auto first = s.items.back();
    s.items.pop_back();
    const auto second = s.items.back();
    s.items.pop_back();
    const HuffmanScratch::Item merged{~std::uint64_t{0}, static_cast<std::uint32_t>(s.nodes.size()),
                                      first.count + second.count};
    s.nodes.push_back({true, 0, first.node, second.node});
    std::size_t pos = 0;
    Every64 scan{token};
    // Stopping at the first count not above the merged one places the new node before its equals.
    // It is then popped after them, which favours shallower trees.
    while (pos < s.items.size() && s.items[pos].count > merged.count) {
      WEBP_ENC_TRY(scan.step());
      ++pos;
    }
    s.items.insert(s.items.begin() + static_cast<std::ptrdiff_t>(pos), merged);
  }
  std::fill(lengths.begin(), lengths.end(), 0);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> stack;
  // Needs at least one item; build_huffman_tree handles populations of no or one symbol before it
  // gets here.
  stack.push_back({s.items[0].node, 0});
  while (!stack.empty()) {
    WEBP_ENC_TRY(check_token(token));
    const auto [node, depth] = stack.back();
    stack.pop_back();
    const auto& nd = s.nodes[node];
    if (nd.internal) {
      stack.push_back({nd.second, static_cast<std::uint8_t>(depth + 1)});
      stack.push_back({nd.first, static_cast<std::uint8_t>(depth + 1)});
    } else {
      lengths[nd.symbol] = depth;
    }
  }
  return {};
}

constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6,
                                                            7,  8,  9, 10, 11, 12, 13, 14, 15};

}  // namespace

EncodeStep build_huffman_tree(std::span<const std::uint32_t> counts, std::span<std::uint8_t> lengths,
                              std::span<std::uint16_t> codes, HuffmanScratch& scratch, unsigned limit,
                              const WorkToken* token) {
  WEBP_ENC_TRY(check_token(token));
  auto& c = scratch.counts;
  c.assign(counts.begin(), counts.end());
  WEBP_ENC_TRY(smooth_counts(c, scratch.marks, token));
  std::fill(lengths.begin(), lengths.end(), 0);
  std::fill(codes.begin(), codes.end(), 0);
  std::size_t nonzero = 0, only = 0;
  // Counted after smoothing, since smoothing can add used symbols.
  for (std::size_t i = 0; i < c.size(); ++i)
    if (c[i] != 0) ++nonzero, only = i;
  if (nonzero == 0) return {};
  if (nonzero == 1) {
    lengths[only] = 1;
    return {};
  }
  Every64 ticks{token};
  // Raising the small counts to a doubled floor flattens the tree. Counts 1, 1, 2, 4 give depths
  // 3, 3, 2, 1; with floor 2 they act as 2, 2, 2, 4 and every depth is 2. The loop ends only if
  // 2^limit is at least the number of used symbols, because equal counts still need that many
  // leaves.
  for (std::uint64_t floor = 1;; floor *= 2) {
    WEBP_ENC_TRY(tree_depths(c, floor, scratch, lengths, token));
    unsigned longest = 0;
    for (std::uint8_t l : lengths) {
      WEBP_ENC_TRY(ticks.step());
      longest = std::max<unsigned>(longest, l);
    }
    if (longest <= limit) break;
  }
  std::uint32_t next = 0;
  for (unsigned len = 1; len <= limit; ++len) {
    WEBP_ENC_TRY(check_token(token));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      WEBP_ENC_TRY(ticks.step());
      // Codes of one length are handed out in symbol order, as a decoder rebuilds them from the
      // lengths alone. Lengths 1, 2, 3, 3 give 0, 10, 110, 111, stored reversed as 0, 01, 011,
      // 111.
      if (lengths[i] == len) codes[i] = reverse_bits(next++, len);
    }
    next <<= 1;
  }
  return {};
}

EncodeStep compressed_huffman_tokens_with_checkpoint(std::span<const std::uint8_t> lengths,
                                                     std::vector<CodeLengthToken>& tokens,
                                                     const WorkToken* token) {
  tokens.clear();
  auto push = [&](std::uint8_t code, std::uint8_t extra) -> EncodeStep {
    tokens.push_back({code, extra});
    if (token != nullptr && tokens.size() % 16 == 0) return check_cancelled(token);
    return {};
  };
  Every64 scan{token};
  // The format takes 8 as the previous length before any nonzero one is seen, so a leading run of
  // 8s can start with a repeat code.
  std::uint8_t previous = 8;
  for (std::size_t i = 0; i < lengths.size();) {
    const std::uint8_t v = lengths[i];
    std::size_t j = i;
    while (j < lengths.size() && lengths[j] == v) {
      WEBP_ENC_TRY(scan.step());
      ++j;
    }
    std::size_t r = j - i;
    i = j;
    if (v == 0) {
      while (r > 0) {
        if (r < 3) {
          for (; r > 0; --r) WEBP_ENC_TRY(push(0, 0));
        } else if (r < 11) {
          WEBP_ENC_TRY(push(17, static_cast<std::uint8_t>(r - 3)));
          r = 0;
        } else if (r < 139) {
          WEBP_ENC_TRY(push(18, static_cast<std::uint8_t>(r - 11)));
          r = 0;
        } else {
          // Code 18 covers at most 138 zeros: 150 zeros become 18 with extra 127, then 18 with
          // extra 1 for the other 12.
          WEBP_ENC_TRY(push(18, 127));
          r -= 138;
        }
      }
      // Leaves previous alone, since code 16 repeats the last nonzero length even across zeros.
      continue;
    }
    if (v != previous) {
      WEBP_ENC_TRY(push(v, 0));
      --r;
    }
    while (r > 0) {
      if (r < 3) {
        for (; r > 0; --r) WEBP_ENC_TRY(push(v, 0));
      } else if (r < 7) {
        WEBP_ENC_TRY(push(16, static_cast<std::uint8_t>(r - 3)));
        r = 0;
      } else {
        WEBP_ENC_TRY(push(16, 3));
        r -= 6;
      }
    }
    previous = v;
  }
  return {};
}

EncodeStep write_huffman_code(BitWriter& w, std::span<std::uint8_t> lengths, std::span<std::uint16_t> codes,
                              HuffmanScratch& scratch, const WorkToken* token) {
  Every64 ticks{token};
  std::array<std::size_t, 3> found{};
  std::size_t k = 0;
  for (std::size_t s = 0; s < lengths.size() && k < 3; ++s) {
    WEBP_ENC_TRY(ticks.step());
    if (lengths[s] != 0) found[k++] = s;
  }
  // The short form has 8 bits per symbol at most, so a symbol of 256 or more forces the long form
  // even when it is the only one. With no symbol used, symbol 0 is written.
  if (k <= 2 && (k == 0 || found[0] < 256) && (k < 2 || found[1] < 256)) {
    const std::size_t s0 = k == 0 ? 0 : found[0];
    WEBP_ENC_TRY(w.write_bits(1, 1));
    WEBP_ENC_TRY(w.write_bits(k == 2 ? 1 : 0, 1));
    if (s0 < 2) {
      WEBP_ENC_TRY(w.write_bits(0, 1));
      WEBP_ENC_TRY(w.write_bits(s0, 1));
    } else {
      WEBP_ENC_TRY(w.write_bits(1, 1));
      WEBP_ENC_TRY(w.write_bits(s0, 8));
    }
    if (k == 2) WEBP_ENC_TRY(w.write_bits(found[1], 8));
    std::fill(lengths.begin(), lengths.end(), 0);
    std::fill(codes.begin(), codes.end(), 0);
    // A lone symbol keeps length 0 and costs no data bits; two symbols get the one-bit codes 0 and
    // 1 in ascending order.
    if (k == 2) {
      lengths[s0] = lengths[found[1]] = 1;
      codes[found[1]] = 1;
    }
    return {};
  }

  auto& tokens = scratch.tokens;
  WEBP_ENC_TRY(compressed_huffman_tokens_with_checkpoint(lengths, tokens, token));
  std::array<std::uint32_t, 19> histogram{};
  for (const auto& t : tokens) ++histogram[t.code];
  std::array<std::uint8_t, 19> cl_lengths{};
  std::array<std::uint16_t, 19> cl_codes{};
  // Reuses scratch while tokens still refers into it; this works because the builder never touches
  // scratch.tokens. The limit is 7 because each of these lengths is stored in 3 bits.
  WEBP_ENC_TRY(build_huffman_tree(histogram, cl_lengths, cl_codes, scratch, 7, token));
  WEBP_ENC_TRY(w.write_bits(0, 1));
  std::size_t num = 19;
  while (num > 4 && cl_lengths[CODE_LENGTH_ORDER[num - 1]] == 0) {
    WEBP_ENC_TRY(check_token(token));
    --num;
  }
  WEBP_ENC_TRY(w.write_bits(num - 4, 4));
  for (std::size_t j = 0; j < num; ++j) WEBP_ENC_TRY(w.write_bits(cl_lengths[CODE_LENGTH_ORDER[j]], 3));
  // A code with one symbol takes no bits when read, though its length was just written as 1. This
  // happens for 256 lengths of 8, which become 43 tokens of code 16. Clearing must come before
  // tail_bits is summed, which uses these lengths.
  if (std::count_if(cl_lengths.begin(), cl_lengths.end(), [](std::uint8_t l) { return l != 0; }) <= 1) {
    cl_lengths.fill(0);
    cl_codes.fill(0);
  }
  // Trailing zero runs may be left to the decoder's implicit zeros when
  // they cost more than the field that says where the tokens stop.
  std::size_t kept = tokens.size();
  std::uint64_t tail_bits = 0;
  while (kept > 0) {
    const std::uint8_t code = tokens[kept - 1].code;
    if (code != 0 && code != 17 && code != 18) break;
    tail_bits += cl_lengths[code] + (code == 17 ? 3 : code == 18 ? 7 : 0);
    --kept;
  }
  const bool trimmed = tail_bits >= 13;
  WEBP_ENC_TRY(w.write_bits(trimmed ? 1 : 0, 1));
  std::size_t count = tokens.size();
  if (trimmed) {
    count = kept;
    if (kept == 2) {
      WEBP_ENC_TRY(w.write_bits(0, 5));
    } else {
      // Stores kept - 2 in an even number of bits: kept 10 gives 8, so pairs is 2, written as 1 in
      // 3 bits and then 8 in 4 bits. Kept 2 has its own branch because bit_width(0) - 1 would be
      // negative. Lengths of a full code reach at least 2, as 2, 2, 2, 2 gives the tokens 2 and
      // 16.
      const unsigned nb = static_cast<unsigned>(std::bit_width(kept - 2) - 1);
      const unsigned pairs = nb / 2 + 1;
      WEBP_ENC_TRY(w.write_bits(pairs - 1, 3));
      WEBP_ENC_TRY(w.write_bits(kept - 2, 2 * pairs));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if ((i + 1) % 16 == 0 || i + 1 == count) WEBP_ENC_TRY(check_token(token));
    const auto t = tokens[i];
    WEBP_ENC_TRY(w.write_bits(cl_codes[t.code], cl_lengths[t.code]));
    if (t.code == 16) WEBP_ENC_TRY(w.write_bits(t.extra, 2));
    if (t.code == 17) WEBP_ENC_TRY(w.write_bits(t.extra, 3));
    if (t.code == 18) WEBP_ENC_TRY(w.write_bits(t.extra, 7));
  }
  // Reached with a single symbol of 256 or more: its length had to be stored, but the data must
  // spend no bits on it.
  if (std::count_if(lengths.begin(), lengths.end(), [](std::uint8_t l) { return l != 0; }) == 1) {
    std::fill(lengths.begin(), lengths.end(), 0);
    std::fill(codes.begin(), codes.end(), 0);
  }
  return {};
}

}  // namespace kestrine::codecs::webp::native
