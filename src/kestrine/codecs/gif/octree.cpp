// The GIF writer's octree quantiser: a fine and a coarse cube, 256 colours
// shared out between them.
#include <algorithm>

#include "common/alloc.h"
#include "kestrine/codecs/gif/palette.h"

namespace kestrine::codecs::gif {

namespace {

using Bits = std::array<std::uint32_t, 4>;
constexpr Bits FINE = {3, 4, 3, 3};
constexpr Bits COARSE = {2, 2, 2, 2};
constexpr std::size_t PALETTE_SIZE = 256;

}  // namespace

CodecResult<OctreeResult> quantize_rgba_octree(std::span<const std::uint32_t> pixels,
                                               const WorkToken* token) {
  OctreeCube fine(FINE);
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    if (auto ok = check_every_1024(token, k); !ok) return std::unexpected(std::move(ok.error()));
    fine.add_color(pixels[k]);
  }
  auto coarse = copy_octree_cube(fine, COARSE, token);
  if (!coarse) return std::unexpected(std::move(coarse.error()));
  std::size_t n_coarse = std::min(coarse->non_empty(), PALETTE_SIZE);
  auto F = sorted_octree_buckets(fine.buckets(), token);
  if (!F) return std::unexpected(std::move(F.error()));
  std::size_t n_fine = PALETTE_SIZE - n_coarse;
  subtract_octree_buckets(*coarse, std::span(*F).first(n_fine));
  // A coarse cell emptied by the fine colours frees a slot for one more.
  while (true) {
    const std::size_t u = coarse->non_empty();
    if (n_coarse <= u) break;
    n_coarse = u;
    const std::size_t new_fine = PALETTE_SIZE - n_coarse;
    subtract_octree_buckets(*coarse, std::span(*F).subspan(n_fine, new_fine - n_fine));
    n_fine = new_fine;
  }
  auto C = sorted_octree_buckets(coarse->buckets(), token);
  if (!C) return std::unexpected(std::move(C.error()));

  std::vector<OctreeBucket> palette(C->begin(), C->begin() + static_cast<std::ptrdiff_t>(n_coarse));
  palette.insert(palette.end(), F->begin(), F->begin() + static_cast<std::ptrdiff_t>(n_fine));

  OctreeCube coarse_lookup(COARSE);
  if (auto ok = add_octree_lookup(coarse_lookup, palette, n_coarse, 0, token); !ok)
    return std::unexpected(std::move(ok.error()));
  auto lookup = copy_octree_cube(coarse_lookup, FINE, token);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  if (auto ok = add_octree_lookup(*lookup, palette, PALETTE_SIZE, n_coarse, token); !ok)
    return std::unexpected(std::move(ok.error()));

  OctreeResult out;
  auto indices = common::try_zeroed<std::uint8_t>(pixels.size());
  if (!indices) return std::unexpected(CodecError::dimensions("GIF palette does not fit in memory"));
  out.indices = std::move(*indices);
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    if (auto ok = check_every_1024(token, k); !ok) return std::unexpected(std::move(ok.error()));
    out.indices[k] = static_cast<std::uint8_t>(lookup->buckets()[lookup->cell(pixels[k])].count);
  }
  out.colors.reserve(PALETTE_SIZE);
  for (const OctreeBucket& b : palette) out.colors.push_back(average_color(b));
  return out;
}

}  // namespace kestrine::codecs::gif
