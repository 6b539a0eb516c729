#include "kestrine/codecs/jpeg/encode/block_rows.h"

#include <array>

#include "kestrine/codecs/jpeg/encode/fdct.h"
#include "kestrine/codecs/jpeg/encode/independent.h"
#include "kestrine/codecs/jpeg/encode/marker.h"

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

// Strips of four MCUs: each component's 4 * h blocks loaded, transformed and
// quantised as h packets, then the strip's MCUs coded block by block.
CodecResult<Bytes> encode_block_rows(std::span<const StreamPlane> planes, std::size_t width, std::size_t height,
                                     bool cmyk, std::span<const QuantTable> tables,
                                     const JpegEncodeOptions& options, std::size_t capacity) {
  const std::size_t hf = planes[0].h;
  const std::size_t mcus_per_row = (width + 8 * hf - 1) / (8 * hf);
  const auto interval = restart_interval(options.restart_rows, mcus_per_row);
  if (!interval) return std::unexpected(interval.error());

  const auto& std_tables = huffman::standard_derived_tables::tables();
  const std::uint32_t* ready[2] = {huffman::standard_ac_ready(0).data(), huffman::standard_ac_ready(1).data()};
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

  const std::size_t luma_blocks = (width + 7) / 8;
  std::array<std::array<huffman::ZigzagPacket, 2>, 4> packets;
  CoefficientPacket quantised;
  huffman::RawBlockWriter writer;
  std::array<std::int32_t, 4> pred{};
  std::uint32_t countdown = *interval;
  std::uint8_t marker_number = 0;
  std::uint8_t edge[8][32];
  const std::uint8_t* rows[8];
  huffman::BitWriter w{std::move(out)};
  const std::size_t block_rows = height == 0 ? 0 : (height + 7) / 8;
  for (std::size_t row = 0; row < block_rows; ++row) {
    for (std::size_t first = 0; first < mcus_per_row; first += 4) {
      for (std::size_t c = 0; c < planes.size(); ++c) {
        const StreamPlane& p = planes[c];
        for (std::size_t band = 0; band < p.h; ++band) {
          load_packet_rows(p.samples.data(), p.width, 8 * row, p.height - 1, 32 * (first * p.h / 4 + band) , edge,
                           rows);
          transform_packet(rows, *p.divisors, quantised);
          huffman::zigzag_packet(quantised, packets[c][band]);
        }
      }
      const std::size_t m_count = std::min<std::size_t>(4, mcus_per_row - first);
      for (std::size_t j = 0; j < m_count; ++j) {
        if (*interval != 0 && countdown == 0) {
          w.flush();
          w.out.push_back(0xFF);
          w.out.push_back(static_cast<std::uint8_t>(0xD0 + marker_number));
          marker_number = (marker_number + 1) & 7;
          pred = {};
          countdown = *interval;
        }
        for (std::size_t c = 0; c < planes.size(); ++c) {
          const StreamPlane& p = planes[c];
          const huffman::DerivedTable& dc = std_tables[p.table];
          const huffman::DerivedTable& ac = std_tables[2 + p.table];
          const huffman::BlockTables tables_of{&dc, &ac, ready[p.table]};
          for (std::size_t i = 0; i < p.h; ++i) {
            const std::size_t b = j * p.h + i;
            writer.clear();
            if ((first + j) * p.h + i >= luma_blocks && c == 0) {
              // Completes an MCU past the image; the predictor stays.
              writer.put(dc.code[0], dc.size[0]);
              writer.put(ac.code[0x00], ac.size[0x00]);
            } else {
              const huffman::ZigzagPacket& packet = packets[c][b / 4];
              const std::int32_t dc_value = packet.values[b % 4];
              huffman::code_zigzag_block(writer, packet, b % 4, dc_value - pred[c], tables_of);
              pred[c] = dc_value;
            }
            huffman::join_block(w, writer);
          }
        }
        if (countdown > 0) --countdown;
      }
    }
  }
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
