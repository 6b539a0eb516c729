// Sample planes for the encoder: RGB to YCbCr, chroma reduction, the grey,
// 1-bit and inverted CMYK planes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/decode_policy.h"
#include "kestrine/types/image.h"

namespace kestrine::codecs::jpeg {

namespace kernels {

struct Ycc {
  std::uint8_t y, cb, cr;
};
inline Ycc rgb_to_ycc(std::int32_t r, std::int32_t g, std::int32_t b) {
  return {static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16),
          static_cast<std::uint8_t>((-11059 * r - 21709 * g + 32768 * b + 8421375) >> 16),
          static_cast<std::uint8_t>((32768 * r - 27439 * g - 5329 * b + 8421375) >> 16)};
}

// The 2x2 average of output column j: bias 1 on even columns, 2 on odd.
inline std::uint8_t average_420(std::uint32_t sum, std::size_t j) {
  return static_cast<std::uint8_t>((sum + 1 + (j & 1)) >> 2);
}

// out_w outputs of a 2x1 reduction of a row of w samples (w >= 1): output
// j is (s[2j] + s[2j + 1] + (j & 1)) >> 1, columns past w - 1 reading it.
void downsample_2x1_row(const std::uint8_t* row, std::size_t w, std::uint8_t* out, std::size_t out_w);

struct YccPlanes {
  Bytes y, cb, cr;
};

// Full-resolution planes of the first min(len / 3, width * height) pixels.
CodecResult<YccPlanes> rgb_to_ycbcr_batch(std::span<const std::uint8_t> rgb, std::size_t width,
                                          std::size_t height);
// 8 * ceil(out_width / 8) samples from two source rows of equal length.
void downsample_420_rows(std::span<const std::uint8_t> upper, std::span<const std::uint8_t> lower,
                         std::size_t out_width, std::span<std::uint8_t> out, std::size_t offset);
// 16 upper and 16 lower luma bytes, then 8 Cb and 8 Cr.
std::array<std::uint8_t, 48> rgb_to_ycbcr_420_packet(std::span<const std::uint8_t, 48> upper,
                                                     std::span<const std::uint8_t, 48> lower);
// The same packet one pixel at a time; the lanes above must equal it.
std::array<std::uint8_t, 48> rgb_to_ycbcr_420_packet_scalar(std::span<const std::uint8_t, 48> upper,
                                                            std::span<const std::uint8_t, 48> lower);

}  // namespace kernels

namespace encode {

using kernels::YccPlanes;

// Full-resolution planes; with a token, checked per row and per 1024 pixels.
CodecResult<YccPlanes> rgb_to_ycbcr(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h,
                                    const WorkToken* token);
// Y at w x h, Cb and Cr at (8 * ceil(w / 16)) x ceil(h / 2).
CodecResult<YccPlanes> rgb_to_ycbcr_420_batch(std::span<const std::uint8_t> rgb, std::size_t w, std::size_t h);
// A w x h plane reduced by hf, vf (1 or 2) to out_w x out_h.
CodecResult<Bytes> downsample(std::span<const std::uint8_t> in, std::size_t w, std::size_t h, std::size_t out_w,
                              std::size_t out_h, std::size_t hf, std::size_t vf, const WorkToken* token);
// 255 for set bits of packed 1-bit rows, else 0.
CodecResult<Bytes> expand_l1(std::span<const std::uint8_t> packed, std::size_t w, std::size_t h);
// The four ink planes, each sample stored as 255 - v.
CodecResult<std::array<Bytes, 4>> cmyk_planes(std::span<const std::uint8_t> pixels, std::size_t w, std::size_t h);

}  // namespace encode

}  // namespace kestrine::codecs::jpeg
