// What the baseline and progressive decoders share: the frame geometry
// and component planes, dequantisation tables, the block layout of a scan,
// the restart-interval loop and the final conversion to pixels.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/codecs/jpeg/decode/color.h"
#include "kestrine/codecs/jpeg/decode/entropy.h"
#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::jpeg {

struct Plane {
  Bytes data;              // stride x rows samples, mid-grey where nothing was decoded
  std::size_t stride = 0;  // mcus_x * 8 * H
  std::uint32_t rows = 0;  // mcus_y * 8 * V, or the rows of the ring
  std::uint32_t blocks_x = 0;
  std::uint32_t blocks_y = 0;
  std::uint32_t ring_blocks = 0;  // block rows held when the plane is a ring, else 0

  std::uint8_t* block(std::uint32_t bx, std::uint32_t by) {
    if (ring_blocks) by %= ring_blocks;
    return data.data() + std::size_t{by} * 8 * stride + std::size_t{bx} * 8;
  }
  PlaneView view() const { return {data.data(), stride, ring_blocks ? std::size_t{rows} : 0}; }
};

struct Frame {
  std::uint32_t mcus_x = 0;
  std::uint32_t mcus_y = 0;
  std::uint32_t ring_mcu_rows = 0;  // MCU rows the planes hold, 0 when whole
  std::vector<Plane> planes;
};

// Refuses sampling layouts the output conversion cannot place and images
// past the pixel limit, then allocates every plane filled with 128: whole
// planes, or with `ring_mcu_rows` only that many MCU rows of each.
CodecResult<Frame> make_frame(const JpegInfo& info, std::uint32_t ring_mcu_rows = 0);

// Mid-grey again in MCU row `row` of every ring plane, before it is decoded.
void clear_mcu_row(Frame& frame, std::uint32_t row);

using Dequant = std::array<std::int32_t, 64>;  // natural order
CodecResult<Dequant> dequant_table(const JpegInfo& info, std::size_t component);

// Where the blocks of one MCU of a scan lie.
struct ScanLayout {
  struct Entry {
    std::uint8_t scan_component;  // index into the scan's component list
    std::uint8_t dx, dy;          // block offset inside the MCU
  };
  bool interleaved = false;
  std::uint32_t mcus_x = 0;  // MCUs per row (blocks per row when not interleaved)
  std::uint32_t total = 0;
  std::vector<Entry> blocks;  // one MCU, in coding order
  std::vector<std::array<std::uint8_t, 2>> factors;  // H, V per scan component

  // Block column and row of entry e in MCU m.
  std::pair<std::uint32_t, std::uint32_t> at(std::uint32_t m, const Entry& e) const {
    const std::uint32_t col = m % mcus_x, row = m / mcus_x;
    if (!interleaved) return {col, row};
    return {col * factors[e.scan_component][0] + e.dx, row * factors[e.scan_component][1] + e.dy};
  }
};
CodecResult<ScanLayout> scan_layout(const JpegInfo& info, const Frame& frame,
                                    std::span<const ScanComponent> components);

// The entropy segments of one scan of several: its whole range without a
// restart interval, else the range split at its restart markers.
Segments scan_segments(std::span<const std::uint8_t> data, const ScanInfo& scan);

// Runs decode_mcu over the MCUs of each restart interval, one bit reader
// per segment; an exhausted reader leaves the rest of its interval alone.
// reset_segment runs before each segment.
template <class Reset, class Mcu>
CodecResult<void> run_intervals(std::span<const std::uint8_t> data, const Segments& segments,
                                std::uint32_t restart_interval, std::uint32_t total,
                                const WorkToken* token, bool check_per_segment, Reset&& reset_segment,
                                Mcu&& decode_mcu) {
  const std::uint64_t interval = restart_interval ? restart_interval : total;
  std::uint64_t first = 0;
  for (const auto& [start, end] : segments.list) {
    if (check_per_segment)
      if (auto ok = check_cancelled(token); !ok) return ok;
    const std::uint64_t last = std::min<std::uint64_t>(first + interval, total);
    if (first < last) {
      reset_segment();
      BitReader reader(data, start, end);
      for (std::uint64_t i = first; i < last; ++i) {
        if (auto ok = decode_mcu(reader, static_cast<std::uint32_t>(i)); !ok) return ok;
        if ((i + 1) % 1024 == 0)
          if (auto ok = check_cancelled(token); !ok) return ok;
        if (reader.exhausted) break;
      }
    }
    first += interval;
  }
  return {};
}

// Runs decode_scan(scan, segments, layout) for each scan that holds entropy
// data, checking for cancellation before each one.
template <class DecodeScan>
CodecResult<void> for_each_scan(const JpegInfo& info, std::span<const std::uint8_t> data, const Frame& frame,
                                const WorkToken* token, DecodeScan&& decode_scan) {
  for (const ScanInfo& scan : info.scans) {
    if (auto ok = check_cancelled(token); !ok) return ok;
    const Segments segments = scan_segments(data, scan);
    if (segments.list.empty()) continue;
    auto layout = scan_layout(info, frame, scan.components);
    if (!layout) return std::unexpected(std::move(layout.error()));
    if (auto ok = decode_scan(scan, segments, *layout); !ok) return ok;
  }
  return {};
}

// How the components are coded: an Adobe segment's transform byte says so;
// without one, three components named 'R', 'G', 'B' are RGB.
enum class ColorCoding : std::uint8_t { Grey, YCbCr, Rgb, Cmyk, Ycck };
ColorCoding color_coding(const JpegInfo& info);

// Grey, RGB or CMYK pixels from the planes, a band of rows at a time: rows
// of MCU row k read the planes' rows of MCU rows k - 1 to k + 1 only.
class FrameConverter {
 public:
  static CodecResult<FrameConverter> make(const JpegInfo& info, const Frame& frame);
  // The pixel rows of MCU row k.
  void convert_mcu_row(std::uint32_t k);
  DecodedImage finish() &&;

 private:
  FrameConverter(const JpegInfo& info, const Frame& frame, Bytes pixels);
  void convert_rows(std::uint32_t y0, std::uint32_t y1);

  const JpegInfo* info_;
  const Frame* frame_;
  Bytes pixels_;
  ColorCoding coding_;
  // Components brought to full size row by row: the two chroma planes of
  // YCbCr and RGB, all four of YCCK.
  std::vector<Upsampler> up_;
  std::vector<Bytes> up_rows_;
  Bytes rgb_row_;  // YCCK: the colour of a row before it becomes C, M, Y
};

// Every row of whole planes.
CodecResult<DecodedImage> frame_to_image(const JpegInfo& info, const Frame& frame);

}  // namespace kestrine::codecs::jpeg
