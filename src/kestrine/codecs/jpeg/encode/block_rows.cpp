#include "kestrine/codecs/jpeg/encode/block_rows.h"

#include <algorithm>
#include <array>
#include <vector>

#include "kestrine/codecs/jpeg/encode/fdct.h"
#include "kestrine/codecs/jpeg/encode/marker.h"
#include "kestrine/codecs/jpeg/encode/planes.h"
#include "kestrine/codecs/jpeg/encode/row_pipeline.h"
#include "kestrine/codecs/jpeg/kernels.h"

namespace kestrine::codecs::jpeg::encode {

namespace {

// One component as a member reads it: its plane and how many blocks across
// it gives each MCU (2 for the luma of 4:2:2, else 1).
struct StreamPlane {
  std::span<const std::uint8_t> samples;
  std::size_t width, height;
  std::uint8_t h;
  std::uint8_t table;  // quantisation and Huffman selector
  std::uint8_t id;
  const QuantDivisors* divisors;
};

// Block rows of MCUs, each component's row of blocks loaded, transformed
// and quantised four blocks to a packet: block k of a component's row sits
// in lane k % 4 of packet k / 4. With `rgb` set the planes hold no samples:
// each block row is converted from the RGB pixels into the row's strips
// (Cb and Cr averaged in pairs of columns when the luma has h = 2), the
// samples the full planes would hold there.
class BlockRowCoder {
 public:
  struct Row {
    std::array<std::vector<QuantisedPacket>, 4> packets;
    huffman::RawBitRecord bits;
    Bytes strips;  // 8 rows of Y, Cb, Cr, then two full-width chroma rows
  };

  BlockRowCoder(std::span<const StreamPlane> planes, std::size_t width, std::size_t height,
                const std::uint8_t* rgb = nullptr)
      : planes_(planes),
        rgb_(rgb),
        width_(width),
        height_(height),
        mcus_per_row_((width + 8 * planes[0].h - 1) / (8 * planes[0].h)),
        luma_blocks_((width + 7) / 8),
        strips_((mcus_per_row_ + 3) / 4) {
    const auto& t = huffman::standard_derived_tables::tables();
    for (std::size_t k = 0; k < 2; ++k)
      tables_[k] = {&t[k], &t[2 + k], huffman::standard_ac_ready(static_cast<int>(k)).data()};
  }

  std::size_t mcus_per_row() const { return mcus_per_row_; }
  std::size_t row_bytes() const {
    std::size_t packets = 0;
    for (const auto& p : planes_) packets += strips_ * p.h;
    return packets * sizeof(QuantisedPacket) + strip_bytes();
  }

  void prepare(Row& row) const {
    for (std::size_t c = 0; c < planes_.size(); ++c) row.packets[c].resize(strips_ * planes_[c].h);
    row.strips.assign(strip_bytes(), 0);
  }

  void code_rest(std::size_t i, Row& row) const {
    std::uint8_t edge[8][32];
    const std::uint8_t* rows[8];
    if (rgb_) convert_rows(i, row.strips.data());
    for (std::size_t c = 0; c < planes_.size(); ++c) {
      const StreamPlane& p = planes_[c];
      // A strip holds the block row's 8 rows, the last image row repeated.
      const std::uint8_t* samples = rgb_ ? row.strips.data() + (c == 0 ? 0 : 8 * (width_ + (c - 1) * p.width))
                                         : p.samples.data();
      const std::size_t base = rgb_ ? 0 : 8 * i, last = rgb_ ? 7 : p.height - 1;
      for (std::size_t k = 0; k < row.packets[c].size(); ++k) {
        load_packet_rows(samples, p.width, base, last, 32 * k, edge, rows);
        transform_packet(rows, *p.divisors, row.packets[c][k]);
      }
    }
    row.bits.clear();
    Predictors pred = dc_after(i, 0, row);
    for (std::size_t m = 1; m < mcus_per_row_; ++m) code_mcu(i, m, row, pred, row.bits);
  }

  void code_mcu(std::size_t, std::size_t m, const Row& row, Predictors& pred, huffman::RawBitRecord& bits) const {
    for (std::size_t c = 0; c < planes_.size(); ++c) {
      const StreamPlane& p = planes_[c];
      const huffman::BlockTables& t = tables_[p.table];
      for (std::size_t k = m * p.h; k < (m + 1) * p.h; ++k) {
        if (c == 0 && k >= luma_blocks_) {
          // Completes an MCU past the image; the predictor stays.
          huffman::code_dummy_block(bits, t);
          continue;
        }
        const QuantisedPacket& packet = row.packets[c][k / 4];
        const std::int32_t dc = packet.values[64 * (k % 4)];
        huffman::code_zigzag_block(bits, packet, k % 4, dc - pred[c], t);
        pred[c] = dc;
      }
    }
  }

  Predictors dc_after(std::size_t, std::size_t m, const Row& row) const {
    Predictors pred{};
    for (std::size_t c = 0; c < planes_.size(); ++c) {
      std::size_t k = (m + 1) * planes_[c].h - 1;
      if (c == 0) k = std::min(k, luma_blocks_ - 1);
      pred[c] = row.packets[c][k / 4].values[64 * (k % 4)];
    }
    return pred;
  }

 private:
  std::size_t strip_bytes() const {
    if (!rgb_) return 0;
    return 8 * (width_ + 2 * planes_[1].width) + (planes_[0].h == 2 ? 2 * width_ : 0);
  }

  // The strips of block row i from the RGB pixels, as the full planes
  // would hold them.
  void convert_rows(std::size_t i, std::uint8_t* strips) const {
    const std::size_t w = width_, cw = planes_[1].width;
    const bool halve = planes_[0].h == 2;
    std::uint8_t* y = strips;
    std::uint8_t* cb = y + 8 * w;
    std::uint8_t* cr = cb + 8 * cw;
    std::uint8_t* full = cr + 8 * cw;  // full-width Cb and Cr of one row when halving
    for (std::size_t r = 0; r < 8; ++r) {
      const std::uint8_t* src = rgb_ + 3 * w * std::min(8 * i + r, height_ - 1);
      std::uint8_t* yr = y + r * w;
      std::uint8_t* br = halve ? full : cb + r * cw;
      std::uint8_t* rr = halve ? full + w : cr + r * cw;
      for (std::size_t x = kernels::rgb_to_ycc_lanes(src, yr, br, rr, w); x < w; ++x) {
        const auto v = kernels::rgb_to_ycc(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
        yr[x] = v.y;
        br[x] = v.cb;
        rr[x] = v.cr;
      }
      if (halve) {
        kernels::downsample_2x1_row(br, w, cb + r * cw, cw);
        kernels::downsample_2x1_row(rr, w, cr + r * cw, cw);
      }
    }
  }

  std::span<const StreamPlane> planes_;
  const std::uint8_t* rgb_;
  std::size_t width_, height_;
  std::size_t mcus_per_row_, luma_blocks_, strips_;
  std::array<huffman::BlockTables, 2> tables_;
};

CodecResult<Bytes> encode_block_rows(std::span<const StreamPlane> planes, std::size_t width, std::size_t height,
                                     bool cmyk, std::span<const QuantTable> tables,
                                     const JpegEncodeOptions& options, std::size_t capacity,
                                     const std::uint8_t* rgb = nullptr) {
  const BlockRowCoder coder(planes, width, height, rgb);
  const auto interval = restart_interval(options.restart_rows, coder.mcus_per_row());
  if (!interval) return std::unexpected(interval.error());

  Bytes out;
  out.reserve(capacity);
  std::array<FrameComponent, 4> frame;
  std::array<ScanComponent, 4> scan;
  for (std::size_t c = 0; c < planes.size(); ++c) {
    frame[c] = {planes[c].id, planes[c].h, 1, planes[c].table};
    scan[c] = {planes[c].id, planes[c].table, planes[c].table};
  }
  if (auto r = write_baseline_header(out, cmyk, tables, std::span(frame).first(planes.size()),
                                     std::span(scan).first(planes.size()), static_cast<std::uint16_t>(width),
                                     static_cast<std::uint16_t>(height), options.exif, *interval);
      !r)
    return std::unexpected(std::move(r.error()));

  huffman::BitWriter w{std::move(out)};
  const std::size_t block_rows = (height + 7) / 8;
  code_rows_pipelined(coder, block_rows, coder.mcus_per_row(), coder.row_bytes(),
                      *interval != 0 ? *options.restart_rows : 0, w);
  w.flush();
  out = std::move(w.out);
  write_eoi(out);
  return out;
}

}  // namespace

CodecResult<Bytes> encode_baseline_grayscale_block_row_streaming(std::span<const std::uint8_t> plane,
                                                                 std::size_t width, std::size_t height,
                                                                 std::span<const QuantTable> tables,
                                                                 const QuantDivisors& luma,
                                                                 const JpegEncodeOptions& options) {
  const StreamPlane p[1] = {{plane, width, height, 1, 0, 1, &luma}};
  return encode_block_rows(p, width, height, false, tables.first(1), options, width * height + 512);
}

CodecResult<Bytes> encode_baseline_444_block_row_streaming(std::span<const std::uint8_t> y,
                                                           std::span<const std::uint8_t> cb,
                                                           std::span<const std::uint8_t> cr, std::size_t width,
                                                           std::size_t height, std::span<const QuantTable> tables,
                                                           const QuantDivisors& luma, const QuantDivisors& chroma,
                                                           const JpegEncodeOptions& options) {
  const StreamPlane p[3] = {{y, width, height, 1, 0, 1, &luma},
                            {cb, width, height, 1, 1, 2, &chroma},
                            {cr, width, height, 1, 1, 3, &chroma}};
  return encode_block_rows(p, width, height, false, tables.first(2), options, 2 * width * height + 1024);
}

CodecResult<Bytes> encode_baseline_422_block_row_streaming(
    std::span<const std::uint8_t> y, std::span<const std::uint8_t> cb, std::span<const std::uint8_t> cr,
    std::size_t width, std::size_t height, std::size_t chroma_width, std::size_t chroma_height,
    std::span<const QuantTable> tables, const QuantDivisors& luma, const QuantDivisors& chroma,
    const JpegEncodeOptions& options) {
  const StreamPlane p[3] = {{y, width, height, 2, 0, 1, &luma},
                            {cb, chroma_width, chroma_height, 1, 1, 2, &chroma},
                            {cr, chroma_width, chroma_height, 1, 1, 3, &chroma}};
  return encode_block_rows(p, width, height, false, tables.first(2), options, width * height + 1024);
}

CodecResult<Bytes> encode_baseline_444_block_row_streaming(Interleaved rgb, std::size_t width, std::size_t height,
                                                           std::span<const QuantTable> tables,
                                                           const QuantDivisors& luma, const QuantDivisors& chroma,
                                                           const JpegEncodeOptions& options) {
  const StreamPlane p[3] = {{{}, width, height, 1, 0, 1, &luma},
                            {{}, width, height, 1, 1, 2, &chroma},
                            {{}, width, height, 1, 1, 3, &chroma}};
  return encode_block_rows(p, width, height, false, tables.first(2), options, 2 * width * height + 1024,
                           rgb.rgb.data());
}

CodecResult<Bytes> encode_baseline_422_block_row_streaming(Interleaved rgb, std::size_t width, std::size_t height,
                                                           std::span<const QuantTable> tables,
                                                           const QuantDivisors& luma, const QuantDivisors& chroma,
                                                           const JpegEncodeOptions& options) {
  const std::size_t cw = 8 * ((width + 15) / 16);
  const StreamPlane p[3] = {{{}, width, height, 2, 0, 1, &luma},
                            {{}, cw, height, 1, 1, 2, &chroma},
                            {{}, cw, height, 1, 1, 3, &chroma}};
  return encode_block_rows(p, width, height, false, tables.first(2), options, width * height + 1024,
                           rgb.rgb.data());
}

CodecResult<Bytes> encode_baseline_cmyk_block_row_streaming(const std::array<std::span<const std::uint8_t>, 4>& planes,
                                                            std::size_t width, std::size_t height,
                                                            const QuantTable& table, const QuantDivisors& luma,
                                                            const JpegEncodeOptions& options) {
  StreamPlane p[4];
  constexpr std::uint8_t IDS[4] = {'C', 'M', 'Y', 'K'};
  for (std::size_t c = 0; c < 4; ++c) p[c] = {planes[c], width, height, 1, 0, IDS[c], &luma};
  return encode_block_rows(p, width, height, true, std::span(&table, 1), options, 2 * width * height + 512);
}

}  // namespace kestrine::codecs::jpeg::encode
