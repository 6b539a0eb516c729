// Quantisation of images to palettes: median cut, maximum coverage with
// k-means refinement, the fast octree, and mapping onto a given palette.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::quantize {

using Rgb = std::array<std::uint8_t, 3>;

// The squared distance of two RGB triples, as the quantisers compare colours.
inline std::uint32_t rgb_distance2(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint32_t d = 0;
  for (int c = 0; c < 3; ++c) {
    const int t = int{a[c]} - int{b[c]};
    d += static_cast<std::uint32_t>(t * t);
  }
  return d;
}

struct Quantized {
  Bytes indices;  // one per pixel, row-major
  Bytes palette;  // RGB triples, or RGBA quadruples from the octree
};

// The palette size the RGB quantisers aim for: colors 0 counts as 1, and
// there are at most 256 entries.
inline std::size_t palette_target(std::uint32_t colors) {
  return colors == 0 ? 1 : std::min<std::uint32_t>(colors, 256);
}

// What the RGB quantisers give for no pixels: one black entry.
inline Quantized no_pixels_quantized() {
  Quantized out;
  out.palette = {0, 0, 0};
  return out;
}

// RGB bytes (a trailing partial pixel is ignored); colors 0 counts as 1.
Quantized median_cut_quantize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t colors);
Quantized maxcoverage_quantize_rgb(std::span<const std::uint8_t> rgb, std::uint32_t colors,
                                   std::int32_t kmeans);

// colors 1..256; the byte length must be exactly 4 (or 3) bytes per pixel.
Result<Quantized> quantize_octree_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t colors, bool with_alpha);
Result<Quantized> quantize_octree_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t colors);

// Lloyd passes until one moves at most `threshold` pixels. Every index must
// be below palette.size(); pixels holds indices.size() RGB triples.
void kmeans_refine(std::span<const std::uint8_t> pixels, std::vector<Rgb>& palette,
                   std::span<std::uint32_t> indices, std::int32_t threshold);

// D[i * K + j]: the squared distance of palette entries i and j, K entries.
void palette_distances(const std::vector<Rgb>& palette, std::vector<std::uint32_t>& D);

// The sort of octree buckets by descending count, on counts alone: the
// permutation it applies to positions 0 .. n-1.
std::vector<std::uint32_t> octree_sort_permutation(std::span<const std::uint32_t> counts);

// A paletted "P" image of `colors` entries; method 0 median cut, 1 maximum
// coverage, 2 fast octree.
Result<Image> quantize(const Image& img, std::uint32_t colors, std::int32_t kmeans,
                       std::int32_t method);

// The image mapped onto the palette of `palette`, nearest colour first by
// lowest index, optionally with error diffusion.
Result<Image> quantize_to_palette(const Image& img, const Image& palette, bool dither);

}  // namespace quarne::quantize
