#include "kestrine/codecs/compression/inflate.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "common/checked.h"
#include "kestrine/codecs/compression/adler32.h"
#include "kestrine/codecs/compression/deflate_tables.h"
#include "kestrine/codecs/compression/inflate_bits.h"

namespace kestrine::codecs::compression {

namespace {

using namespace inflate_detail;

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
constexpr std::string_view MSG_NOT_PRESENT =
    "invalid compressed stream: Huffman code is not present in the table";
constexpr std::string_view MSG_BITS = "invalid compressed stream: DEFLATE bit read exceeds the input";

// The longest back-reference distance.
constexpr std::size_t WINDOW = 32768;
// Room past the output that the fast loop needs: a longest match plus the
// overrun of its 16-byte steps.
constexpr std::size_t FAST_ROOM = 258 + 32;
// Slack kept past the limit so that copies may run over by a few words.
constexpr std::size_t SLACK = 320;

// Where inflated bytes go. buf[0, n) holds the newest output (at least the
// last WINDOW bytes of it); `flushed` bytes were handed on before buf[0].
struct Output {
  std::uint8_t* buf = nullptr;
  std::size_t n = 0;
  std::size_t cap = 0;
  std::uint64_t flushed = 0;
  std::uint64_t limit = 0;
  Fail why = Fail::Memory;  // what a failed room() means
  std::optional<CodecError> error;  // set when a failed room() has its own error

  virtual ~Output() = default;
  std::uint64_t total() const { return flushed + n; }
  // Largest buffer position that stays within the limit.
  std::uint64_t n_limit() const { return limit - flushed; }
  // Room for min(more, what the limit and its slack still allow) bytes past n.
  bool room(std::size_t more = 258 + 16) {
    const std::uint64_t allowed = common::saturating_add<std::uint64_t>(n_limit(), SLACK) - n;
    return cap - n >= std::min<std::uint64_t>(more, allowed) || make_room(more);
  }
  virtual bool make_room(std::size_t more) = 0;
};

// The whole output in one vector, which is also the window. Its capacity
// grows geometrically (from a guess made from the input's size) while its
// size runs only a step ahead of the writes, so the zero-fill that growing a
// vector implies lands in cache just before the bytes are written, and pages
// past the output are never touched.
struct VectorOutput final : Output {
  static constexpr std::size_t STEP = std::size_t{1} << 18;
  std::vector<std::uint8_t> v;
  std::size_t guess = 0;  // first capacity, from the input

  bool make_room(std::size_t more) override {
    const std::size_t cap_max = common::saturating_add<std::size_t>(limit, SLACK);
    // The step grows with the output, so small streams zero little ahead.
    const std::size_t step = std::min(STEP, std::max<std::size_t>(v.size(), 4096));
    std::size_t want = common::saturating_add(n, std::max(more, step));
    if (want >= limit) want = cap_max;
    try {
      if (want > v.capacity()) {
        std::size_t cap = std::max({want, v.capacity() * 2, guess, std::size_t{65536}});
        if (cap >= limit) cap = cap_max;
        v.reserve(cap);
      }
      v.resize(want);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    buf = v.data();
    cap = v.size();
    return true;
  }
};

// A fixed buffer holding the window and the bytes the sink has not taken;
// full, it hands the new bytes to the sink and slides.
struct SinkOutput final : Output {
  InflateSink& sink;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> storage{nullptr, &std::free};
  std::size_t taken = 0;   // buf[0, taken) went to the sink
  std::size_t summed = 0;  // buf[0, summed) is in `adler`
  std::uint32_t adler = 1;

  explicit SinkOutput(InflateSink& s) : sink(s) { why = Fail::Sink; }

  bool allocate(std::size_t unit) {
    const std::size_t chunk = std::max<std::size_t>(unit, std::size_t{1} << 18);
    auto size = common::checked_add<std::size_t>(std::max(WINDOW, unit), chunk);
    if (size) size = common::checked_add<std::size_t>(*size, FAST_ROOM + SLACK);
    if (!size) return false;
    storage.reset(static_cast<std::uint8_t*>(std::malloc(*size)));
    if (!storage) return false;
    buf = storage.get();
    cap = *size;
    return true;
  }
  bool hand_on(bool last) {
    adler = adler32_update(adler, std::span(buf + summed, n - summed));
    summed = n;
    auto took = sink.take(std::span(buf + taken, n - taken), last);
    if (!took) {
      error = std::move(took.error());
      return false;
    }
    taken += std::min(*took, n - taken);
    return true;
  }
  bool make_room(std::size_t more) override {
    if (!hand_on(false)) return false;
    const std::size_t keep_from = std::min(taken, n > WINDOW ? n - WINDOW : std::size_t{0});
    std::memmove(buf, buf + keep_from, n - keep_from);
    flushed += keep_from;
    n -= keep_from;
    taken -= keep_from;
    summed -= keep_from;
    if (cap - n >= more) return true;
    error = CodecError::malformed("inflate sink left more than its unit");
    return false;
  }
};

// Copies a back-reference of len bytes exactly (used near the limit, where
// at most a word of slack lies past the output).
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

// The same copy in 16- or 8-byte steps, writing up to 16 bytes past len.
// A short distance repeats its pattern: once `step` (a multiple of dist of
// at least 8) bytes exist, words copied from step bytes back continue it.
inline void copy_match_fast(std::uint8_t* d, std::size_t dist, std::size_t len) {
  const std::uint8_t* s = d - dist;
  if (dist >= 16) {
    for (std::size_t i = 0; i < len; i += 16) std::memcpy(d + i, s + i, 16);
    return;
  }
  std::size_t i = 0;
  std::size_t step = dist;
  if (dist < 8) {
    step = dist * ((8 + dist - 1) / dist);
    for (; i < step; ++i) d[i] = s[i];
  }
  for (; i < len; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, d + i - step, 8);
    std::memcpy(d + i, &w, 8);
  }
}

enum class BlockEnd : std::uint8_t { EndOfBlock, LimitReached, Failed };

// Literals and matches while the input has a word to spare and the output
// a full match of room below the limit: no bounds checks, two literals per
// look-up where the table pairs them. Anything unusual (end of block, long or
// absent codes, reserved symbols) is left to the checked path, unread. The
// reader's state lives in locals here: stores through the output pointer
// would otherwise force it through memory.
inline bool fast_symbols(BitReader& br, const Huffman& lit, const Huffman& dist, Output& out,
                         Fail& fail) {
  std::uint8_t* const buf = out.buf;
  std::size_t n = out.n;
  const std::uint64_t n_max = std::min<std::uint64_t>(out.cap - FAST_ROOM, out.n_limit() - 258);
  const std::uint64_t lit_mask = (std::uint64_t{1} << lit.root_bits) - 1;
  const std::uint64_t dist_mask = (std::uint64_t{1} << dist.root_bits) - 1;
  const std::uint32_t* const lit_lut = lit.lut.data();
  const std::uint32_t* const dist_lut = dist.lut.data();
  const std::uint8_t* const in = br.data;
  const std::size_t in_last = br.len - 8;  // wide() holds on entry
  std::size_t next = br.next;
  std::uint64_t bits = br.buf;
  unsigned cnt = br.cnt;
  auto save = [&] {
    br.next = next;
    br.buf = bits;
    br.cnt = cnt;
    out.n = n;
  };
  auto drop = [&](unsigned k) {
    bits >>= k;
    cnt -= k;
  };
  while (n <= n_max && next <= in_last) {
    std::uint64_t w;
    std::memcpy(&w, in + next, 8);
    bits |= w << cnt;
    next += (63 - cnt) >> 3;
    cnt |= 56;
    std::uint32_t e = lit_lut[bits & lit_mask];
    Kind k = entry_kind(e);
    if (k <= LIT2 && k != SLOW) {
      // Up to two look-ups of literals per refill: each takes at most the
      // root bits, and 56 leave room for both.
      for (int round = 0; round < 2; ++round) {
        drop(entry_bits(e));
        const std::uint32_t v = entry_value(e);
        buf[n] = static_cast<std::uint8_t>(v);
        buf[n + 1] = static_cast<std::uint8_t>(v >> 8);
        n += k;  // LIT is 1, LIT2 is 2
        e = lit_lut[bits & lit_mask];
        k = entry_kind(e);
        if (k > LIT2 || k == SLOW || n > n_max) break;
      }
      continue;
    }
    if (k != LEN) break;
    drop(entry_bits(e));
    const unsigned lx = entry_extra(e);
    const std::uint32_t length = entry_value(e) + static_cast<std::uint32_t>(bits & ((1u << lx) - 1));
    drop(lx);
    std::uint32_t d = dist_lut[bits & dist_mask];
    if (entry_kind(d) == DIST) {
      drop(entry_bits(d));
    } else {
      // Enough bits are buffered for any code: only absent ones fail.
      save();
      const int sym = entry_kind(d) == SLOW ? decode_slow(dist, br, fail) : 30;
      if (sym < 0) return false;
      if (sym >= 30) {
        fail = Fail::DistReserved;
        return false;
      }
      next = br.next;
      bits = br.buf;
      cnt = br.cnt;
      d = symbol_entry(static_cast<unsigned>(sym), 1, Table::Distances);
      // The reader may have moved to its next piece: finish this match,
      // then start again from its state.
      if (br.data != in) {
        const unsigned dx = entry_extra(d);
        std::uint32_t extra;
        if (!br.read(dx, extra)) {
          fail = Fail::Bits;
          out.n = n;
          return false;
        }
        const std::uint32_t distance = entry_value(d) + extra;
        if (distance > out.flushed + n) {
          fail = Fail::BackRef;
          out.n = n;
          return false;
        }
        copy_match_fast(buf + n, distance, length);
        out.n = n + length;
        return true;
      }
    }
    const unsigned dx = entry_extra(d);
    const std::uint32_t distance = entry_value(d) + static_cast<std::uint32_t>(bits & ((1u << dx) - 1));
    drop(dx);
    if (distance > out.flushed + n) {
      fail = Fail::BackRef;
      save();
      return false;
    }
    copy_match_fast(buf + n, distance, length);
    n += length;
  }
  save();
  return true;
}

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
  auto token_check = [&]() -> bool {
    if constexpr (TOKEN) {
      if (auto r = check_cancelled(token); !r) {
        token_error = std::move(r.error());
        fail = Fail::Token;
        return false;
      }
    }
    return true;
  };
  for (;;) {
    if constexpr (!TOKEN) {
      // Work counting needs every byte one by one, so only the token-free
      // form takes the fast path.
      if (br.wide() && out.n_limit() - out.n >= 258 && out.room(FAST_ROOM) &&
          out.cap - out.n >= FAST_ROOM)
        if (!fast_symbols(br, lit, dist, out, fail)) return BlockEnd::Failed;
    }
    const std::uint32_t e = decode_entry(lit, br, fail);
    const Kind k = entry_kind(e);
    if (k == SLOW) return BlockEnd::Failed;
    if (k == LIT) {
      if (out.total() == out.limit) return BlockEnd::LimitReached;
      if (!out.room()) {
        fail = out.why;
        return BlockEnd::Failed;
      }
      out.buf[out.n++] = static_cast<std::uint8_t>(entry_value(e));
      if (!work(1)) return BlockEnd::Failed;
      continue;
    }
    if (k == END) {
      if (!token_check()) return BlockEnd::Failed;
      return BlockEnd::EndOfBlock;
    }
    if (k == RESERVED) {
      fail = Fail::LitReserved;
      return BlockEnd::Failed;
    }
    std::uint32_t length = entry_value(e);
    std::uint32_t extra;
    if (!br.read(entry_extra(e), extra)) {
      fail = Fail::Bits;
      return BlockEnd::Failed;
    }
    length += extra;
    const std::uint32_t d = decode_entry(dist, br, fail);
    if (entry_kind(d) == SLOW) return BlockEnd::Failed;
    if (entry_kind(d) == RESERVED) {
      fail = Fail::DistReserved;
      return BlockEnd::Failed;
    }
    std::uint32_t distance = entry_value(d);
    if (!br.read(entry_extra(d), extra)) {
      fail = Fail::Bits;
      return BlockEnd::Failed;
    }
    distance += extra;
    if (distance > out.total()) {
      fail = Fail::BackRef;
      return BlockEnd::Failed;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, out.limit - out.total()));
    if (!out.room()) {
      fail = out.why;
      return BlockEnd::Failed;
    }
    copy_match(out.buf + out.n, distance, n);
    out.n += n;
    if (n < length) {
      if (!token_check()) return BlockEnd::Failed;
      return BlockEnd::LimitReached;
    }
    if (!work(n)) return BlockEnd::Failed;
  }
}

// The zlib framing of a stream held in pieces: header, trailer and the
// DEFLATE data between them.
struct Framed {
  std::uint64_t total = 0;
  std::array<std::uint8_t, 2> header{};
  std::uint32_t trailer = 0;
  std::vector<Piece> data;
};

// Byte i of the stream (i < total).
std::uint8_t byte_at(std::span<const Piece> pieces, std::uint64_t i) {
  for (const Piece& p : pieces) {
    if (i < p.size()) return p[i];
    i -= p.size();
  }
  return 0;
}

Framed frame(std::span<const Piece> pieces) {
  Framed f;
  for (const Piece& p : pieces) f.total += p.size();
  if (f.total < 6) return f;
  f.header = {byte_at(pieces, 0), byte_at(pieces, 1)};
  for (unsigned k = 0; k < 4; ++k) f.trailer = (f.trailer << 8) | byte_at(pieces, f.total - 4 + k);
  std::uint64_t at = 0;
  const std::uint64_t begin = 2, end = f.total - 4;
  for (const Piece& p : pieces) {
    const std::uint64_t lo = std::max(at, begin), hi = std::min(at + p.size(), end);
    if (lo < hi) f.data.push_back(p.subspan(lo - at, hi - lo));
    at += p.size();
  }
  return f;
}

// The block loop of RFC 1951 over framed data. Returns whether the limit
// was reached; on a clean end the output's checksum has matched.
CodecResult<bool> inflate_framed(const Framed& f, Output& out, const WorkToken* token,
                                 auto&& checksum) {
  auto check = [&]() { return check_cancelled(token); };
  if (auto r = check(); !r) return std::unexpected(std::move(r.error()));
  if (f.total < 6) return std::unexpected(CodecError::need_more_data(std::string(MSG_SHORT), 6));
  const unsigned cmf = f.header[0], flg = f.header[1];
  if ((cmf & 0x8F) != 8 || (flg & 0x20) != 0 || (cmf * 256 + flg) % 31 != 0)
    return std::unexpected(CodecError::malformed(std::string(MSG_HEADER)));

  BitReader br;
  br.start(f.data.data(), f.data.data() + f.data.size());
  const std::uint64_t need_min = f.total - 6 + 1;
  auto bits_error = [&]() {
    return std::unexpected(CodecError::need_more_data(std::string(MSG_BITS), need_min));
  };
  auto malformed = [](std::string_view m) { return std::unexpected(CodecError::malformed(std::string(m))); };
  auto out_error = [&](std::uint64_t wanted) -> std::unexpected<CodecError> {
    if (out.error) return std::unexpected(std::move(*out.error));
    return std::unexpected(CodecError::limit_exceeded(ImageError::limit_exceeded(
        std::nullopt, CodecOperation::StillDecode, ResourceLimit::PrimaryDecodedBytes, out.limit, wanted)));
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
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, out.limit - out.total()));
      const std::size_t avail = br.bytes_left();
      const std::size_t take = std::min(n, avail);
      if (token) {
        for (std::size_t k = 1024; k <= take; k += 1024)
          if (auto r = check(); !r) return std::unexpected(std::move(r.error()));
      }
      if (avail < n) return bits_error();
      for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(n - done, WINDOW);
        if (!out.room(k) || out.cap - out.n < k) return out_error(out.total() + (n - done));
        br.copy_bytes(out.buf + out.n, k);
        out.n += k;
        done += k;
      }
      if (auto r = check(); !r) return std::unexpected(std::move(r.error()));
      limit_hit = n < len;
    } else if (btype == 3) {
      return malformed(MSG_BTYPE);
    } else {
      const Huffman* lit;
      const Huffman* dist;
      if (btype == 1) {
        lit = &fixed_literals();
        dist = &fixed_distances();
      } else {
        std::uint32_t hlit, hdist, hclen;
        if (!br.read(5, hlit) || !br.read(5, hdist) || !br.read(4, hclen)) return bits_error();
        std::array<std::uint8_t, 19> cl_len{};
        for (unsigned i = 0; i < hclen + 4; ++i) {
          std::uint32_t v;
          if (!br.read(3, v)) return bits_error();
          cl_len[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(v);
        }
        if (auto m = from_lengths(cl_len.data(), cl_len.size(), Table::CodeLengths, cl); !m.empty())
          return malformed(m);
        const std::size_t total = hlit + 257 + hdist + 1;
        std::array<std::uint8_t, 320> lengths{};
        std::size_t have = 0;
        while (have < total) {
          Fail fl = Fail::None;
          const std::uint32_t e = decode_entry(cl, br, fl);
          if (entry_kind(e) == SLOW) return fl == Fail::Bits ? bits_error() : malformed(MSG_NOT_PRESENT);
          const std::uint32_t sym = entry_value(e);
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
        if (auto m = from_lengths(lengths.data(), hlit + 257, Table::Literals, dyn_lit); !m.empty())
          return malformed(m);
        if (auto m = from_lengths(lengths.data() + hlit + 257, hdist + 1, Table::Distances, dyn_dist);
            !m.empty())
          return malformed(m);
        if (auto r = check(); !r) return std::unexpected(std::move(r.error()));
        lit = &dyn_lit;
        dist = &dyn_dist;
      }
      Fail fl = Fail::None;
      CodecError token_error;
      BlockEnd end = token ? decode_compressed<true>(br, *lit, *dist, out, token, fl, token_error)
                           : decode_compressed<false>(br, *lit, *dist, out, token, fl, token_error);
      if (end == BlockEnd::Failed) {
        switch (fl) {
          case Fail::Bits: return bits_error();
          case Fail::NotPresent: return malformed(MSG_NOT_PRESENT);
          case Fail::LitReserved: return malformed(MSG_LIT_RESERVED);
          case Fail::DistReserved: return malformed(MSG_DIST_RESERVED);
          case Fail::BackRef: return malformed(MSG_BACKREF);
          case Fail::Token: return std::unexpected(std::move(token_error));
          case Fail::Sink:
          case Fail::Memory:
          case Fail::None: return out_error(out.total() + 258);
        }
      }
      limit_hit = end == BlockEnd::LimitReached;
    }
    if (limit_hit) return true;
    if (bfinal) {
      CodecResult<std::uint32_t> sum = checksum();
      if (!sum) return std::unexpected(std::move(sum.error()));
      if (*sum != f.trailer) return malformed(MSG_ADLER);
      return false;
    }
  }
}

}  // namespace

CodecResult<Inflated> decompress_zlib_with_limit_and_token(std::span<const std::uint8_t> input,
                                                           std::size_t limit,
                                                           const WorkToken* token) {
  const Piece whole[1] = {input};
  const Framed f = frame(whole);
  VectorOutput out;
  out.limit = limit;
  // DEFLATE rarely shrinks data to under a quarter.
  out.guess = std::min<std::size_t>(common::saturating_add<std::size_t>(limit, SLACK),
                                    input.size() < (SIZE_MAX >> 3) ? input.size() * 4 : SIZE_MAX);
  auto limit_reached = inflate_framed(f, out, token, [&] {
    return adler32_with_optional_token(std::span(out.buf, out.n), token);
  });
  if (!limit_reached) return std::unexpected(std::move(limit_reached.error()));
  out.v.resize(out.n);
  // Small outputs are copied into a tight buffer when much of the capacity
  // is unused; large ones keep it, as capacity beyond the last step was
  // never touched and costs no memory.
  if (out.n < VectorOutput::STEP && out.v.capacity() - out.n > out.n / 4) out.v.shrink_to_fit();
  return Inflated{std::move(out.v), *limit_reached};
}

CodecResult<StreamInflated> inflate_zlib_pieces(std::span<const std::span<const std::uint8_t>> pieces,
                                                std::size_t limit, const WorkToken* token,
                                                InflateSink& sink, std::size_t unit) {
  const Framed f = frame(pieces);
  SinkOutput out(sink);
  out.limit = limit;
  if (!out.allocate(unit))
    return std::unexpected(CodecError::limit_exceeded(ImageError::limit_exceeded(
        std::nullopt, CodecOperation::StillDecode, ResourceLimit::PrimaryDecodedBytes, limit, unit)));
  auto flush = [&]() -> CodecResult<void> {
    if (!out.hand_on(true)) return std::unexpected(std::move(*out.error));
    return {};
  };
  auto limit_reached = inflate_framed(f, out, token, [&]() -> CodecResult<std::uint32_t> {
    if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto r = check_cancelled(token); !r) return std::unexpected(std::move(r.error()));
    return out.adler;
  });
  if (!limit_reached) return std::unexpected(std::move(limit_reached.error()));
  if (*limit_reached)
    if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
  return StreamInflated{out.total(), *limit_reached};
}

}  // namespace kestrine::codecs::compression
