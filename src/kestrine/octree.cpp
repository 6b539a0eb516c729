// The RGBA octree cube: cells of a bit budget per channel, their running
// sums, lookups from a palette and copies between bit budgets.
#include "kestrine/octree.h"

#include <algorithm>

#include "common/checked.h"

namespace kestrine {

namespace {

using Bits = std::array<std::uint32_t, 4>;

std::uint8_t channel(std::uint32_t rgba, int c) { return static_cast<std::uint8_t>(rgba >> (8 * c)); }

void add_bucket(OctreeBucket& to, const OctreeBucket& from) {
  using common::saturating_add;
  to.sum_r = saturating_add(to.sum_r, from.sum_r);
  to.sum_g = saturating_add(to.sum_g, from.sum_g);
  to.sum_b = saturating_add(to.sum_b, from.sum_b);
  to.sum_a = saturating_add(to.sum_a, from.sum_a);
  to.count = saturating_add(to.count, from.count);
}

template <class T>
T minus(T a, T b) {
  return a > b ? a - b : 0;
}

}  // namespace

OctreeCube::OctreeCube(Bits bits) : bits_(bits) {
  offsets_ = {bits[1] + bits[2] + bits[3], bits[2] + bits[3], bits[3], 0};
  buckets_.resize(std::size_t{1} << (bits[0] + bits[1] + bits[2] + bits[3]));
}

std::size_t OctreeCube::cell(std::uint32_t rgba) const {
  std::size_t cell = 0;
  for (int c = 0; c < 4; ++c) {
    const std::uint32_t shift = bits_[c] >= 8 ? 0 : 8 - bits_[c];
    const std::uint32_t coord = (channel(rgba, c) >> shift) & ((1u << bits_[c]) - 1);
    cell |= std::size_t{coord} << offsets_[c];
  }
  return cell;
}

std::size_t OctreeCube::non_empty() const {
  return static_cast<std::size_t>(std::count_if(buckets_.begin(), buckets_.end(),
                                                [](const OctreeBucket& b) { return b.count != 0; }));
}

void OctreeCube::add_color(std::uint32_t rgba) {
  OctreeBucket& b = buckets_[cell(rgba)];
  b.count = common::saturating_add<std::uint32_t>(b.count, 1);
  b.sum_r = common::saturating_add<std::uint64_t>(b.sum_r, channel(rgba, 0));
  b.sum_g = common::saturating_add<std::uint64_t>(b.sum_g, channel(rgba, 1));
  b.sum_b = common::saturating_add<std::uint64_t>(b.sum_b, channel(rgba, 2));
  b.sum_a = common::saturating_add<std::uint64_t>(b.sum_a, channel(rgba, 3));
}

std::uint32_t average_color(const OctreeBucket& b) {
  if (b.count == 0) return 0;
  const std::uint64_t sums[4] = {b.sum_r, b.sum_g, b.sum_b, b.sum_a};
  std::uint32_t out = 0;
  for (int c = 0; c < 4; ++c) out |= static_cast<std::uint32_t>((sums[c] / b.count) & 0xFF) << (8 * c);
  return out;
}

// Removes the first n buckets' pixels from the cells of their averages.
void subtract_octree_buckets(OctreeCube& cube, std::span<const OctreeBucket> buckets,
                             BucketAverage average) {
  for (const OctreeBucket& b : buckets) {
    if (b.count == 0) continue;
    OctreeBucket& t = cube.buckets()[cube.cell(average(b))];
    t.sum_r = minus(t.sum_r, b.sum_r);
    t.sum_g = minus(t.sum_g, b.sum_g);
    t.sum_b = minus(t.sum_b, b.sum_b);
    t.sum_a = minus(t.sum_a, b.sum_a);
    t.count = minus(t.count, b.count);
  }
}

// Stores palette index i in the cell of bucket i's average, from the last
// down to `start`, so a lower index wins a shared cell.
CodecResult<void> add_octree_lookup(OctreeCube& cube, std::span<const OctreeBucket> buckets,
                                    std::size_t count, std::size_t start, const WorkToken* token,
                                    BucketAverage average) {
  std::size_t k = 0;
  for (std::size_t i = count; i > start; --i, ++k) {
    if (auto ok = check_every_1024(token, k); !ok) return ok;
    cube.buckets()[cube.cell(average(buckets[i - 1]))].count = static_cast<std::uint32_t>(i - 1);
  }
  return {};
}

CodecResult<OctreeCube> copy_octree_cube(const OctreeCube& source, Bits bits, const WorkToken* token) {
  OctreeCube out(bits);
  const Bits& old = source.bits();
  std::array<std::uint32_t, 4> span{};
  for (int c = 0; c < 4; ++c) span[c] = 1u << std::max(old[c], bits[c]);
  // Per channel: the source and destination coordinate of position p.
  auto src = [&](int c, std::uint32_t p) { return bits[c] > old[c] ? p >> (bits[c] - old[c]) : p; };
  auto dst = [&](int c, std::uint32_t p) { return old[c] > bits[c] ? p >> (old[c] - bits[c]) : p; };
  auto index = [](const Bits& b, std::uint32_t r, std::uint32_t g, std::uint32_t bl, std::uint32_t a) {
    return (std::size_t{r} << (b[1] + b[2] + b[3])) | (std::size_t{g} << (b[2] + b[3])) |
           (std::size_t{bl} << b[3]) | a;
  };
  std::size_t additions = 0;
  for (std::uint32_t r = 0; r < span[0]; ++r)
    for (std::uint32_t g = 0; g < span[1]; ++g)
      for (std::uint32_t b = 0; b < span[2]; ++b)
        for (std::uint32_t a = 0; a < span[3]; ++a) {
          if (auto ok = check_every_1024(token, additions++); !ok)
            return std::unexpected(std::move(ok.error()));
          add_bucket(out.buckets()[index(bits, dst(0, r), dst(1, g), dst(2, b), dst(3, a))],
                     source.buckets()[index(old, src(0, r), src(1, g), src(2, b), src(3, a))]);
        }
  return out;
}

CodecResult<std::vector<OctreeBucket>> sorted_octree_buckets(std::span<const OctreeBucket> buckets,
                                                             const WorkToken* token) {
  std::vector<OctreeBucket> list(buckets.begin(), buckets.end());
  if (!token) {
    pivot_qsort_buckets(list);
    return list;
  }
  std::uint64_t counter = 0;
  if (auto ok = pivot_qsort_buckets_with_token(list, *token, counter); !ok)
    return std::unexpected(std::move(ok.error()));
  return list;
}

}  // namespace kestrine
