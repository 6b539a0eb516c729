#include "kestrine/codecs/compression/inflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "common/checked.h"
#include "kestrine/codecs/compression/adler32.h"
#include "kestrine/codecs/compression/deflate_tables.h"

namespace kestrine::codecs::compression {

namespace {

constexpr std::string_view MSG_SHORT =
    "invalid compressed stream: zlib stream is shorter than its header and trailer";
constexpr std::string_view MSG_HEADER =
    "invalid compressed stream: zlib header is invalid or requests a preset dictionary";
constexpr std::string_view MSG_STORED_LEN =
    "invalid compressed stream: stored DEFLATE length complement does not match";
constexpr std::string_view MSG_REPEAT_FIRST =
    "invalid compressed stream: repeat code appears before any code length";
constexpr std::string_view MSG_REPEAT_OVER =
    "invalid compressed stream: repeated code lengths exceed their table";
constexpr std::string_view MSG_BTYPE = "invalid compressed stream: DEFLATE block type is reserved";
constexpr std::string_view MSG_ADLER =
    "invalid compressed stream: zlib Adler-32 checksum does not match";
constexpr std::string_view MSG_LIT_RESERVED =
    "invalid compressed stream: literal/length symbol is reserved";
constexpr std::string_view MSG_DIST_RESERVED =
    "invalid compressed stream: distance symbol is reserved";
constexpr std::string_view MSG_BACKREF =
    "invalid compressed stream: back-reference precedes the inflated output";
constexpr std::string_view MSG_NO_SYMBOLS =
    "invalid compressed stream: Huffman table has no symbols";
constexpr std::string_view MSG_OVERSUBSCRIBED =
    "invalid compressed stream: Huffman code lengths are oversubscribed";
constexpr std::string_view MSG_NOT_PRESENT =
    "invalid compressed stream: Huffman code is not present in the table";
constexpr std::string_view MSG_BITS = "invalid compressed stream: DEFLATE bit read exceeds the input";

enum class Fail : std::uint8_t { None, Bits, NotPresent, LitReserved, DistReserved, BackRef, Memory, Token };

// Reads the DEFLATE data least significant bit first through a 64-bit
// buffer. Bits above `cnt` in `buf` are always the true next stream bits (or
// zero), so refilling over them is harmless.
struct BitReader {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t next = 0;  // next byte not yet in buf
  std::uint64_t buf = 0;
  unsigned cnt = 0;

  // Afterwards cnt >= 56 unless every remaining bit is buffered.
  inline void refill() {
    if (len - next >= 8) {
      std::uint64_t w;
      std::memcpy(&w, data + next, 8);
      buf |= w << cnt;
      next += (63 - cnt) >> 3;
      cnt |= 56;
    } else {
      while (cnt <= 56 && next < len) {
        buf |= std::uint64_t{data[next++]} << cnt;
        cnt += 8;
      }
    }
  }
  inline bool ensure(unsigned n) {
    if (cnt < n) refill();
    return cnt >= n;
  }
  inline std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << n) - 1));
  }
  inline void drop(unsigned n) {
    buf >>= n;
    cnt -= n;
  }
  // A checked multi-bit read (n <= 32): nothing is consumed on failure.
  inline bool read(unsigned n, std::uint32_t& v) {
    if (n == 0) {
      v = 0;
      return true;
    }
    if (!ensure(n)) return false;
    v = peek(n);
    drop(n);
    return true;
  }
  // Rounds the position up to a whole byte.
  void align() { drop(cnt & 7); }
  // Byte offset of the position; only valid when aligned.
  std::size_t byte_pos() const { return next - cnt / 8; }
  void seek_byte(std::size_t pos) {
    next = pos;
    buf = 0;
    cnt = 0;
  }
};

// Canonical Huffman decoding. Codes up to ROOT bits resolve with one table
// look-up; longer codes, misses and reads near the end of the data take the
// length-by-length path, which matches the bit-serial definition exactly.
struct Huffman {
  static constexpr unsigned ROOT = 10;
  unsigned max_len = 0;
  unsigned root_bits = 0;
  std::array<std::uint16_t, 16> count{};
  std::array<std::uint16_t, 288> sorted{};
  // entry = symbol << 8 | code length; length 0 = not resolvable here.
  std::array<std::uint32_t, 1u << ROOT> lut{};
};

inline unsigned reverse_bits(unsigned code, unsigned len) {
  unsigned r = 0;
  for (unsigned i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Builds the canonical code of RFC 1951 section 3.2.2; returns the error
// message, empty on success.
std::string_view from_lengths(const std::uint8_t* lengths, std::size_t n, Huffman& h) {
  unsigned max_len = 0;
  for (std::size_t s = 0; s < n; ++s) max_len = std::max<unsigned>(max_len, lengths[s]);
  if (max_len == 0) return MSG_NO_SYMBOLS;
  h.count.fill(0);
  for (std::size_t s = 0; s < n; ++s)
    if (lengths[s]) ++h.count[lengths[s]];
  std::array<std::uint32_t, 16> next_code{};
  next_code[1] = 0;
  for (unsigned b = 2; b <= 15; ++b) next_code[b] = (next_code[b - 1] + h.count[b - 1]) * 2;
  std::array<std::uint32_t, 16> offset{};
  for (unsigned b = 2; b <= 15; ++b) offset[b] = offset[b - 1] + h.count[b - 1];
  h.max_len = max_len;
  h.root_bits = std::min(max_len, Huffman::ROOT);
  std::fill_n(h.lut.begin(), std::size_t{1} << h.root_bits, 0u);
  for (std::size_t s = 0; s < n; ++s) {
    unsigned l = lengths[s];
    if (l == 0) continue;
    std::uint32_t code = next_code[l];
    if ((code >> l) != 0) return MSG_OVERSUBSCRIBED;
    ++next_code[l];
    h.sorted[offset[l]++] = static_cast<std::uint16_t>(s);
    if (l <= h.root_bits) {
      std::uint32_t entry = (static_cast<std::uint32_t>(s) << 8) | l;
      for (unsigned i = reverse_bits(code, l); i < (1u << h.root_bits); i += 1u << l) h.lut[i] = entry;
    }
  }
  return {};
}

// Length by length, as if reading one bit at a time.
int decode_slow(const Huffman& h, BitReader& br, Fail& fail) {
  br.refill();
  std::uint32_t code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= h.max_len; ++len) {
    if (len > br.cnt) {
      fail = Fail::Bits;
      return -1;
    }
    code |= static_cast<std::uint32_t>(br.buf >> (len - 1)) & 1;
    std::uint32_t c = h.count[len];
    if (code - first < c) {
      br.drop(len);
      return h.sorted[index + code - first];
    }
    index += c;
    first = (first + c) << 1;
    code <<= 1;
  }
  fail = Fail::NotPresent;
  return -1;
}

inline int decode_sym(const Huffman& h, BitReader& br, Fail& fail) {
  if (br.cnt < 32) br.refill();
  std::uint32_t e = h.lut[br.peek(h.root_bits)];
  unsigned l = e & 0xFF;
  if (l != 0 && l <= br.cnt) {
    br.drop(l);
    return static_cast<int>(e >> 8);
  }
  return decode_slow(h, br, fail);
}

// The growing output; it keeps a little slack past the limit so that
// copies may run over by a word.
struct Output {
  static constexpr std::size_t SLACK = 320;
  std::vector<std::uint8_t> v;
  std::size_t n = 0;
  std::size_t limit = 0;

  // Room for at least `more` bytes past the output (never past the limit
  // plus the slack). Growth that would reach the limit goes to the limit
  // plus the slack at once, so the last bytes never cost another copy.
  bool make_room(std::size_t more = 258 + 16) {
    if (v.size() - n >= more) return true;
    std::size_t cap_max = common::saturating_add(limit, SLACK);
    std::size_t want = std::max<std::size_t>(v.size() * 2, 65536);
    want = std::max(want, common::saturating_add(n, more));
    if (want >= limit) want = cap_max;
    try {
      // Exactly this much: resize alone may double the capacity.
      v.reserve(want);
      v.resize(want);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }
};

inline void copy_match(std::uint8_t* d, std::size_t dist, std::size_t len) {
  const std::uint8_t* s = d - dist;
  if (dist >= 8) {
    // Whole words; the source is always behind what the word writes.
    for (std::size_t i = 0; i < len; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      std::memcpy(d + i, &w, 8);
    }
  } else if (dist == 1) {
    std::memset(d, s[0], len);
  } else {
    for (std::size_t i = 0; i < len; ++i) d[i] = s[i];
  }
}

enum class BlockEnd : std::uint8_t { EndOfBlock, LimitReached, Failed };

template <bool TOKEN>
BlockEnd decode_compressed(BitReader& br, const Huffman& lit, const Huffman& dist, Output& out,
                           const WorkToken* token, Fail& fail, CodecError& token_error) {
  std::uint64_t produced = 0;
  auto work = [&](std::uint64_t bytes) -> bool {
    if constexpr (TOKEN) {
      produced = common::saturating_add(produced, bytes);
      if (produced >= 1024) {
        produced = 0;
        if (auto r = check_cancelled(token); !r) {
          token_error = std::move(r.error());
          fail = Fail::Token;
          return false;
        }
      }
    }
    return true;
  };
  for (;;) {
    int sym = decode_sym(lit, br, fail);
    if (sym < 0) return BlockEnd::Failed;
    if (sym < 256) {
      if (out.n == out.limit) return BlockEnd::LimitReached;
      if (!out.make_room()) {
        fail = Fail::Memory;
        return BlockEnd::Failed;
      }
      out.v[out.n++] = static_cast<std::uint8_t>(sym);
      if (!work(1)) return BlockEnd::Failed;
      continue;
    }
    if (sym == 256) {
      if constexpr (TOKEN) {
        if (auto r = check_cancelled(token); !r) {
          token_error = std::move(r.error());
          fail = Fail::Token;
          return BlockEnd::Failed;
        }
      }
      return BlockEnd::EndOfBlock;
    }
    if (sym > 285) {
      fail = Fail::LitReserved;
      return BlockEnd::Failed;
    }
    unsigned li = static_cast<unsigned>(sym) - 257;
    std::uint32_t length = LENGTH_BASE[li];
    std::uint32_t extra;
    if (!br.read(LENGTH_EXTRA[li], extra)) {
      fail = Fail::Bits;
      return BlockEnd::Failed;
    }
    length += extra;
    int dsym = decode_sym(dist, br, fail);
    if (dsym < 0) return BlockEnd::Failed;
    if (dsym >= 30) {
      fail = Fail::DistReserved;
      return BlockEnd::Failed;
    }
    std::uint32_t distance = DIST_BASE[dsym];
    if (!br.read(DIST_EXTRA[dsym], extra)) {
      fail = Fail::Bits;
      return BlockEnd::Failed;
    }
    distance += extra;
    if (distance > out.n) {
      fail = Fail::BackRef;
      return BlockEnd::Failed;
    }
    std::size_t n = std::min<std::size_t>(length, out.limit - out.n);
    if (!out.make_room()) {
      fail = Fail::Memory;
      return BlockEnd::Failed;
    }
    copy_match(out.v.data() + out.n, distance, n);
    out.n += n;
    if (n < length) {
      if constexpr (TOKEN) {
        if (auto r = check_cancelled(token); !r) {
          token_error = std::move(r.error());
          fail = Fail::Token;
          return BlockEnd::Failed;
        }
      }
      return BlockEnd::LimitReached;
    }
    if (!work(n)) return BlockEnd::Failed;
  }
}

struct FixedTables {
  Huffman lit, dist;
  FixedTables() {
    std::array<std::uint8_t, 288> l{};
    for (unsigned s = 0; s < 288; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    from_lengths(l.data(), l.size(), lit);
    std::array<std::uint8_t, 32> d;
    d.fill(5);
    from_lengths(d.data(), d.size(), dist);
  }
};

const FixedTables& fixed_tables() {
  static const FixedTables t;
  return t;
}

}  // namespace

CodecResult<Inflated> decompress_zlib_with_limit_and_token(std::span<const std::uint8_t> input,
                                                           std::size_t limit,
                                                           const WorkToken* token) {
  auto check = [&]() { return check_cancelled(token); };
  if (auto r = check(); !r) return std::unexpected(std::move(r.error()));
  if (input.size() < 6) return std::unexpected(CodecError::need_more_data(std::string(MSG_SHORT), 6));
  unsigned cmf = input[0], flg = input[1];
  if ((cmf & 0x8F) != 8 || (flg & 0x20) != 0 || (cmf * 256 + flg) % 31 != 0)
    return std::unexpected(CodecError::malformed(std::string(MSG_HEADER)));

  BitReader br;
  br.data = input.data() + 2;
  br.len = input.size() - 6;
  const std::uint64_t need_min = static_cast<std::uint64_t>(br.len) + 1;
  auto bits_error = [&]() {
    return std::unexpected(CodecError::need_more_data(std::string(MSG_BITS), need_min));
  };
  auto malformed = [](std::string_view m) { return std::unexpected(CodecError::malformed(std::string(m))); };

  Output out;
  out.limit = limit;
  auto finish = [&](bool limit_reached) -> CodecResult<Inflated> {
    out.v.resize(out.n);
    // Copy into a tight buffer only when much of the capacity is unused; an
    // output that reached its limit keeps the few slack bytes instead.
    if (out.v.capacity() - out.n > out.n / 4) out.v.shrink_to_fit();
    return Inflated{std::move(out.v), limit_reached};
  };

  Huffman dyn_lit, dyn_dist, cl;
  for (;;) {
    if (auto r = check(); !r) return std::unexpected(std::move(r.error()));
    std::uint32_t bfinal, btype;
    if (!br.read(1, bfinal) || !br.read(2, btype)) return bits_error();
    bool limit_hit = false;
    if (btype == 0) {
      br.align();
      std::uint32_t len, nlen;
      if (!br.read(16, len) || !br.read(16, nlen)) return bits_error();
      if ((len ^ nlen) != 0xFFFF) return malformed(MSG_STORED_LEN);
      std::size_t n = std::min<std::size_t>(len, limit - out.n);
      std::size_t pos = br.byte_pos();
      std::size_t avail = br.len - pos;
      std::size_t take = std::min(n, avail);
      if (token) {
        for (std::size_t k = 1024; k <= take; k += 1024)
          if (auto r = check(); !r) return std::unexpected(std::move(r.error()));
      }
      if (avail < n) return bits_error();
      if (!out.make_room(n)) {
        return std::unexpected(CodecError::limit_exceeded(ImageError::limit_exceeded(
            std::nullopt, CodecOperation::StillDecode, ResourceLimit::PrimaryDecodedBytes, limit, out.n + n)));
      }
      if (n) std::memcpy(out.v.data() + out.n, br.data + pos, n);
      out.n += n;
      br.seek_byte(pos + n);
      if (auto r = check(); !r) return std::unexpected(std::move(r.error()));
      limit_hit = n < len;
    } else if (btype == 3) {
      return malformed(MSG_BTYPE);
    } else {
      const Huffman* lit;
      const Huffman* dist;
      if (btype == 1) {
        lit = &fixed_tables().lit;
        dist = &fixed_tables().dist;
      } else {
        std::uint32_t hlit, hdist, hclen;
        if (!br.read(5, hlit) || !br.read(5, hdist) || !br.read(4, hclen)) return bits_error();
        std::array<std::uint8_t, 19> cl_len{};
        for (unsigned i = 0; i < hclen + 4; ++i) {
          std::uint32_t v;
          if (!br.read(3, v)) return bits_error();
          cl_len[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(v);
        }
        if (auto m = from_lengths(cl_len.data(), cl_len.size(), cl); !m.empty()) return malformed(m);
        const std::size_t total = hlit + 257 + hdist + 1;
        std::array<std::uint8_t, 320> lengths{};
        std::size_t have = 0;
        while (have < total) {
          Fail f = Fail::None;
          int sym = decode_sym(cl, br, f);
          if (sym < 0) return f == Fail::Bits ? bits_error() : malformed(MSG_NOT_PRESENT);
          if (sym < 16) {
            lengths[have++] = static_cast<std::uint8_t>(sym);
            continue;
          }
          std::uint8_t value = 0;
          std::uint32_t rep, v;
          if (sym == 16) {
            if (have == 0) return malformed(MSG_REPEAT_FIRST);
            if (!br.read(2, v)) return bits_error();
            rep = 3 + v;
            value = lengths[have - 1];
          } else if (sym == 17) {
            if (!br.read(3, v)) return bits_error();
            rep = 3 + v;
          } else {
            if (!br.read(7, v)) return bits_error();
            rep = 11 + v;
          }
          if (have + rep > total) return malformed(MSG_REPEAT_OVER);
          std::fill_n(lengths.begin() + have, rep, value);
          have += rep;
        }
        if (auto m = from_lengths(lengths.data(), hlit + 257, dyn_lit); !m.empty()) return malformed(m);
        if (auto m = from_lengths(lengths.data() + hlit + 257, hdist + 1, dyn_dist); !m.empty())
          return malformed(m);
        if (auto r = check(); !r) return std::unexpected(std::move(r.error()));
        lit = &dyn_lit;
        dist = &dyn_dist;
      }
      Fail f = Fail::None;
      CodecError token_error;
      BlockEnd end = token ? decode_compressed<true>(br, *lit, *dist, out, token, f, token_error)
                           : decode_compressed<false>(br, *lit, *dist, out, token, f, token_error);
      if (end == BlockEnd::Failed) {
        switch (f) {
          case Fail::Bits: return bits_error();
          case Fail::NotPresent: return malformed(MSG_NOT_PRESENT);
          case Fail::LitReserved: return malformed(MSG_LIT_RESERVED);
          case Fail::DistReserved: return malformed(MSG_DIST_RESERVED);
          case Fail::BackRef: return malformed(MSG_BACKREF);
          case Fail::Token: return std::unexpected(std::move(token_error));
          case Fail::Memory:
          case Fail::None:
            return std::unexpected(CodecError::limit_exceeded(ImageError::limit_exceeded(
                std::nullopt, CodecOperation::StillDecode, ResourceLimit::PrimaryDecodedBytes, limit,
                out.n + 258)));
        }
      }
      limit_hit = end == BlockEnd::LimitReached;
    }
    if (limit_hit) return finish(true);
    if (bfinal) {
      auto sum = adler32_with_optional_token(std::span(out.v.data(), out.n), token);
      if (!sum) return std::unexpected(std::move(sum.error()));
      const std::uint8_t* t = input.data() + input.size() - 4;
      std::uint32_t trailer = (std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) |
                              (std::uint32_t{t[2]} << 8) | t[3];
      if (*sum != trailer) return malformed(MSG_ADLER);
      return finish(false);
    }
  }
}

}  // namespace kestrine::codecs::compression
