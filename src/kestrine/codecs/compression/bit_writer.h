// The least-significant-bit-first output writer of all DEFLATE writing, the
// matcher-to-emitter token, and the work checkpoint the compressor threads
// through its loops.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "kestrine/codecs/compression/deflate_tables.h"
#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"

namespace kestrine::codecs::compression {

// One literal (length 0, the byte in `distance`) or one match.
struct LzToken {
  std::uint16_t length = 0;
  std::uint16_t distance = 0;

  static LzToken literal(std::uint8_t b) { return {0, b}; }
  static LzToken match(std::size_t length, std::size_t distance) {
    return {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(distance)};
  }
  bool is_literal() const { return length == 0; }
  std::uint8_t byte() const { return static_cast<std::uint8_t>(distance); }
  std::size_t covers() const { return length == 0 ? 1 : length; }
  bool operator==(const LzToken&) const = default;
};

// Work checks of the budgeted paths; without a token every check passes.
struct Checkpoint {
  const WorkToken* token = nullptr;
  std::optional<CodecError> error;
  bool operator()() {
    if (token == nullptr) return true;
    auto r = check_cancelled(token);
    if (r) return true;
    error = std::move(r.error());
    return false;
  }
};

// Bits go out least significant first. Whole bytes are moved to `bytes` in
// groups; what the stream holds is the same as writing one bit at a time.
class BitWriter {
 public:
  std::vector<std::uint8_t> bytes;

  // n <= 32; bits of v above n must be clear.
  void put(std::uint32_t v, unsigned n) {
    acc_ |= std::uint64_t{v} << count_;
    count_ += n;
    if (count_ >= 32) {
      std::size_t at = bytes.size();
      bytes.resize(at + 4);
      std::uint32_t w = static_cast<std::uint32_t>(acc_);
      std::memcpy(bytes.data() + at, &w, 4);
      acc_ >>= 32;
      count_ -= 32;
    }
  }
  // Moves whole pending bytes out; afterwards fewer than 8 bits are pending.
  void settle() {
    while (count_ >= 8) {
      bytes.push_back(static_cast<std::uint8_t>(acc_));
      acc_ >>= 8;
      count_ -= 8;
    }
  }
  unsigned pending_bits() {
    settle();
    return count_;
  }
  // Pads with zero bits to a byte boundary.
  void align() {
    settle();
    if (count_ > 0) {
      bytes.push_back(static_cast<std::uint8_t>(acc_));
      acc_ = 0;
      count_ = 0;
    }
  }
  void append_aligned(std::span<const std::uint8_t> b) {
    settle();
    bytes.insert(bytes.end(), b.begin(), b.end());
  }

 private:
  std::uint64_t acc_ = 0;
  unsigned count_ = 0;
};

inline std::uint32_t reverse_code(std::uint32_t code, unsigned len) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Length 3..258 to its code 0..28 and distance 1..32768 to its code 0..29.
struct SymbolTables {
  std::uint8_t length_code[259];
  std::uint8_t dist_code_low[256];   // distance - 1 below 256
  std::uint8_t dist_code_high[256];  // (distance - 1) >> 7
  // Fixed literal/length codes, already bit-reversed, and their lengths.
  std::uint16_t fixed_code[288];
  std::uint8_t fixed_len[288];
  constexpr SymbolTables() : length_code{}, dist_code_low{}, dist_code_high{}, fixed_code{}, fixed_len{} {
    for (unsigned c = 0; c < 29; ++c) {
      unsigned span = 1u << LENGTH_EXTRA[c];
      for (unsigned l = LENGTH_BASE[c]; l < LENGTH_BASE[c] + span && l <= 258; ++l) length_code[l] = static_cast<std::uint8_t>(c);
    }
    length_code[258] = 28;
    for (unsigned c = 0; c < 30; ++c) {
      unsigned span = 1u << DIST_EXTRA[c];
      for (unsigned d = DIST_BASE[c]; d < DIST_BASE[c] + span; ++d) {
        if (d <= 256) dist_code_low[d - 1] = static_cast<std::uint8_t>(c);
        else dist_code_high[(d - 1) >> 7] = static_cast<std::uint8_t>(c);
      }
    }
    for (unsigned s = 0; s < 288; ++s) {
      unsigned len, code;
      if (s < 144) len = 8, code = 0x30 + s;
      else if (s < 256) len = 9, code = 0x190 + s - 144;
      else if (s < 280) len = 7, code = s - 256;
      else len = 8, code = 0xC0 + s - 280;
      std::uint32_t r = 0;
      for (unsigned i = 0; i < len; ++i) r |= ((code >> i) & 1) << (len - 1 - i);
      fixed_code[s] = static_cast<std::uint16_t>(r);
      fixed_len[s] = static_cast<std::uint8_t>(len);
    }
  }
};
inline constexpr SymbolTables SYMBOLS{};

inline unsigned dist_code(std::size_t distance) {
  return distance <= 256 ? SYMBOLS.dist_code_low[distance - 1] : SYMBOLS.dist_code_high[(distance - 1) >> 7];
}

// A stored block at any bit position; bytes.size() <= 65535.
void write_stored_block(BitWriter& w, std::span<const std::uint8_t> bytes, bool final);

// One complete fixed-Huffman block of the given tokens.
bool emit_fixed_block_with(BitWriter& w, std::span<const LzToken> tokens, bool final, Checkpoint& ck);

// Writes one token: `lit(s)` puts the code of literal/length symbol s and
// `dist(c)` that of distance code c; the extra bits are the same under any code.
template <class Lit, class Dist>
inline void put_token(BitWriter& w, LzToken t, Lit lit, Dist dist) {
  if (t.is_literal()) {
    lit(t.byte());
    return;
  }
  unsigned lc = SYMBOLS.length_code[t.length];
  lit(257 + lc);
  if (LENGTH_EXTRA[lc]) w.put(t.length - LENGTH_BASE[lc], LENGTH_EXTRA[lc]);
  unsigned dc = dist_code(t.distance);
  dist(dc);
  if (DIST_EXTRA[dc]) w.put(t.distance - DIST_BASE[dc], DIST_EXTRA[dc]);
}

// Writes one token with the fixed code (no block header).
inline void put_fixed_token(BitWriter& w, LzToken t) {
  put_token(
      w, t, [&w](unsigned s) { w.put(SYMBOLS.fixed_code[s], SYMBOLS.fixed_len[s]); },
      [&w](unsigned c) { w.put(reverse_code(c, 5), 5); });
}

}  // namespace kestrine::codecs::compression
