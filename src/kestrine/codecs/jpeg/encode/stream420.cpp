#include "kestrine/codecs/jpeg/encode/stream420.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "kestrine/codecs/jpeg/encode/fdct.h"
#include "kestrine/codecs/jpeg/encode/huffman.h"
#include "kestrine/codecs/jpeg/encode/marker.h"
#include "kestrine/codecs/jpeg/encode/row_pipeline.h"
#include "kestrine/codecs/jpeg/kernels.h"

namespace kestrine::codecs::jpeg::encode {

namespace {

struct Geometry {
  std::size_t width, height;
  std::size_t mcu_cols, mcu_rows, padded, block_cols, block_rows, pairs, chroma_packets;

  Geometry(std::size_t w, std::size_t h)
      : width(w),
        height(h),
        mcu_cols((w + 15) / 16),
        mcu_rows((h + 15) / 16),
        padded(16 * mcu_cols),
        block_cols((w + 7) / 8),
        block_rows((h + 7) / 8),
        pairs((mcu_cols + 1) / 2),
        chroma_packets((mcu_cols + 3) / 4) {}
};

// What one MCU row needs: its coefficient packets (upper luma, lower luma,
// Cb, Cr), its strips on the interleaved road, and the bits of its MCUs
// after the first.
struct RowWork {
  std::vector<QuantisedPacket> packets;
  Bytes strips;
  huffman::RawBitRecord bits;
};

class Encoder {
 public:
  using Row = RowWork;

  Encoder(const Ycbcr420Source& source, const Geometry& g, const QuantDivisors& luma, const QuantDivisors& chroma)
      : source_(source), g_(g), luma_(luma), chroma_(chroma) {
    const auto& t = huffman::standard_derived_tables::tables();
    tables_[0] = {&t[0], &t[2], huffman::standard_ac_ready(0).data()};
    tables_[1] = {&t[1], &t[3], huffman::standard_ac_ready(1).data()};
  }

  void prepare(Row& work) const {
    work.packets.resize(2 * g_.pairs + 2 * g_.chroma_packets);
    if (std::holds_alternative<Interleaved>(source_)) work.strips.assign(24 * g_.padded, 0);
  }

  // Samples, transform and quantiser of MCU row i.
  void transform_row(std::size_t i, Row& work) const {
    std::uint8_t edge[8][32];
    const std::uint8_t* rows[8];
    const std::uint8_t *y, *cb, *cr;
    std::size_t luma_stride, chroma_stride, luma_base, luma_max, chroma_base, chroma_max;
    if (const auto* rgb = std::get_if<Interleaved>(&source_)) {
      fill_strips(i, rgb->rgb.data(), work.strips.data());
      y = work.strips.data();
      cb = y + 16 * g_.padded;
      cr = cb + 4 * g_.padded;
      luma_stride = g_.padded;
      chroma_stride = g_.padded / 2;
      luma_base = chroma_base = 0;
      luma_max = 15;
      chroma_max = 7;
    } else {
      const auto& p = std::get<Planes>(source_);
      y = p.y.data();
      cb = p.cb.data();
      cr = p.cr.data();
      luma_stride = g_.width;
      chroma_stride = p.chroma_width;
      luma_base = 16 * i;
      luma_max = g_.height - 1;
      chroma_base = 8 * i;
      chroma_max = p.chroma_height == 0 ? 0 : p.chroma_height - 1;
    }
    for (std::size_t p = 0; p < g_.pairs; ++p) {
      load_packet_rows(y, luma_stride, luma_base, luma_max, 32 * p, edge, rows);
      transform_packet(rows, luma_, work.packets[p]);
      load_packet_rows(y, luma_stride, luma_base + 8, luma_max, 32 * p, edge, rows);
      transform_packet(rows, luma_, work.packets[g_.pairs + p]);
    }
    for (std::size_t c = 0; c < g_.chroma_packets; ++c) {
      load_packet_rows(cb, chroma_stride, chroma_base, chroma_max, 32 * c, edge, rows);
      transform_packet(rows, chroma_, work.packets[2 * g_.pairs + c]);
    }
    for (std::size_t c = 0; c < g_.chroma_packets; ++c) {
      load_packet_rows(cr, chroma_stride, chroma_base, chroma_max, 32 * c, edge, rows);
      transform_packet(rows, chroma_, work.packets[2 * g_.pairs + g_.chroma_packets + c]);
    }
  }

  // The DC values MCU m of row i leaves in the Y, Cb and Cr predictors.
  Predictors dc_after(std::size_t i, std::size_t m, const Row& work) const {
    const std::size_t lane = 2 * (m % 2) + (has_right(m) ? 1 : 0);
    const auto& luma = work.packets[(has_lower(i) ? g_.pairs : 0) + m / 2];
    return {luma.values[64 * lane], work.packets[2 * g_.pairs + m / 4].values[64 * (m % 4)],
            work.packets[2 * g_.pairs + g_.chroma_packets + m / 4].values[64 * (m % 4)], 0};
  }

  // MCU m of row i into `bits`, moving the predictors along.
  void code_mcu(std::size_t i, std::size_t m, const Row& work, Predictors& pred,
                huffman::RawBitRecord& bits) const {
    auto block = [&](const QuantisedPacket& p, std::size_t lane, std::size_t c) {
      const std::int32_t dc = p.values[64 * lane];
      huffman::code_zigzag_block(bits, p, lane, dc - pred[c], tables_[c == 0 ? 0 : 1]);
      pred[c] = dc;
    };
    const auto& up = work.packets[m / 2];
    const auto& lo = work.packets[g_.pairs + m / 2];
    const std::size_t lane = 2 * (m % 2);
    const bool right = has_right(m);
    block(up, lane, 0);
    if (right)
      block(up, lane + 1, 0);
    else
      huffman::code_dummy_block(bits, tables_[0]);
    if (has_lower(i)) {
      block(lo, lane, 0);
      if (right)
        block(lo, lane + 1, 0);
      else
        huffman::code_dummy_block(bits, tables_[0]);
    } else {
      huffman::code_dummy_block(bits, tables_[0]);
      huffman::code_dummy_block(bits, tables_[0]);
    }
    block(work.packets[2 * g_.pairs + m / 4], m % 4, 1);
    block(work.packets[2 * g_.pairs + g_.chroma_packets + m / 4], m % 4, 2);
  }

  // MCUs 1 .. of row i into the row's bits: they depend on nothing before
  // the row, so rows code side by side; MCU 0 waits for the row above.
  void code_rest(std::size_t i, Row& work) const {
    transform_row(i, work);
    work.bits.clear();
    auto pred = dc_after(i, 0, work);
    for (std::size_t m = 1; m < g_.mcu_cols; ++m) code_mcu(i, m, work, pred, work.bits);
  }

 private:
  bool has_right(std::size_t m) const { return 2 * m + 1 < g_.block_cols; }
  bool has_lower(std::size_t i) const { return 2 * i + 1 < g_.block_rows; }

  // Luma strip rows 2r and 2r + 1 and chroma strip row r from source rows
  // a and b, the last row and column repeated past the image.
  void fill_strips(std::size_t i, const std::uint8_t* rgb, std::uint8_t* strips) const {
    const std::size_t w = g_.width, half = g_.padded / 2;
    std::uint8_t* luma = strips;
    std::uint8_t* cb = strips + 16 * g_.padded;
    std::uint8_t* cr = cb + 8 * half;
    std::uint8_t edge[2][48], packet[48];
    for (std::size_t r = 0; r < 8; ++r) {
      const std::size_t a = std::min(g_.height - 1, 16 * i + 2 * r), b = std::min(g_.height - 1, a + 1);
      const std::uint8_t* src[2] = {rgb + a * 3 * w, rgb + b * 3 * w};
      for (std::size_t x0 = 0; x0 < g_.padded; x0 += 16) {
        const std::uint8_t* run[2];
        for (int k = 0; k < 2; ++k) {
          if (x0 + 16 <= w) {
            run[k] = src[k] + 3 * x0;
            continue;
          }
          for (std::size_t x = 0; x < 16; ++x) std::memcpy(edge[k] + 3 * x, src[k] + 3 * std::min(w - 1, x0 + x), 3);
          run[k] = edge[k];
        }
        kernels::rgb_to_ycbcr_420_packet_lanes(run[0], run[1], packet);
        std::memcpy(luma + 2 * r * g_.padded + x0, packet, 16);
        std::memcpy(luma + (2 * r + 1) * g_.padded + x0, packet + 16, 16);
        std::memcpy(cb + r * half + x0 / 2, packet + 32, 8);
        std::memcpy(cr + r * half + x0 / 2, packet + 40, 8);
      }
    }
  }

  const Ycbcr420Source& source_;
  const Geometry& g_;
  const QuantDivisors& luma_;
  const QuantDivisors& chroma_;
  std::array<huffman::BlockTables, 2> tables_;
};

}  // namespace

CodecResult<Bytes> encode_baseline_420_mcu_row_streaming(const Ycbcr420Source& source, std::uint32_t width,
                                                         std::uint32_t height, std::span<const QuantTable> tables,
                                                         const QuantDivisors& luma, const QuantDivisors& chroma,
                                                         const JpegEncodeOptions& options) {
  const Geometry g(width, height);
  const auto interval = restart_interval(options.restart_rows, g.mcu_cols);
  if (!interval) return std::unexpected(interval.error());
  Bytes out;
  out.reserve(std::size_t{width} * height + 1024);
  constexpr FrameComponent FRAME[3] = {{1, 2, 2, 0}, {2, 1, 1, 1}, {3, 1, 1, 1}};
  constexpr ScanComponent SCAN[3] = {{1, 0, 0}, {2, 1, 1}, {3, 1, 1}};
  if (auto r = write_baseline_header(out, false, tables, FRAME, SCAN, static_cast<std::uint16_t>(width),
                                     static_cast<std::uint16_t>(height), options.exif, *interval);
      !r)
    return std::unexpected(std::move(r.error()));

  const Encoder enc(source, g, luma, chroma);
  const std::size_t row_bytes =
      sizeof(QuantisedPacket) * (2 * g.pairs + 2 * g.chroma_packets) + 24 * g.padded;
  huffman::BitWriter writer{std::move(out)};
  code_rows_pipelined(enc, g.mcu_rows, g.mcu_cols, row_bytes, *interval != 0 ? *options.restart_rows : 0, writer);
  writer.flush();
  out = std::move(writer.out);
  write_eoi(out);
  return out;
}

}  // namespace kestrine::codecs::jpeg::encode
