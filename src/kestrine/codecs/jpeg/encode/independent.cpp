/*
 * Codes a three-component baseline scan with 2x2, 2x1 or 1x1 luma sampling. A compatibility test
 * tells whether the block grids fit a layout exactly, and that layout's encoder then hands
 * encode_mcus a function listing the blocks of each MCU. encode_mcus turns DC values into
 * differences from the component's previous block, codes each block into its own writer and joins
 * the writers in scan order. It writes no restart markers and never resets the predictors, so the
 * scan must have no restart interval.
 */
#include "kestrine/codecs/jpeg/encode/independent.h"

#include <bit>

#include "kestrine/codecs/jpeg/decode/parser.h"

namespace kestrine::codecs::jpeg::encode {

namespace huffman {

namespace {

std::uint32_t magnitude_bits(std::int32_t v) {
  return static_cast<std::uint32_t>(std::bit_width(static_cast<std::uint32_t>(v < 0 ? -v : v)));
}

// Negative values go out as the low s bits of v - 1: v = -5 with s = 3 gives -6 & 7 = 010, while
// +5 gives 101. With s = 0 the mask is 0 and only the code is written.
void put_coded(RawBlockWriter& w, const DerivedTable& t, std::uint32_t symbol, std::int32_t v, std::uint32_t s) {
  const std::uint32_t extra = static_cast<std::uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1);
  w.put(static_cast<std::uint64_t>(t.code[symbol]) << s | extra, t.size[symbol] + s);
}

}  // namespace

void code_block_raw(RawBlockWriter& w, const CoefficientBlock& block, std::int32_t diff, const DerivedTable& dc,
                    const DerivedTable& ac, const std::uint32_t* ready) {
  put_coded(w, dc, magnitude_bits(diff), diff, magnitude_bits(diff));
  std::uint32_t run = 0;
  for (std::size_t k = 1; k < 64; ++k) {
    const std::int32_t x = block[ZIGZAG[k]];
    if (x == 0) {
      ++run;
      continue;
    }
    // Symbol F0 stands for 16 zeros: a run of 35 writes it twice and leaves 3. This keeps run
    // within 0..15, as the index and the symbol's high nibble below need.
    for (; run > 15; run -= 16) w.put(ac.code[0xF0], ac.size[0xF0]);
    if (x >= -127 && x <= 127) {
      // Each run has a row of 255 entries: run 2 and x = 3 read entry 2 * 255 + 130 = 640. These
      // codes bypass `ac`, so both must describe the same table.
      const std::uint32_t e = ready[run * 255 + static_cast<std::uint32_t>(x + 127)];
      w.put(e >> 8, e & 0xFF);
    } else {
      const std::uint32_t s = magnitude_bits(x);
      put_coded(w, ac, run << 4 | s, x, s);
    }
    run = 0;
  }
  // Only trailing zeros need the end of block; when the last coefficient is not zero, run is 0 and
  // nothing more is written.
  if (run > 0) w.put(ac.code[0x00], ac.size[0x00]);
}

void join_block(BitWriter& out, const RawBlockWriter& block) {
  for (std::size_t i = 0; i < block.full_words; ++i) out.put_word(block.words[i]);
  const std::uint32_t z = block.pending_bits;
  // put_bits takes at most 32 bits, so a longer tail goes high part first: 40 bits as 8, then 32.
  if (z > 32) {
    out.put_bits(static_cast<std::uint32_t>(block.pending >> 32), z - 32);
    out.put_bits(static_cast<std::uint32_t>(block.pending), 32);
  } else if (z > 0) {
    out.put_bits(static_cast<std::uint32_t>(block.pending), z);
  }
}

}  // namespace huffman

namespace {

// Saturates so that a huge chroma size cannot wrap round and match a small luma one.
std::uint64_t doubled(std::uint64_t v) { return v > UINT64_MAX / 2 ? UINT64_MAX : 2 * v; }

// The shared conditions: three components, the sampling given, chroma 1x1
// with equal grids, luma not empty.
bool layout_is(std::span<const CompData> c, std::uint8_t hmax, std::uint8_t vmax, std::uint8_t h, std::uint8_t v) {
  if (c.size() != 3 || hmax != h || vmax != v || c[0].h != h || c[0].v != v) return false;
  for (std::size_t i = 1; i < 3; ++i)
    if (c[i].h != 1 || c[i].v != 1) return false;
  return c[0].blocks_w != 0 && c[0].blocks_h != 0 && c[2].blocks_w == c[1].blocks_w &&
         c[2].blocks_h == c[1].blocks_h;
}

// Blocks of one MCU as (component, block index), in coding order.
struct McuBlock {
  std::uint8_t comp;
  std::size_t index;
};

template <std::size_t N, class Blocks>
void encode_mcus(Bytes& out, std::span<const CompData> comps, const IndependentTables& t, std::size_t rows,
                 std::size_t cols, Blocks blocks_of) {
  if (comps.size() != 3) return;
  const huffman::DerivedTable* dc[2] = {t.dc_luma, t.dc_chroma};
  const huffman::DerivedTable* ac[2] = {t.ac_luma, t.ac_chroma};
  const std::uint32_t* ready[2] = {huffman::standard_ac_ready(0).data(), huffman::standard_ac_ready(1).data()};
  std::array<huffman::RawBlockWriter, N> writers;
  std::array<std::int32_t, 3> pred{};
  huffman::BitWriter w{std::move(out)};
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      const std::array<McuBlock, N> mcu = blocks_of(r, c);
      for (std::size_t b = 0; b < N; ++b) {
        const CoefficientBlock& block = comps[mcu[b].comp].blocks[mcu[b].index];
        const std::size_t cls = mcu[b].comp == 0 ? 0 : 1;
        writers[b].clear();
        // DC values 50, 53, 49 of one component give differences 50, 3, -4. Both chroma components
        // share tables but keep separate predictors.
        huffman::code_block_raw(writers[b], block, block[0] - pred[mcu[b].comp], *dc[cls], *ac[cls], ready[cls]);
        pred[mcu[b].comp] = block[0];
      }
      for (const auto& wr : writers) huffman::join_block(w, wr);
    }
  w.flush();
  out = std::move(w.out);
}

}  // namespace

// Both luma dimensions must be even so that every MCU has its four luma blocks and needs no
// filler.
bool baseline_420_independent_entropy_is_compatible(std::span<const CompData> c, std::uint8_t hmax,
                                                    std::uint8_t vmax) {
  return layout_is(c, hmax, vmax, 2, 2) && c[0].blocks_w % 2 == 0 && c[0].blocks_h % 2 == 0 &&
         c[0].blocks_w == doubled(c[1].blocks_w) && c[0].blocks_h == doubled(c[1].blocks_h);
}

bool baseline_422_independent_entropy_is_compatible(std::span<const CompData> c, std::uint8_t hmax,
                                                    std::uint8_t vmax) {
  return layout_is(c, hmax, vmax, 2, 1) && c[0].blocks_w % 2 == 0 && c[0].blocks_w == doubled(c[1].blocks_w) &&
         c[0].blocks_h == c[1].blocks_h;
}

bool baseline_444_independent_entropy_is_compatible(std::span<const CompData> c, std::uint8_t hmax,
                                                    std::uint8_t vmax) {
  return layout_is(c, hmax, vmax, 1, 1) && c[0].blocks_w == c[1].blocks_w && c[0].blocks_h == c[1].blocks_h;
}

void encode_baseline_420_independent_entropy(Bytes& out, std::span<const CompData> comps,
                                             const IndependentTables& tables) {
  if (comps.size() != 3) return;
  const std::size_t lw = comps[0].blocks_w, cw = comps[1].blocks_w;
  encode_mcus<6>(out, comps, tables, comps[0].blocks_h / 2, lw / 2, [&](std::size_t r, std::size_t c) {
    // With lw = 4 and cw = 2, the MCU at r = 1, c = 1 takes luma blocks 10, 11, 14, 15 and chroma
    // block 3.
    const std::size_t i = 2 * r * lw + 2 * c, k = r * cw + c;
    return std::array<McuBlock, 6>{{{0, i}, {0, i + 1}, {0, i + lw}, {0, i + lw + 1}, {1, k}, {2, k}}};
  });
}

void encode_baseline_422_independent_entropy(Bytes& out, std::span<const CompData> comps,
                                             const IndependentTables& tables) {
  if (comps.size() != 3) return;
  const std::size_t lw = comps[0].blocks_w, cw = comps[1].blocks_w;
  encode_mcus<4>(out, comps, tables, comps[0].blocks_h, lw / 2, [&](std::size_t r, std::size_t c) {
    const std::size_t i = r * lw + 2 * c, k = r * cw + c;
    return std::array<McuBlock, 4>{{{0, i}, {0, i + 1}, {1, k}, {2, k}}};
  });
}

void encode_baseline_444_independent_entropy(Bytes& out, std::span<const CompData> comps,
                                             const IndependentTables& tables) {
  if (comps.size() != 3) return;
  // One block per component makes MCU order equal storage order, so the grid is walked as a single
  // row; all three block lists must be equally long.
  encode_mcus<3>(out, comps, tables, 1, comps[0].blocks.size(), [](std::size_t, std::size_t j) {
    return std::array<McuBlock, 3>{{{0, j}, {1, j}, {2, j}}};
  });
}

}  // namespace kestrine::codecs::jpeg::encode
