/*
 * Turns one buffer into a complete zlib stream: two header bytes, DEFLATE blocks, then the
 * Adler-32 of the input. The level picks the route: level 0 copies stored blocks, level 1 writes
 * fixed-Huffman tokens as it finds them, and the higher levels run a matcher that pushes tokens
 * into a BlockSink. The public functions first check that the steps multiply out to the data size,
 * because the loops rely on that for their bounds. One Checkpoint is handed through the stages,
 * and when it returns false the error is taken out of it by failed().
 */
#include "kestrine/codecs/compression/compress.h"

#include <algorithm>
#include <limits>

#include "common/checked.h"
#include "kestrine/codecs/compression/adler32.h"
#include "kestrine/codecs/compression/matchers.h"

namespace kestrine::codecs::compression {

namespace {

constexpr std::size_t TOKENS_PER_BLOCK = 32767;
constexpr std::size_t STORED_PENDING = 32768;
// The length field of a stored block has 16 bits, so one block carries at most 65535 bytes.
constexpr std::size_t STORED_MAX = 65535;

using Stream = CodecResult<std::vector<std::uint8_t>>;

// Call this only after the checkpoint, or a step that uses it, has returned false: ck.error must
// hold a value, and it is moved out.
Stream failed(Checkpoint& ck) { return std::unexpected(std::move(*ck.error)); }

// zlib requires the two bytes, read as one big-endian number, to be a multiple of 31: 0x7801 is
// 30721, or 31 * 991. A changed flg must keep to this.
BitWriter start_stream(std::uint8_t cmf, std::uint8_t flg) {
  BitWriter w;
  w.bytes.push_back(cmf);
  w.bytes.push_back(flg);
  return w;
}

// The trailing partial byte and the Adler-32 trailer.
Stream finish_stream(BitWriter& w, std::span<const std::uint8_t> data, Checkpoint& ck, bool stored_sum) {
  if (!ck()) return failed(ck);
  // The last block may end inside a byte, while the trailer must start on a byte boundary.
  w.align();
  std::uint32_t sum;
  if (ck.token) {
    auto r = stored_sum ? adler32_with_token(data, *ck.token) : adler32_with(data, *ck.token);
    if (!r) return std::unexpected(std::move(r.error()));
    sum = *r;
  } else {
    sum = adler32(data);
  }
  // The shifts run 24, 16, 8, 0, so the most significant byte goes first, as the zlib trailer
  // demands.
  for (int s = 24; s >= 0; s -= 8) w.bytes.push_back(static_cast<std::uint8_t>(sum >> s));
  if (!ck()) return failed(ck);
  return std::move(w.bytes);
}

// Level 0: stored blocks, written once 32768 bytes are pending.
Stream compress_stored(std::span<const std::uint8_t> data, std::size_t step_len, std::size_t step_count,
                       Checkpoint& ck) {
  BitWriter w = start_stream(0x78, 0x01);
  // Writes one stored block. Only whole bytes go into the stream at this level, so the 3-bit block
  // header plus its padding is simply one byte holding 0 or 1. The caller keeps n within 65535, as
  // the cast to 16 bits would cut off more. For n = 32768 the length bytes are 00 80 and the
  // complement bytes FF 7F.
  auto block = [&](std::size_t start, std::size_t n, bool final) -> bool {
    std::uint16_t len = static_cast<std::uint16_t>(n);
    std::uint16_t nlen = static_cast<std::uint16_t>(~len);
    w.bytes.insert(w.bytes.end(), {static_cast<std::uint8_t>(final ? 1 : 0), static_cast<std::uint8_t>(len),
                                   static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(nlen),
                                   static_cast<std::uint8_t>(nlen >> 8)});
    // Copying in pieces of 1024 bytes lets a cancellation take effect in the middle of a large
    // block.
    for (std::size_t at = 0; at < n; at += 1024) {
      std::size_t k = std::min<std::size_t>(1024, n - at);
      w.bytes.insert(w.bytes.end(), data.begin() + start + at, data.begin() + start + at + k);
      if (!ck()) return false;
    }
    return true;
  };
  std::size_t start = 0, end = 0;
  for (std::size_t k = 0; k < step_count; ++k) {
    if (!ck()) return failed(ck);
    end += step_len;
    // With steps of 1000 bytes a block goes out after the 33rd step and holds 33000 bytes. A
    // single step of 100000 bytes gives two blocks, 65535 and 34465 bytes, which is why this is a
    // loop.
    while (end - start >= STORED_PENDING) {
      if (!ck()) return failed(ck);
      std::size_t n = std::min(STORED_MAX, end - start);
      if (!block(start, n, false)) return failed(ck);
      start += n;
    }
  }
  if (!ck()) return failed(ck);
  // The rest is below 32768 bytes and may be empty; the block is written even then, because the
  // stream needs one marked final.
  if (!block(start, data.size() - start, true)) return failed(ck);
  return finish_stream(w, data, ck, true);
}

// Level 1: one candidate per hash value, first match of 4 or more bytes
// taken, fixed-Huffman blocks only.
template <class Pos>
Stream compress_quick(std::span<const std::uint8_t> data, std::size_t step_len, std::size_t step_count,
                      Checkpoint& ck) {
  const Input in{data.data(), data.size()};
  // Slots start at 0, so an unused slot looks like a candidate at position 0. That does no harm,
  // as the bytes themselves are compared before a match is taken.
  std::vector<Pos> head(65536);
  BitWriter w = start_stream(0x78, 0x01);
  std::size_t position = 0, end = 0;
  bool first_block_open = false;

  // Enters p in its hash slot and returns the position that was there before. A result equal to p
  // gives distance 0, which tokenize treats as no candidate; this happens at p = 0 with a fresh
  // table.
  auto quick_insert = [&](std::size_t p) -> std::size_t {
    std::uint32_t h = in.hash4(p);
    Pos old = head[h];
    if (old != p) head[h] = static_cast<Pos>(p);
    return old;
  };
  // One token at `position`, written straight into the open fixed block.
  auto tokenize = [&]() -> bool {
    if (!ck()) return false;
    const std::size_t p = position;
    const std::size_t ahead = end - p;
    LzToken t = LzToken::literal(data[p]);
    // The hash covers 4 bytes, so the last three before `end` can only become literals.
    if (ahead >= 4) {
      const std::size_t c = quick_insert(p);
      const std::size_t d = p - c;
      if (d != 0 && d <= MAX_DIST && in.same(c, p, 2)) {
        // The match is capped at `ahead`, not at the end of the data, so a token never reaches
        // into a step that has not arrived yet.
        const std::size_t n = in.measure(c, p, std::min(ahead, MAX_MATCH));
        if (n >= 4) {
          t = LzToken::match(n, d);
          // Near the end of each window span a run of one byte is coded
          // with distance 1 when it reaches as far.
          if (p >= 65274 && (p & WMASK) >= 32507 && data[p - 1] == data[p]) {
            const std::size_t cap = std::min({data.size() - p, ahead, MAX_MATCH});
            std::size_t r = 0;
            while (r < cap && data[p + r - 1] == data[p + r]) ++r;
            // On equal length the run wins: fixed distance codes all have 5 bits and distance 1
            // adds no extra bits, so it never costs more.
            if (r >= n) t = LzToken::match(r, 1);
          }
        }
      }
    }
    put_fixed_token(w, t);
    position += t.covers();
    return true;
  };

  for (std::size_t k = 0; k < step_count; ++k) {
    if (!ck()) return failed(ck);
    if (position != 0) {
      if (!ck()) return failed(ck);
      // Positions inside a match are not hashed by tokenize. Before each step adds its bytes, the
      // one just before the resume point is entered here, which affects later candidates and so
      // the output.
      quick_insert(position - 1);
    }
    end += step_len;
    // Tokens stop short of `end` by up to MIN_LOOKAHEAD - 1 bytes, so matches there can still grow
    // with the next step. The tail is coded after the last step.
    while (end - position >= MIN_LOOKAHEAD) {
      // The non-final block is opened only when it gets a token, so a short input consists of the
      // final block alone.
      if (!first_block_open) {
        w.put(0u | (1u << 1), 3);
        first_block_open = true;
      }
      if (!tokenize()) return failed(ck);
    }
  }
  // Seven zero bits are the end-of-block symbol 256 in the fixed code.
  if (first_block_open) w.put(0, 7);
  w.put(1u | (1u << 1), 3);
  while (position < end)
    if (!tokenize()) return failed(ck);
  w.put(0, 7);
  return finish_stream(w, data, ck, false);
}

// Levels 2 to 9 other than 6: a matcher feeding block emission.
template <class Tokenize>
Stream compress_matched(std::span<const std::uint8_t> data, std::uint8_t flg, std::size_t tokens_per_block,
                        Checkpoint& ck, Tokenize&& tokenize) {
  BitWriter w = start_stream(0x78, flg);
  BlockSink sink(data, tokens_per_block, w, ck);
  if (!tokenize(Input{data.data(), data.size()}, sink)) return failed(ck);
  if (!ck()) return failed(ck);
  // The sink still holds the last block, because only here is it known to be final; the trailer
  // must come after it.
  if (!sink.finish()) return failed(ck);
  return finish_stream(w, data, ck, false);
}

Stream compress_slow_level(std::span<const std::uint8_t> data, std::size_t step_len, std::size_t step_count,
                           const SlowParams& params, Checkpoint& ck) {
  return compress_matched(data, 0xDA, TOKENS_PER_BLOCK, ck, [&](Input in, BlockSink& sink) {
    return tokenize_slow_matcher_with(in, step_len, step_count, params, sink, ck);
  });
}

Stream level6(std::span<const std::uint8_t> data, std::size_t step_len, std::size_t step_count,
              std::size_t tokens_per_block, Checkpoint& ck) {
  return compress_matched(data, 0x9C, tokens_per_block, ck, [&](Input in, BlockSink& sink) {
    return tokenize_level6_matcher_with(in, step_len, step_count, 128, 128, sink, ck);
  });
}

constexpr std::string_view BAD_LEVEL = "invalid compression input: compression level is outside 0..=9";
constexpr std::string_view BAD_STEPS =
    "invalid compression input: step length times step count does not match the input length";

// The product is checked because a wrapped one could pass by accident: with 64-bit sizes, 2^32
// steps of 2^32 bytes would wrap to 0 and match empty data.
bool steps_match(std::span<const std::uint8_t> data, std::size_t step_len, std::size_t step_count) {
  auto total = common::checked_mul(step_len, step_count);
  return total && *total == data.size();
}

}  // namespace

CodecResult<std::vector<std::uint8_t>> compress_level6_repeated(std::span<const std::uint8_t> data,
                                                                std::size_t step_len,
                                                                std::size_t step_count,
                                                                const WorkToken* token,
                                                                std::size_t tokens_per_block) {
  if (!steps_match(data, step_len, step_count))
    return std::unexpected(CodecError::parameter(std::string(BAD_STEPS)));
  Checkpoint ck{token, std::nullopt};
  // With a block size of 0 the sink would flush an empty block before its first token, so 1 is the
  // least passed on.
  return level6(data, step_len, step_count, std::max<std::size_t>(tokens_per_block, 1), ck);
}

CodecResult<std::vector<std::uint8_t>> compress_zlib_png_repeated(std::span<const std::uint8_t> data,
                                                                  std::size_t step_len,
                                                                  std::size_t step_count,
                                                                  std::uint8_t level,
                                                                  const WorkToken* token) {
  Checkpoint ck{token, std::nullopt};
  // Checked ahead of the arguments, so a cancelled call reports the cancellation even when the
  // level is bad too.
  if (!ck()) return failed(ck);
  if (level > 9) return std::unexpected(CodecError::parameter(std::string(BAD_LEVEL)));
  if (!steps_match(data, step_len, step_count))
    return std::unexpected(CodecError::parameter(std::string(BAD_STEPS)));
  // Chooses the position type for level 1: 32-bit entries make its table 256 KiB instead of 512
  // KiB, but every position must fit in them.
  const bool small = data.size() < std::numeric_limits<std::uint32_t>::max() - 1024;
  Stream out = [&]() -> Stream {
    switch (level) {
      case 0: return compress_stored(data, step_len, step_count, ck);
      case 1:
        return small ? compress_quick<std::uint32_t>(data, step_len, step_count, ck)
                     : compress_quick<std::uint64_t>(data, step_len, step_count, ck);
      case 2:
      case 3:
      case 4: {
        static constexpr Level3Params PARAMS[3] = {{4, 8, 4, true}, {6, 16, 6, false}, {24, 32, 12, false}};
        const Level3Params& p = PARAMS[level - 2];
        return compress_matched(data, 0x5E, TOKENS_PER_BLOCK, ck, [&](Input in, BlockSink& sink) {
          return tokenize_early_matcher_with(in, step_len, step_count, p, sink, ck);
        });
      }
      case 5:
        return compress_matched(data, 0x5E, TOKENS_PER_BLOCK, ck, [&](Input in, BlockSink& sink) {
          return tokenize_level6_matcher_with(in, step_len, step_count, 32, 32, sink, ck);
        });
      case 6: return level6(data, step_len, step_count, TOKENS_PER_BLOCK, ck);
      case 7: return compress_slow_level(data, step_len, step_count, {32, 8, 128, 256}, ck);
      case 8: return compress_slow_level(data, step_len, step_count, {128, 32, 258, 1024}, ck);
      // Only level 9 gets here, since larger values were rejected above.
      default:
        return compress_matched(data, 0xDA, TOKENS_PER_BLOCK, ck, [&](Input in, BlockSink& sink) {
          return tokenize_level9_matcher_with(in, step_len, step_count, sink, ck);
        });
    }
  }();
  if (!out) return out;
  if (!ck()) return failed(ck);
  return out;
}

}  // namespace kestrine::codecs::compression
