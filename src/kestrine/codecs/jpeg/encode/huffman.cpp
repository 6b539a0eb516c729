#include "kestrine/codecs/jpeg/encode/huffman.h"

#include <bit>
#include <mutex>

#include "kestrine/codecs/jpeg/decode/entropy.h"
#include "kestrine/codecs/jpeg/decode/parser.h"

namespace kestrine::codecs::jpeg::encode {

namespace huffman {

DerivedTable DerivedTable::build(std::span<const std::uint8_t, 16> bits, std::span<const std::uint8_t> values) {
  DerivedTable t;
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (std::uint8_t len = 1; len <= 16; ++len) {
    for (std::uint8_t i = 0; i < bits[len - 1] && k < values.size(); ++i, ++k) {
      t.code[values[k]] = code++;
      t.size[values[k]] = len;
    }
    code <<= 1;
  }
  return t;
}

namespace standard_derived_tables {
const std::array<DerivedTable, 4>& tables() {
  namespace std_table = jpeg::standard_huff_table;
  static const std::array<DerivedTable, 4> TABLES = [] {
    std::array<DerivedTable, 4> t;
    const std_table::Kind order[4] = {std_table::DC_LUMA, std_table::DC_CHROMA, std_table::AC_LUMA,
                                      std_table::AC_CHROMA};
    for (int i = 0; i < 4; ++i) t[i] = DerivedTable::build(std_table::bits(order[i]).counts, std_table::bits(order[i]).values);
    return t;
  }();
  return TABLES;
}
}  // namespace standard_derived_tables

}  // namespace huffman

namespace {

using Tables = std::array<const huffman::DerivedTable*, 2>;

std::uint32_t bit_size(std::uint32_t magnitude) { return static_cast<std::uint32_t>(std::bit_width(magnitude)); }

// The code of `symbol` followed by the low `s` bits of `extra`, as one value.
void put_symbol(huffman::BitWriter& w, const huffman::DerivedTable& t, std::uint8_t symbol, std::int32_t extra,
                std::uint32_t s) {
  const std::uint32_t len = t.size[symbol] + s;
  const std::uint32_t value = (t.code[symbol] << s) | (static_cast<std::uint32_t>(extra) & ((1u << s) - 1));
  w.put_bits(value, len);
}

void code_block(huffman::BitWriter& w, const CoefficientBlock& b, std::int32_t& predictor,
                const huffman::DerivedTable& dc, const huffman::DerivedTable& ac) {
  const std::int32_t diff = b[0] - predictor;
  predictor = b[0];
  const std::uint32_t s = bit_size(static_cast<std::uint32_t>(diff < 0 ? -diff : diff));
  put_symbol(w, dc, static_cast<std::uint8_t>(s), diff < 0 ? diff - 1 : diff, s);
  std::uint32_t run = 0;
  for (std::size_t k = 1; k < 64; ++k) {
    const std::int32_t x = b[ZIGZAG[k]];
    if (x == 0) {
      ++run;
      continue;
    }
    for (; run >= 16; run -= 16) put_symbol(w, ac, 0xF0, 0, 0);
    const std::uint32_t xs = bit_size(static_cast<std::uint32_t>(x < 0 ? -x : x));
    put_symbol(w, ac, static_cast<std::uint8_t>(run << 4 | xs), x < 0 ? x - 1 : x, xs);
    run = 0;
  }
  if (run > 0) put_symbol(w, ac, 0x00, 0, 0);
}

// Byte and MCU pacing of the work checks; a no-op without a token.
struct Pacer {
  EntropyCheckpoint* cp;
  std::size_t base = 0;

  CodecResult<void> bytes(std::size_t length) {
    if (!cp) return {};
    const std::uint64_t now = length - base;
    const std::uint64_t delta = now > cp->measured ? now - cp->measured : 0;
    cp->measured = now;
    if (delta >= cp->remaining) {
      const std::uint64_t e = delta - cp->remaining;
      for (std::uint64_t i = 0; i <= e / 1024; ++i)
        if (auto c = check_cancelled(cp->token); !c) return c;
      cp->remaining = 1024 - e % 1024;
    } else {
      cp->remaining -= delta;
    }
    return {};
  }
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
      if (interval != 0 && countdown == 0) {
        w.flush();
        if (auto c = pacer.bytes(w.out.size()); !c) return c;
        w.out.push_back(0xFF);
        w.out.push_back(static_cast<std::uint8_t>(0xD0 + marker_number));
        marker_number = (marker_number + 1) & 7;
        pred = {};
        countdown = interval;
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
  huffman::BitWriter w{std::move(out)};
  (void)code_scan(w, components, hmax, vmax, dc, ac, restart_interval, nullptr);
  out = std::move(w.out);
}

CodecResult<void> encode_baseline_entropy(Bytes& out, std::span<const CompData> components, std::uint8_t hmax,
                                          std::uint8_t vmax, const Tables& dc, const Tables& ac,
                                          std::uint16_t restart_interval, EntropyCheckpoint& checkpoint) {
  huffman::BitWriter w{std::move(out)};
  auto r = code_scan(w, components, hmax, vmax, dc, ac, restart_interval, &checkpoint);
  if (!r) return r;
  out = std::move(w.out);
  return {};
}

}  // namespace kestrine::codecs::jpeg::encode
