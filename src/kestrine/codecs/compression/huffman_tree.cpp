/*
 * Builds length-limited Huffman codes and writes them in the header of a dynamic block. build_tree
 * turns frequencies into lengths, codes and bit costs. scan_tree then counts the symbols that
 * describe those lengths, from which the caller builds a third tree, and send_trees writes
 * everything out. Counting and sending share walk_tree, so the third tree has a code for each
 * symbol sent.
 */
#include "kestrine/codecs/compression/huffman_tree.h"

#include <algorithm>

namespace kestrine::codecs::compression {

namespace {
constexpr std::array<std::uint8_t, 286> make_static_lit() {
  std::array<std::uint8_t, 286> l{};
  for (unsigned s = 0; s < 286; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return l;
}
constexpr std::array<std::uint8_t, 286> STATIC_LIT = make_static_lit();
constexpr std::array<std::uint8_t, 30> STATIC_DIST = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                                      5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
constexpr std::array<std::uint8_t, 19> BL_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

constexpr unsigned HEAP_SIZE = 2 * Tree::MAX_SYMBOLS + 1;

// Symbols are nodes 0 to n - 1 and joined nodes follow from n. heap[1..heap_len] is a min-heap on
// frequency; as it shrinks, the nodes taken out are stored from the top end of the same array
// downwards.
struct Nodes {
  std::array<std::uint32_t, HEAP_SIZE> freq;
  std::array<std::uint16_t, HEAP_SIZE> len;
  std::array<std::uint16_t, HEAP_SIZE> parent;
  std::array<std::uint8_t, HEAP_SIZE> depth;
  std::array<std::uint16_t, HEAP_SIZE + 1> heap;
  unsigned heap_len;

  bool smaller(unsigned a, unsigned b) const {
    // On equal frequency the shallower node comes first, which keeps the tree flat.
    return freq[a] < freq[b] || (freq[a] == freq[b] && depth[a] <= depth[b]);
  }
  void pq_down(unsigned k) {
    unsigned v = heap[k];
    unsigned j = k << 1;
    while (j <= heap_len) {
      if (j < heap_len && smaller(heap[j + 1], heap[j])) ++j;
      if (smaller(v, heap[j])) break;
      heap[k] = heap[j];
      k = j;
      j <<= 1;
    }
    heap[k] = static_cast<std::uint16_t>(v);
  }
};
}  // namespace

const TreeDesc LIT_DESC = {286, 15, LENGTH_EXTRA.data(), 257, STATIC_LIT.data()};
const TreeDesc DIST_DESC = {30, 15, DIST_EXTRA.data(), 0, STATIC_DIST.data()};
// There is no fixed counterpart for this code, so fixed_bits stays 0.
const TreeDesc BL_DESC = {19, 7, BL_EXTRA.data(), 0, nullptr};

void build_tree(std::span<const std::uint32_t> freq, const TreeDesc& d, Tree& out) {
  const unsigned n = d.symbol_count;
  const unsigned heap_size = 2 * n + 1;
  Nodes t;
  t.heap_len = 0;
  unsigned heap_max = heap_size;
  int last = -1;
  std::int64_t dyn = 0, fix = 0;
  for (unsigned s = 0; s < n; ++s) {
    t.freq[s] = freq[s];
    t.depth[s] = 0;
    t.len[s] = 0;
    if (freq[s] != 0) {
      t.heap[++t.heap_len] = static_cast<std::uint16_t>(s);
      last = static_cast<int>(s);
    }
  }
  // Codes need at least two symbols.
  while (t.heap_len < 2) {
    // Adds a symbol with frequency 1 and takes its cost off in advance. A block without matches
    // gets distance symbols 0 and 1: dyn starts at -2 and fix at -10, and their lengths of 1 and 5
    // bits later bring both back to 0.
    unsigned node = last < 2 ? static_cast<unsigned>(++last) : 0;
    t.heap[++t.heap_len] = static_cast<std::uint16_t>(node);
    t.freq[node] = 1;
    t.depth[node] = 0;
    dyn -= 1;
    if (d.static_len) fix -= d.static_len[node];
  }
  for (unsigned k = t.heap_len / 2; k >= 1; --k) t.pq_down(k);

  unsigned node = n;
  do {
    unsigned a = t.heap[1];
    t.heap[1] = t.heap[t.heap_len--];
    t.pq_down(1);
    unsigned b = t.heap[1];
    // The two rarest nodes are stored downwards from the top, so the array ends up with the root
    // first and each parent before its children. The length pass below depends on that order.
    t.heap[--heap_max] = static_cast<std::uint16_t>(a);
    t.heap[--heap_max] = static_cast<std::uint16_t>(b);
    t.freq[node] = t.freq[a] + t.freq[b];
    t.depth[node] = static_cast<std::uint8_t>(std::max(t.depth[a], t.depth[b]) + 1);
    t.parent[a] = t.parent[b] = static_cast<std::uint16_t>(node);
    t.heap[1] = static_cast<std::uint16_t>(node++);
    t.pq_down(1);
  } while (t.heap_len >= 2);
  t.heap[--heap_max] = t.heap[1];

  // Lengths from the root down, cut at the limit.
  std::array<std::uint16_t, 16> count{};
  const unsigned limit = d.length_limit;
  int overflow = 0;
  t.len[t.heap[heap_max]] = 0;
  for (unsigned h = heap_max + 1; h < heap_size; ++h) {
    unsigned m = t.heap[h];
    // The parent's length is already final here, cut to the limit if need be.
    unsigned bits = t.len[t.parent[m]] + 1u;
    if (bits > limit) {
      bits = limit;
      ++overflow;
    }
    t.len[m] = static_cast<std::uint16_t>(bits);
    // Joined nodes lie above every symbol; they pass their length on to children but have no code
    // or cost.
    if (static_cast<int>(m) > last) continue;
    ++count[bits];
    unsigned xbits = m >= d.first_extra_symbol ? d.extra[m - d.first_extra_symbol] : 0;
    std::int64_t f = t.freq[m];
    dyn += f * static_cast<std::int64_t>(bits + xbits);
    if (d.static_len) fix += f * static_cast<std::int64_t>(d.static_len[m] + xbits);
  }
  if (overflow != 0) {
    do {
      // Cutting lengths leaves more codes than the limit has room for. Each round takes a leaf
      // from the deepest level above the limit and moves it one level down, with an overlong leaf
      // as its sibling. With limit 7 and a leaf at 6, count[6] drops by 1 and count[7] rises by 2
      // - 1.
      unsigned bits = limit - 1;
      while (count[bits] == 0) --bits;
      --count[bits];
      count[bits + 1] += 2;
      --count[limit];
      overflow -= 2;
    } while (overflow > 0);
    // Hands the corrected lengths out again, longest first, starting from the rarest nodes at the
    // end of the array. A symbol of frequency 3 going from 6 to 7 bits adds 3 to dyn.
    unsigned h = heap_size;
    for (unsigned bits = limit; bits != 0; --bits) {
      unsigned k = count[bits];
      while (k != 0) {
        unsigned m = t.heap[--h];
        if (static_cast<int>(m) > last) continue;
        if (t.len[m] != bits) {
          dyn += (static_cast<std::int64_t>(bits) - t.len[m]) * static_cast<std::int64_t>(t.freq[m]);
          t.len[m] = static_cast<std::uint16_t>(bits);
        }
        --k;
      }
    }
  }

  // Finds the first code of each length. Counts of 1, 1 and 2 for lengths 1 to 3 give first codes
  // 0, 2 and 6, that is 0, 10 and 110, with 111 for the second 3-bit symbol.
  std::array<std::uint16_t, 16> next_code{};
  std::uint16_t code = 0;
  for (unsigned bits = 1; bits <= 15; ++bits) {
    code = static_cast<std::uint16_t>((code + count[bits - 1]) << 1);
    next_code[bits] = code;
  }
  out.len.fill(0);
  out.code.fill(0);
  for (int s = 0; s <= last; ++s) {
    unsigned l = t.len[s];
    out.len[s] = static_cast<std::uint16_t>(l);
    if (l == 0) continue;
    // Codes of one length rise with the symbol, which lets a decoder rebuild them from lengths
    // alone. They are reversed because the writer puts out the low bit first.
    out.code[s] = static_cast<std::uint16_t>(reverse_code(next_code[l]++, l));
  }
  out.last_symbol = last;
  out.dynamic_bits = dyn;
  out.fixed_bits = fix;
}

namespace {
// The run-length walk shared by scan_tree and send_tree; `emit` receives
// (symbol, times) for plain lengths and (16/17/18, extra value).
template <class Emit>
void walk_tree(const Tree& tree, int last_symbol, Emit&& emit) {
  // Equals no real length, so the run at the last symbol always ends and is written.
  constexpr int NONE = 0xFFFF;
  int prevlen = -1;
  int nextlen = last_symbol >= 0 ? tree.len[0] : NONE;
  int count = 0;
  // A new nonzero length is sent once before code 16 can repeat it 3 to 6 times, hence 4 and 7.
  // Eight lengths of 5 become a plain 5, a repeat of 6 and another plain 5.
  int max_count = 7, min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  for (int n = 0; n <= last_symbol; ++n) {
    int curlen = nextlen;
    nextlen = n + 1 <= last_symbol ? tree.len[n + 1] : NONE;
    if (++count < max_count && curlen == nextlen) continue;
    if (count < min_count) {
      emit.plain(curlen, count);
    } else if (curlen != 0) {
      if (curlen != prevlen) {
        emit.plain(curlen, 1);
        --count;
      }
      emit.repeat(16, count - 3, 2);
    } else if (count <= 10) {
      emit.repeat(17, count - 3, 3);
    } else {
      // Code 18 covers 11 to 138 zeros; the largest value, 127, just fills its 7 bits.
      emit.repeat(18, count - 11, 7);
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) max_count = 138, min_count = 3;
    else if (curlen == nextlen) max_count = 6, min_count = 3;
    else max_count = 7, min_count = 4;
  }
}
}  // namespace

void scan_tree(const Tree& tree, int last_symbol, std::span<std::uint32_t, 19> bl_freq) {
  struct {
    std::span<std::uint32_t, 19> f;
    void plain(int len, int times) { f[len] += static_cast<std::uint32_t>(times); }
    void repeat(int sym, int, int) { f[sym] += 1; }
  } e{bl_freq};
  walk_tree(tree, last_symbol, e);
}

void send_tree(const Tree& tree, int last_symbol, const Tree& bl, BitWriter& w) {
  struct {
    const Tree& bl;
    BitWriter& w;
    void plain(int len, int times) {
      for (int i = 0; i < times; ++i) w.put(bl.code[len], bl.len[len]);
    }
    void repeat(int sym, int value, int bits) {
      w.put(bl.code[sym], bl.len[sym]);
      w.put(static_cast<std::uint32_t>(value), static_cast<unsigned>(bits));
    }
  } e{bl, w};
  walk_tree(tree, last_symbol, e);
}

void send_trees(const Tree& lit, const Tree& dist, const Tree& bl, int last_order_position, BitWriter& w) {
  // Symbol 256 is always used, so this cannot go negative; a last symbol of 285 is sent as 29.
  w.put(static_cast<std::uint32_t>(lit.last_symbol - 256), 5);
  w.put(static_cast<std::uint32_t>(dist.last_symbol), 5);
  w.put(static_cast<std::uint32_t>(last_order_position - 3), 4);
  // Three bits suffice because BL_DESC limits these lengths to 7.
  for (int r = 0; r <= last_order_position; ++r) w.put(bl.len[CODE_LENGTH_ORDER[r]], 3);
  send_tree(lit, lit.last_symbol, bl, w);
  send_tree(dist, dist.last_symbol, bl, w);
}

}  // namespace kestrine::codecs::compression
