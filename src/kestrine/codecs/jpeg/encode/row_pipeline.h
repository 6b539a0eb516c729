// Baseline scans coded MCU row by MCU row on the pool. A row's MCUs after
// the first depend on nothing before the row, so rows are transformed and
// coded side by side; in order again each row's first MCU is coded with the
// DC predictors the row above left and the row's bits joined to the scan.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/parallel.h"
#include "kestrine/codecs/jpeg/encode/huffman.h"

namespace kestrine::codecs::jpeg::encode {

// DC predictors of up to four components.
using Predictors = std::array<std::int32_t, 4>;

// How many rows may be in flight: twice the pool, within 32 MiB of row
// working sets, so the working set grows with the width only.
inline std::size_t rows_in_flight(std::size_t row_bytes, std::size_t rows) {
  const std::size_t pool = 2 * common::parallel::worker_count();
  return std::clamp<std::size_t>(std::min(pool, (std::size_t{32} << 20) / std::max<std::size_t>(row_bytes, 1)), 1,
                                 std::max<std::size_t>(rows, 1));
}

// `Coder` gives its per-row working set as `Coder::Row` (with a
// `huffman::RawBitRecord bits` member) and:
//   void prepare(Row&) const;                      sizes a slot once
//   void code_rest(std::size_t i, Row&) const;     transforms row i, codes MCUs 1.. into bits
//   void code_mcu(std::size_t i, std::size_t m, const Row&, Predictors&, huffman::RawBitRecord&) const;
//   Predictors dc_after(std::size_t i, std::size_t m, const Row&) const;
// Restart markers go before every `restart_rows`-th row when nonzero.
template <class Coder>
void code_rows_pipelined(const Coder& coder, std::size_t rows, std::size_t mcus_per_row, std::size_t row_bytes,
                         std::uint32_t restart_rows, huffman::BitWriter& writer) {
  if (rows == 0 || mcus_per_row == 0) return;
  const std::size_t live = rows_in_flight(row_bytes, rows);
  // Each slot and what the in-order stage writes sit on cache lines of
  // their own. Workers write their rows' bits beside rows others read, and
  // the stage writes a word at a time while every worker reads the coder,
  // which a caller may keep right next to its writer: a line both share
  // would move between the cores for the whole scan.
  struct alignas(64) Slot {
    typename Coder::Row row;
  };
  std::vector<Slot> slots(live);
  for (auto& s : slots) coder.prepare(s.row);
  struct alignas(64) Scan {
    huffman::BitWriter writer;
    huffman::RawBitRecord head;
    Predictors pred{};
    std::uint8_t marker = 0;
  } scan{std::move(writer), {}, {}, 0};
  auto emit = [&](std::size_t i) {
    const auto& row = slots[i % live].row;
    if (restart_rows != 0 && i != 0 && i % restart_rows == 0) {
      scan.writer.flush();
      scan.writer.out.push_back(0xFF);
      scan.writer.out.push_back(static_cast<std::uint8_t>(0xD0 + scan.marker));
      scan.marker = (scan.marker + 1) & 7;
      scan.pred = {};
    }
    scan.head.clear();
    coder.code_mcu(i, 0, row, scan.pred, scan.head);
    huffman::join_record(scan.writer, scan.head);
    huffman::join_record(scan.writer, row.bits);
    scan.pred = coder.dc_after(i, mcus_per_row - 1, row);
  };
  common::parallel::for_each_in_order(
      rows, live, [&](std::size_t i) { coder.code_rest(i, slots[i % live].row); }, emit);
  writer = std::move(scan.writer);
}

}  // namespace kestrine::codecs::jpeg::encode
