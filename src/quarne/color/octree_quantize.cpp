// The fast octree: a coarse cube that covers the colour range and the most
// populous cells of a fine cube, ordered by the fixed bucket quicksort.
// The cube, the sort and the lookup are the codec library's; this quantiser
// averages buckets in single precision and takes any palette size.
#include <algorithm>
#include <cmath>

#include "common/checked.h"
#include "kestrine/octree.h"
#include "quarne/checked_dims.h"
#include "quarne/color/quantize.h"

namespace quarne::quantize {

namespace {

using Bits = std::array<std::uint32_t, 4>;

std::uint32_t float_average(const kestrine::OctreeBucket& b) {
  if (b.count == 0) return 0;
  const std::uint64_t sums[4] = {b.sum_r, b.sum_g, b.sum_b, b.sum_a};
  const float count = static_cast<float>(b.count);
  std::uint32_t out = 0;
  for (int c = 0; c < 4; ++c) {
    const auto q = common::saturating_cast<std::int32_t>(static_cast<float>(sums[c]) / count);
    out |= static_cast<std::uint32_t>(std::clamp(q, 0, 255)) << (8 * c);
  }
  return out;
}

// Pixels packed r | g << 8 | b << 16 | a << 24, from C-byte samples.
template <unsigned C>
Result<Quantized> octree(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h,
                         std::uint32_t colors, bool with_alpha) {
  if (w == 0 || h == 0) return Quantized{};
  const std::uint64_t n = std::uint64_t{w} * h;
  if (n > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(n)));
  if (px.size() != C * n)
    return fail(ZudError::internal(C == 4 ? "FASTOCTREE RGBA input buffer shape mismatch"
                                          : "FASTOCTREE RGB input buffer shape mismatch"));
  const Bits fine_bits = with_alpha ? Bits{3, 4, 3, 3} : Bits{4, 4, 4, 0};
  const Bits coarse_bits = with_alpha ? Bits{2, 2, 2, 2} : Bits{2, 2, 2, 0};

  // Every transparent pixel takes the colour of the first one.
  std::uint32_t transparent = 0;
  bool has_transparent = false;
  if (with_alpha)
    for (std::size_t i = 0; i < n && !has_transparent; ++i)
      if (px[4 * i + 3] == 0) has_transparent = true, transparent = kestrine::pack_rgb(&px[4 * i]);
  const auto pixel = [&](std::size_t i) -> std::uint32_t {
    const std::uint8_t* p = &px[C * i];
    if (!with_alpha) return kestrine::pack_rgb(p);
    if (p[3] == 0 && has_transparent) return transparent;
    return kestrine::pack_rgb(p) | std::uint32_t{p[3]} << 24;
  };

  kestrine::OctreeCube fine(fine_bits);
  for (std::size_t i = 0; i < n; ++i) fine.add_color(pixel(i));
  auto coarse = kestrine::copy_octree_cube(fine, coarse_bits, nullptr);
  if (!coarse) return fail(ZudError::internal(coarse.error().message));
  std::size_t n_coarse = std::min<std::size_t>(colors, coarse->non_empty());
  auto F = kestrine::sorted_octree_buckets(fine.buckets(), nullptr);
  if (!F) return fail(ZudError::internal(F.error().message));
  std::size_t n_fine = colors - n_coarse;
  kestrine::subtract_octree_buckets(*coarse, std::span(*F).first(n_fine), float_average);
  while (true) {
    const std::size_t u = coarse->non_empty();
    if (u >= n_coarse) break;
    n_coarse = u;
    const std::size_t e = colors - n_coarse;
    kestrine::subtract_octree_buckets(*coarse, std::span(*F).subspan(n_fine, e - n_fine), float_average);
    n_fine = e;
  }
  auto Cs = kestrine::sorted_octree_buckets(coarse->buckets(), nullptr);
  if (!Cs) return fail(ZudError::internal(Cs.error().message));
  std::vector<kestrine::OctreeBucket> palette(Cs->begin(), Cs->begin() + static_cast<std::ptrdiff_t>(n_coarse));
  palette.insert(palette.end(), F->begin(), F->begin() + static_cast<std::ptrdiff_t>(n_fine));

  kestrine::OctreeCube coarse_lookup(coarse_bits);
  (void)kestrine::add_octree_lookup(coarse_lookup, palette, n_coarse, 0, nullptr, float_average);
  auto lookup = kestrine::copy_octree_cube(coarse_lookup, fine_bits, nullptr);
  if (!lookup) return fail(ZudError::internal(lookup.error().message));
  (void)kestrine::add_octree_lookup(*lookup, palette, palette.size(), n_coarse, nullptr, float_average);

  Quantized out;
  out.indices.resize(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < n; ++i)
    out.indices[i] = static_cast<std::uint8_t>(lookup->buckets()[lookup->cell(pixel(i))].count);
  out.palette.reserve(4 * palette.size());
  for (const auto& b : palette) {
    const std::uint32_t a = float_average(b);
    out.palette.insert(out.palette.end(), {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8),
                                           static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 24)});
  }
  return out;
}

}  // namespace

Result<Quantized> quantize_octree_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t colors, bool with_alpha) {
  return octree<4>(rgba, width, height, colors, with_alpha);
}

Result<Quantized> quantize_octree_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t colors) {
  return octree<3>(rgb, width, height, colors, false);
}

std::vector<std::uint32_t> octree_sort_permutation(std::span<const std::uint32_t> counts) {
  // Each bucket carries its position in a sum field, which the sort ignores.
  std::vector<kestrine::OctreeBucket> list(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) list[i].count = counts[i], list[i].sum_r = i;
  kestrine::pivot_qsort_buckets(list);
  std::vector<std::uint32_t> out(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out[i] = static_cast<std::uint32_t>(list[i].sum_r);
  return out;
}

}  // namespace quarne::quantize
