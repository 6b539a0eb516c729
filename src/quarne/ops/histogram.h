// Histograms: 256 counts per band, optionally only where a mask is set, and
// the min/max binning of "I" and "F" images. Computed at once on the
// materialised pixels; rows are split over the worker pool.
#pragma once
#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/row_chunks.h"
#include "quarne/image/image.h"
#include "quarne/raster/dynamic.h"

namespace quarne::analysis {

// Band-major counts: bin v of band b at 256·b + v.
using Counts = std::vector<std::uint32_t>;

// A validated mask: one byte per pixel, nonzero where a pixel counts. Keeps
// the pixels it reads alive.
struct MaskBytes {
  SharedPixels pixels;
  std::optional<raster::Luma8Buffer> converted;
  std::span<const std::uint8_t> bytes;
};

// Materialises the mask and checks it against an image of width × height:
// "images do not match" for another size, "bad transparency mask" for a mode
// other than "1" or "L".
Result<MaskBytes> resolve_mask(const Image& mask, std::uint32_t width, std::uint32_t height);

// Counts channels `picks` of interleaved 8-bit samples (`channels` per pixel,
// width × height pixels), one band per pick, where the mask byte (if any) is
// nonzero.
Result<Counts> count_bands(std::span<const std::uint8_t> samples, std::size_t channels,
                           std::span<const std::uint8_t> picks, std::uint32_t width,
                           std::uint32_t height, const MaskBytes* mask);

// The per-storage histogram: 8-bit storages count their own samples; 16-bit
// and float storages count their 8-bit rendering (grey, grey-alpha, RGB, or
// RGBA for 16-bit RGBA and both float storages).
Result<Counts> storage_histogram(const raster::DynamicImage& px, const MaskBytes* mask);

// The stored samples of "I" and "F" images: consecutive little-endian
// 32-bit words (a trailing partial word is ignored).
inline float word_float(const std::uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
inline std::int32_t word_int(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Smallest and largest word of at least one. Floats keep the first of equal
// values and skip NaN after the first word; a NaN first word is both.
std::pair<std::int32_t, std::int32_t> int_word_range(std::span<const std::uint8_t> bytes);
std::pair<float, float> float_word_range(std::span<const std::uint8_t> bytes);

// 256 counts over the words, binned by `bin(word pointer)`.
template <class Bin>
Counts count_words(std::span<const std::uint8_t> bytes, Bin&& bin) {
  using Bins = std::array<std::uint32_t, 256>;
  const std::size_t words = bytes.size() / 4;
  auto parts = image::map_row_chunks<Bins>(words, 4, [&](std::size_t a, std::size_t b) {
    Bins bins{};
    for (std::size_t i = a; i < b; ++i) ++bins[bin(bytes.data() + 4 * i)];
    return bins;
  });
  Counts out(256, 0);
  for (const Bins& part : parts)
    for (std::size_t v = 0; v < 256; ++v) out[v] += part[v];
  return out;
}

// 256 counts of an "I" or "F" image's samples between their own minimum and
// maximum; all zero when every sample is equal.
Counts histogram_i_quarne(const raster::DynamicImage& px);
Counts histogram_f_quarne(const raster::DynamicImage& px);

Result<Counts> histogram_with_mask(const Image& image, const std::optional<Image>& mask);

}  // namespace quarne::analysis
