#include "kestrine/codecs/jpeg/encode/progressive.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/codecs/jpeg/encode/optimal.h"

namespace kestrine::codecs::jpeg::encode {

std::vector<ProgressiveScan> default_progression_script(std::size_t component_count) {
  if (component_count == 3)
    return {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2},  {{2}, 1, 63, 0, 1}, {{1}, 1, 63, 0, 1},
            {{0}, 6, 63, 0, 2},      {{0}, 1, 63, 2, 1}, {{0, 1, 2}, 0, 0, 1, 0},
            {{2}, 1, 63, 1, 0},      {{1}, 1, 63, 1, 0}, {{0}, 1, 63, 1, 0}};
  return {{{0}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2}, {{0}, 6, 63, 0, 2},
          {{0}, 1, 63, 2, 1}, {{0}, 0, 0, 1, 0}, {{0}, 1, 63, 1, 0}};
}

namespace {

constexpr std::uint32_t MAX_EOB_RUN = 0x7FFF;
constexpr std::size_t MAX_PENDING_CORRECTION_BITS = 937;

// One recorded event in 32 bits: bit 31 set for a symbol; bits 24..25 the
// table; bits 16..23 the symbol or the bit count; bits 0..15 the value.
using Event = std::uint32_t;
constexpr Event SYMBOL = 1u << 31;
Event symbol_event(std::uint8_t table, std::uint8_t symbol) {
  return SYMBOL | static_cast<Event>(table & 3) << 24 | static_cast<Event>(symbol) << 16;
}
Event bits_event(std::uint32_t size, std::int32_t value) {
  return size << 16 | (static_cast<std::uint32_t>(value) & 0xFFFF & ((1u << size) - 1));
}

std::uint32_t bit_length(std::uint32_t v) { return static_cast<std::uint32_t>(std::bit_width(v)); }

// Work steps of the token form; without a token every call is a no-op.
struct Steps {
  ProgressiveWorkCheckpoint* work;
  ProgressiveOutputCheckpoint* output;

  void step() const {
    if (auto c = check_cancelled(work->token); !c) throw EncodeFailure{std::move(c.error())};
  }
  void once() const {
    if (work) step();
  }
  void count(std::uint64_t& countdown) const {
    if (!work) return;
    if (countdown <= 1) {
      countdown = 1024;
      step();
    } else {
      --countdown;
    }
  }
  void block() const { if (work) count(work->blocks); }
  void coefficient() const { if (work) count(work->coefficients); }
  void event() const { if (work) count(work->events); }
  // The scan's entropy-coded bytes so far.
  void bytes(std::uint64_t now) const {
    if (!output) return;
    const std::uint64_t g = now - output->seen;
    output->seen = now;
    if (g < output->remaining) {
      output->remaining -= g;
      return;
    }
    const std::uint64_t s = g - output->remaining;
    for (std::uint64_t i = 0; i <= s / output->interval; ++i) step();
    output->remaining = output->interval - s % output->interval;
  }
};

struct ScanRecorder {
  const Steps& steps;
  std::vector<Event> events;
  std::uint32_t eob_run = 0;
  std::vector<std::uint8_t> correction;  // bits owed after the pending end-of-band run

  void symbol(std::uint8_t table, std::uint8_t s) { events.push_back(symbol_event(table, s)); }
  void bits(std::uint32_t size, std::int32_t value) { events.push_back(bits_event(size, value)); }

  void flush_eob(std::uint8_t table) {
    if (eob_run == 0) return;
    const std::uint32_t n = bit_length(eob_run) - 1;
    symbol(table, static_cast<std::uint8_t>(n << 4));
    if (n > 0) bits(n, static_cast<std::int32_t>(eob_run));
    eob_run = 0;
    for (const std::uint8_t b : correction) bits(1, b);
    correction.clear();
  }
};

void dc_scan(ScanRecorder& rec, std::span<const CompData> comps, const ProgressiveScan& scan) {
  const bool first = scan.ah == 0;
  std::array<std::int32_t, 4> pred{};
  auto code = [&](std::size_t p, const CompData& c, std::int16_t dc) {
    if (!first) {
      rec.bits(1, (dc >> scan.al) & 1);
      return;
    }
    const std::int32_t t = dc >> scan.al;
    const std::int32_t d = t - pred[p];
    pred[p] = t;
    const std::uint32_t n = bit_length(static_cast<std::uint32_t>(d < 0 ? -d : d));
    rec.symbol(c.dc_table, static_cast<std::uint8_t>(n));
    if (n > 0) rec.bits(n, d >= 0 ? d : d - 1);
  };
  if (scan.components.size() == 1) {
    const CompData& c = comps[scan.components[0]];
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      if (i % c.blocks_w == 0) rec.steps.once();
      rec.steps.block();
      code(0, c, c.blocks[i][0]);
    }
    return;
  }
  std::size_t hmax = 1, vmax = 1;
  for (const auto& c : comps) {
    hmax = std::max<std::size_t>(hmax, c.h);
    vmax = std::max<std::size_t>(vmax, c.v);
  }
  const std::size_t cols = (comps[0].blocks_w + hmax - 1) / hmax;
  const std::size_t rows = (comps[0].blocks_h + vmax - 1) / vmax;
  for (std::size_t my = 0; my < rows; ++my) {
    rec.steps.once();
    for (std::size_t mx = 0; mx < cols; ++mx)
      for (std::size_t p = 0; p < scan.components.size(); ++p) {
        const CompData& c = comps[scan.components[p]];
        for (std::size_t i = 0; i < c.v; ++i)
          for (std::size_t j = 0; j < c.h; ++j) {
            rec.steps.block();
            const std::size_t row = my * c.v + i, col = mx * c.h + j;
            if (row < c.blocks_h && col < c.blocks_w) {
              code(p, c, c.blocks[row * c.blocks_w + col][0]);
            } else if (first) {
              rec.symbol(c.dc_table, 0);  // completes the MCU; the predictor stays
            } else {
              rec.bits(1, 0);
            }
          }
      }
  }
}

void ac_first_block(ScanRecorder& rec, const CoefficientBlock& b, const ProgressiveScan& scan, std::uint8_t table) {
  std::uint32_t r = 0;
  for (std::size_t k = scan.ss; k <= scan.se; ++k) {
    rec.steps.coefficient();
    const std::int32_t x = b[ZIGZAG[k]];
    const std::int32_t t = (x < 0 ? -x : x) >> scan.al;
    if (t == 0) {
      ++r;
      continue;
    }
    rec.flush_eob(table);
    for (; r > 15; r -= 16) rec.symbol(table, 0xF0);
    const std::uint32_t n = bit_length(static_cast<std::uint32_t>(t));
    rec.symbol(table, static_cast<std::uint8_t>(r << 4 | n));
    rec.bits(n, x < 0 ? -t - 1 : t);
    r = 0;
  }
  if (r > 0 && ++rec.eob_run == MAX_EOB_RUN) rec.flush_eob(table);
}

void ac_refine_block(ScanRecorder& rec, const CoefficientBlock& b, const ProgressiveScan& scan, std::uint8_t table,
                     std::vector<std::uint8_t>& block_bits) {
  std::array<std::int32_t, 64> a{};
  std::size_t eob = 0;
  bool any = false;
  for (std::size_t k = scan.ss; k <= scan.se; ++k) {
    rec.steps.coefficient();
    const std::int32_t x = b[ZIGZAG[k]];
    a[k] = (x < 0 ? -x : x) >> scan.al;
    if (a[k] == 1) eob = k, any = true;
  }
  std::uint32_t r = 0;
  block_bits.clear();
  auto record_block_bits = [&] {
    for (const std::uint8_t bit : block_bits) rec.bits(1, bit);
    block_bits.clear();
  };
  for (std::size_t k = scan.ss; k <= scan.se; ++k) {
    if (a[k] == 0) {
      ++r;
      continue;
    }
    while (r > 15 && any && k <= eob) {
      rec.flush_eob(table);
      rec.symbol(table, 0xF0);
      r -= 16;
      record_block_bits();
    }
    if (a[k] > 1) {
      block_bits.push_back(static_cast<std::uint8_t>(a[k] & 1));
      continue;
    }
    rec.flush_eob(table);
    rec.symbol(table, static_cast<std::uint8_t>(r << 4 | 1));
    rec.bits(1, b[ZIGZAG[k]] >= 0 ? 1 : 0);
    record_block_bits();
    r = 0;
  }
  if (r > 0 || !block_bits.empty()) {
    ++rec.eob_run;
    rec.correction.insert(rec.correction.end(), block_bits.begin(), block_bits.end());
    if (rec.eob_run == MAX_EOB_RUN || rec.correction.size() > MAX_PENDING_CORRECTION_BITS) rec.flush_eob(table);
  }
}

void ac_scan(ScanRecorder& rec, const CompData& c, const ProgressiveScan& scan) {
  std::vector<std::uint8_t> block_bits;
  for (std::size_t i = 0; i < c.blocks.size(); ++i) {
    if (i % c.blocks_w == 0) rec.steps.once();
    rec.steps.block();
    if (scan.ah == 0)
      ac_first_block(rec, c.blocks[i], scan, c.ac_table);
    else
      ac_refine_block(rec, c.blocks[i], scan, c.ac_table, block_bits);
  }
  rec.flush_eob(c.ac_table);
}

void code_scan(Bytes& out, std::span<const CompData> comps, const ProgressiveScan& scan, const Steps& steps) {
  steps.once();
  ScanRecorder rec{steps, {}, 0, {}};
  if (scan.ss == 0)
    dc_scan(rec, comps, scan);
  else
    ac_scan(rec, comps[scan.components[0]], scan);

  std::array<huffman::SymbolCounts, 4> counts{};
  for (const Event e : rec.events) {
    steps.event();
    if (e & SYMBOL) {
      auto& n = counts[(e >> 24) & 3][(e >> 16) & 0xFF];
      if (n != UINT64_MAX) ++n;
    }
  }
  std::array<huffman::OptimalTable, 4> tables;
  for (std::size_t id = 0; id < 4; ++id) {
    bool used = false;
    for (const auto n : counts[id]) used |= n != 0;
    if (!used) continue;
    tables[id] = huffman::optimal_table(counts[id]);
    write_dht(out, scan.ss > 0 ? 1 : 0, static_cast<std::uint8_t>(id), tables[id].bits, tables[id].values);
  }
  std::vector<ScanComponent> sos;
  for (const auto p : scan.components) {
    const CompData& c = comps[p];
    if (scan.ss > 0)
      sos.push_back({c.id, 0, c.ac_table});
    else
      sos.push_back({c.id, scan.ah == 0 ? c.dc_table : std::uint8_t{0}, 0});
  }
  write_sos(out, sos, scan.ss, scan.se, scan.ah, scan.al);

  const std::size_t start = out.size();
  huffman::BitWriter w{std::move(out)};
  for (const Event e : rec.events) {
    const std::uint32_t field = (e >> 16) & 0xFF;
    if (e & SYMBOL) {
      const auto& t = tables[(e >> 24) & 3].derived;
      w.put_bits(t.code[field], t.size[field]);
    } else {
      w.put_bits(e & 0xFFFF, field);
    }
    steps.bytes(w.out.size() - start);
  }
  w.flush();
  out = std::move(w.out);
  steps.bytes(out.size() - start);
  if (steps.output) steps.output->seen = 0;
  steps.once();
}

}  // namespace

CodecResult<void> encode_progressive_scans_exact(Bytes& out, std::span<const CompData> components,
                                                 std::size_t component_count, ProgressiveWorkCheckpoint& work,
                                                 ProgressiveOutputCheckpoint& output) {
  const Steps steps{&work, &output};
  try {
    for (const auto& scan : default_progression_script(component_count)) code_scan(out, components, scan, steps);
  } catch (EncodeFailure& s) {
    return std::unexpected(std::move(s.error));
  }
  return {};
}

void encode_progressive_without_token(Bytes& out, std::span<const CompData> components,
                                      std::size_t component_count) {
  const Steps steps{nullptr, nullptr};
  for (const auto& scan : default_progression_script(component_count)) code_scan(out, components, scan, steps);
}

}  // namespace kestrine::codecs::jpeg::encode
