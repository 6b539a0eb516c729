// Chroma cropping and upsampling (triangle filters for 2x1 and 2x2,
// replication otherwise) and the fixed-point YCbCr to RGB conversion.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrine/types/image.h"

namespace kestrine::codecs::jpeg {

// A plane of bytes with its row stride. A plane that holds only the last
// `ring` rows keeps row r at r % ring.
struct PlaneView {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::size_t ring = 0;

  const std::uint8_t* row(std::size_t r) const { return data + (ring ? r % ring : r) * stride; }
};

// The first `width` bytes of each of the first `height` rows.
Bytes crop_component(std::span<const std::uint8_t> plane, std::size_t stride, std::uint32_t width,
                     std::uint32_t height);

// Brings a w x h plane to (w * fh) x (h * fv) one output row at a time.
class Upsampler {
 public:
  Upsampler(PlaneView src, std::uint32_t w, std::uint32_t h, std::uint32_t fh, std::uint32_t fv);
  // Output row y; writes w * fh bytes.
  void row(std::uint32_t y, std::uint8_t* out);

 private:
  PlaneView src_;
  std::uint32_t w_, h_, fh_, fv_;
  std::vector<std::uint16_t> sums_;  // the filtered row: samples or 2x2 column sums
};

// The whole tight w x h plane brought to (w * fh) x (h * fv).
Bytes smooth_upsample(std::span<const std::uint8_t> plane, std::uint32_t w, std::uint32_t h,
                      std::uint32_t fh, std::uint32_t fv);

// Converts min(luma, cb, cr, out / 3) pixels.
void ycc_to_rgb_batch(std::span<const std::uint8_t> luma, std::span<const std::uint8_t> cb,
                      std::span<const std::uint8_t> cr, std::span<std::uint8_t> out);

}  // namespace kestrine::codecs::jpeg
