/*
 * Turns quantised DCT coefficients into JPEG baseline Huffman codes along two routes. Packet
 * coders take one block of a four-block packet with a DC difference the caller has already worked
 * out, and append codes to a bit record or block writer; join_record later replays such a record
 * into a BitWriter. The scan coder instead walks whole components MCU by MCU, keeping DC
 * predictors, restart markers and padding blocks itself and polling for cancellation when given a
 * checkpoint. Both routes build their codes with the same magnitude and code-joining helpers.
 */
#include "kestrine/codecs/jpeg/encode/huffman.h"

#include <bit>
#include <mutex>

#include "kestrine/codecs/jpeg/decode/entropy.h"
#include "kestrine/codecs/jpeg/decode/parser.h"

namespace kestrine::codecs::jpeg::encode {

namespace huffman {

void block_capacity_exceeded() { throw EncodeFailure{CodecError::malformed(BLOCK_CAPACITY_EXCEEDED)}; }

namespace {

// Built at compile time with the two DC tables first, so AC table i sits at index 2 + i.
constexpr std::array<DerivedTable, 4> STANDARD_TABLES = [] {
  namespace std_table = jpeg::standard_huff_table;
  std::array<DerivedTable, 4> t;
  const std_table::Kind order[4] = {std_table::DC_LUMA, std_table::DC_CHROMA, std_table::AC_LUMA,
                                    std_table::AC_CHROMA};
  for (int i = 0; i < 4; ++i) t[i] = DerivedTable::build(std_table::bits(order[i]).counts, std_table::bits(order[i]).values);
  return t;
}();

// Bit length of |v|, the size category of the coefficient: 0 gives 0, 1 gives 1, and 5 or -5 gives
// 3.
constexpr std::uint32_t magnitude_bits(std::int32_t v) {
  return static_cast<std::uint32_t>(std::bit_width(static_cast<std::uint32_t>(v < 0 ? -v : v)));
}

// The code of `symbol` followed by the `s` magnitude bits of v, and its length.
constexpr std::pair<std::uint32_t, std::uint32_t> coded(const DerivedTable& t, std::uint8_t symbol, std::int32_t v,
                                                        std::uint32_t s) {
  // Negative values are sent as the low s bits of v - 1. With s = 3, 5 gives 101 and -5 gives 010
  // (the low bits of -6), so a leading 0 bit tells the decoder the value is negative. With s = 0
  // the mask is 0 and nothing is added.
  const std::uint32_t extra = static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1);
  return {(t.code[symbol] << s) | extra, t.size[symbol] + s};
}

// Code and magnitude bits joined in advance for each run of 0 to 15 and each value from -127 to
// 127, at index run * 255 + v + 127. An entry holds the bits above a length byte; a 16-bit code
// plus 7 magnitude bits is 23 bits, which fits in the upper 24. Slots for v = 0 stay zero, since a
// zero coefficient is counted into a run instead.
constexpr std::array<std::array<std::uint32_t, 16 * 255>, 2> STANDARD_AC_READY = [] {
  std::array<std::array<std::uint32_t, 16 * 255>, 2> r{};
  for (int i = 0; i < 2; ++i)
    for (std::uint32_t run = 0; run < 16; ++run)
      for (std::int32_t v = -127; v <= 127; ++v) {
        if (v == 0) continue;
        const std::uint32_t s = magnitude_bits(v);
        const auto [code, len] = coded(STANDARD_TABLES[2 + i], static_cast<std::uint8_t>(run << 4 | s), v, s);
        r[i][run * 255 + static_cast<std::uint32_t>(v + 127)] = code << 8 | len;
      }
  return r;
}();

}  // namespace

namespace standard_derived_tables {
const std::array<DerivedTable, 4>& tables() { return STANDARD_TABLES; }
}  // namespace standard_derived_tables

const std::array<std::uint32_t, 16 * 255>& standard_ac_ready(int table) { return STANDARD_AC_READY[table]; }

namespace {

// The AC codes of the nonzero positions in `nonzero` (bit z for zigzag
// position z), value z read by `at`, then the end of block when the last
// position is zero.
template <class Record, class At>
[[gnu::always_inline]] inline void code_ac(Record& rec, std::uint64_t nonzero, At at, const BlockTables& t) {
  // Starting at 0, the DC position, makes a nonzero value at z = 1 a run of 0. Bit 0 of the mask
  // must be clear: z = 0 would wrap the unsigned run to a huge number.
  std::uint32_t last = 0;
  while (nonzero) {
    const auto z = static_cast<std::uint32_t>(std::countr_zero(nonzero));
    nonzero &= nonzero - 1;
    std::uint32_t run = z - last - 1;
    last = z;
    // Symbol 0xF0 stands for 16 zeros. With last = 0 and z = 20 the run is 19, so one 0xF0 goes
    // out and 3 remains for the value's own symbol.
    for (; run >= 16; run -= 16) rec.put(t.ac->code[0xF0], t.ac->size[0xF0]);
    const std::int32_t v = at(z);
    if (v >= -127 && v <= 127) {
      // The ready table must come from the same codes as t.ac, because larger values below take
      // theirs from t.ac directly.
      const std::uint32_t e = t.ready[run * 255 + static_cast<std::uint32_t>(v + 127)];
      rec.put(e >> 8, e & 0xFF);
    } else {
      const std::uint32_t vs = magnitude_bits(v);
      const auto [code, len] = coded(*t.ac, static_cast<std::uint8_t>(run << 4 | vs), v, vs);
      rec.put(code, len);
    }
  }
  // A block with no nonzero AC value leaves last at 0 and gets just this code.
  if (last != 63) rec.put(t.ac->code[0x00], t.ac->size[0x00]);
}

// The size category is itself the DC symbol, so a difference of 0 is one code with no magnitude
// bits.
template <class Record>
void code_dc(Record& rec, std::int32_t diff, const BlockTables& t) {
  const std::uint32_t s = magnitude_bits(diff);
  const auto [code, len] = coded(*t.dc, static_cast<std::uint8_t>(s), diff, s);
  rec.put(code, len);
}

}  // namespace

void code_packet_block(RawBitRecord& rec, const CoefficientPacket& packet, std::size_t lane, std::int32_t diff,
                       const BlockTables& t) {
  code_dc(rec, diff, t);
  const std::int16_t* p = packet.data() + lane;
  std::uint64_t nonzero = 0;
  // The packet interleaves its four blocks, hence the stride of 4 from the lane's first value.
  // Starting at z = 1 keeps the DC value out of the mask.
  for (std::size_t z = 1; z < 64; ++z) nonzero |= static_cast<std::uint64_t>(p[4 * ZIGZAG[z]] != 0) << z;
  code_ac(rec, nonzero, [p](std::uint32_t z) { return p[4 * ZIGZAG[z]]; }, t);
}

namespace {
template <class Record>
void code_zigzag(Record& rec, const QuantisedPacket& packet, std::size_t lane, std::int32_t diff,
                 const BlockTables& t) {
  code_dc(rec, diff, t);
  const std::int16_t* v = packet.values.data() + 64 * lane;
  // The packet's mask covers the DC position too, so bit 0 is cleared before the AC coder sees it.
  code_ac(rec, packet.nonzero[lane] & ~std::uint64_t{1}, [v](std::uint32_t z) { return v[ZIGZAG[z]]; }, t);
}
}  // namespace

void code_zigzag_block(RawBitRecord& rec, const QuantisedPacket& packet, std::size_t lane, std::int32_t diff,
                       const BlockTables& t) {
  code_zigzag(rec, packet, lane, diff, t);
}
void code_zigzag_block(RawBlockWriter& rec, const QuantisedPacket& packet, std::size_t lane, std::int32_t diff,
                       const BlockTables& t) {
  code_zigzag(rec, packet, lane, diff, t);
}

// A zero DC difference and an end of block, the same bits code_scan writes for a block past a
// component's grid.
void code_dummy_block(RawBitRecord& rec, const BlockTables& t) {
  rec.put(t.dc->code[0], t.dc->size[0]);
  rec.put(t.ac->code[0x00], t.ac->size[0x00]);
}

void join_record(BitWriter& w, const RawBitRecord& rec) {
  for (const std::uint64_t word : rec.words) w.put_word(word);
  // put_bits takes a 32-bit value, so a longer remainder goes in two parts, high bits first: 40
  // bits are written as 8, then 32.
  if (rec.bits > 32) {
    w.put_bits(static_cast<std::uint32_t>(rec.acc >> 32), rec.bits - 32);
    w.put_bits(static_cast<std::uint32_t>(rec.acc), 32);
  } else if (rec.bits > 0) {
    w.put_bits(static_cast<std::uint32_t>(rec.acc), rec.bits);
  }
}

}  // namespace huffman

namespace {

using Tables = std::array<const huffman::DerivedTable*, 2>;

// The code of `symbol` followed by the `s` magnitude bits of v, as one value.
void put_symbol(huffman::BitWriter& w, const huffman::DerivedTable& t, std::uint8_t symbol, std::int32_t v,
                std::uint32_t s) {
  const auto [code, len] = huffman::coded(t, symbol, v, s);
  w.put_bits(code, len);
}

// Codes straight from natural-order coefficients and moves the predictor on to this block's DC
// value. Blocks of a component must therefore arrive in scan order.
void code_block(huffman::BitWriter& w, const CoefficientBlock& b, std::int32_t& predictor,
                const huffman::DerivedTable& dc, const huffman::DerivedTable& ac) {
  const std::int32_t diff = b[0] - predictor;
  predictor = b[0];
  const std::uint32_t s = huffman::magnitude_bits(diff);
  put_symbol(w, dc, static_cast<std::uint8_t>(s), diff, s);
  std::uint32_t run = 0;
  for (std::size_t k = 1; k < 64; ++k) {
    const std::int32_t x = b[ZIGZAG[k]];
    if (x == 0) {
      ++run;
      continue;
    }
    for (; run >= 16; run -= 16) put_symbol(w, ac, 0xF0, 0, 0);
    const std::uint32_t xs = huffman::magnitude_bits(x);
    put_symbol(w, ac, static_cast<std::uint8_t>(run << 4 | xs), x, xs);
    run = 0;
  }
  // A run still open here means position 63 is zero.
  if (run > 0) put_symbol(w, ac, 0x00, 0, 0);
}

// Byte and MCU pacing of the work checks; a no-op without a token.
struct Pacer {
  // Not owned; null turns the checks off. Counts in it are relative to base, the output size where
  // the current segment began.
  EntropyCheckpoint* cp;
  std::size_t base = 0;

  CodecResult<void> bytes(std::size_t length) {
    if (!cp) return {};
    const std::uint64_t now = length - base;
    const std::uint64_t delta = now > cp->measured ? now - cp->measured : 0;
    cp->measured = now;
    if (delta >= cp->remaining) {
      const std::uint64_t e = delta - cp->remaining;
      // One check for each 1024-byte boundary crossed since the last call. With remaining = 100
      // and delta = 1200, e is 1100: two checks run and remaining becomes 1024 - 76 = 948.
      for (std::uint64_t i = 0; i <= e / 1024; ++i)
        if (auto c = check_cancelled(cp->token); !c) return c;
      cp->remaining = 1024 - e % 1024;
    } else {
      cp->remaining -= delta;
    }
    return {};
  }
  // Adds a check every 1024 MCUs, so long stretches that produce few bytes are still polled.
  CodecResult<void> mcu(std::size_t length) {
    if (!cp) return {};
    if (auto c = bytes(length); !c) return c;
    if (cp->mcu_countdown <= 1) {
      cp->mcu_countdown = 1024;
      return check_cancelled(cp->token);
    }
    --cp->mcu_countdown;
    return {};
  }
};

CodecResult<void> code_scan(huffman::BitWriter& w, std::span<const CompData> comps, std::uint8_t hmax,
                            std::uint8_t vmax, const Tables& dc, const Tables& ac, std::uint16_t interval,
                            EntropyCheckpoint* cp) {
  Pacer pacer{cp, w.out.size()};
  if (comps.empty()) return {};
  const CompData& first = comps[0];
  // The MCU grid comes from the first component, which must therefore carry the largest sampling
  // factors. Rounding up covers a partial MCU: 5 blocks with hmax = 2 give 3 MCUs, the last one
  // padded.
  const std::size_t mcus_x = (first.blocks_w + hmax - 1) / hmax;
  const std::size_t mcus_y = (first.blocks_h + vmax - 1) / vmax;
  if (mcus_y == 0) return {};
  std::array<std::int32_t, 4> pred{};
  std::uint32_t countdown = interval;
  std::uint8_t marker_number = 0;
  for (std::size_t my = 0; my < mcus_y; ++my) {
    if (cp)
      if (auto c = check_cancelled(cp->token); !c) return c;
    for (std::size_t mx = 0; mx < mcus_x; ++mx) {
      // Tested before an MCU is coded, so no marker follows the final one. An interval of 0 turns
      // restarts off.
      if (interval != 0 && countdown == 0) {
        // The pending bits must reach the output first, since the marker bytes are pushed past the
        // bit writer. Markers cycle through 0xD0 to 0xD7, and DC prediction starts again from 0
        // after each.
        w.flush();
        if (auto c = pacer.bytes(w.out.size()); !c) return c;
        w.out.push_back(0xFF);
        w.out.push_back(static_cast<std::uint8_t>(0xD0 + marker_number));
        marker_number = (marker_number + 1) & 7;
        pred = {};
        countdown = interval;
        // Byte counting restarts after the marker, so its two bytes are not counted; the distance
        // left to the next check carries over.
        if (cp) cp->measured = 0;
        pacer.base = w.out.size();
      }
      for (std::size_t p = 0; p < comps.size(); ++p) {
        const CompData& c = comps[p];
        const auto& dct = *dc[c.dc_table];
        const auto& act = *ac[c.ac_table];
        for (std::size_t i = 0; i < c.v; ++i) {
          for (std::size_t j = 0; j < c.h; ++j) {
            const std::size_t row = my * c.v + i, col = mx * c.h + j;
            if (row >= c.blocks_h || col >= c.blocks_w) {
              // Completes an MCU past the component's grid; the predictor stays.
              put_symbol(w, dct, 0, 0, 0);
              put_symbol(w, act, 0x00, 0, 0);
              continue;
            }
            code_block(w, c.blocks[row * c.blocks_w + col], pred[p], dct, act);
          }
        }
      }
      if (countdown > 0) --countdown;
      if (auto c = pacer.mcu(w.out.size()); !c) return c;
    }
  }
  w.flush();
  return pacer.bytes(w.out.size());
}

}  // namespace

void encode_baseline_without_token(Bytes& out, std::span<const CompData> components, std::uint8_t hmax,
                                   std::uint8_t vmax, const Tables& dc, const Tables& ac,
                                   std::uint16_t restart_interval) {
  // Codes are appended to the bytes already in out, which the writer holds during the scan. Each
  // error return in code_scan depends on a checkpoint, so with null the result can be dropped.
  huffman::BitWriter w{std::move(out)};
  (void)code_scan(w, components, hmax, vmax, dc, ac, restart_interval, nullptr);
  out = std::move(w.out);
}

CodecResult<void> encode_baseline_entropy(Bytes& out, std::span<const CompData> components, std::uint8_t hmax,
                                          std::uint8_t vmax, const Tables& dc, const Tables& ac,
                                          std::uint16_t restart_interval, EntropyCheckpoint& checkpoint) {
  huffman::BitWriter w{std::move(out)};
  auto r = code_scan(w, components, hmax, vmax, dc, ac, restart_interval, &checkpoint);
  // When cancelled, the bytes stay with the writer and are not handed back, so the caller must not
  // rely on what out held before.
  if (!r) return r;
  out = std::move(w.out);
  return {};
}

}  // namespace kestrine::codecs::jpeg::encode
