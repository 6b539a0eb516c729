#include "quarne/compute/pool_simd/resize_luma16.h"

#include <algorithm>
#include <cstring>
#include <hwy/highway.h>

#include "common/alloc.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_simd {

namespace hn = hwy::HWY_NAMESPACE;
using raster::DynamicImage;
using resample::FilterCoeffsF64;

namespace {

using DF = hn::Full128<double>;
constexpr std::size_t GROUP = 8;

Counter groups_of(std::uint64_t n) { return n / GROUP + (n % GROUP != 0); }

// Eight sums of a block, two a vector.
struct Lanes {
  hn::Vec128<double> v[4];
  Lanes() {
    for (auto& x : v) x = hn::Zero(DF());
  }
  void store(std::uint16_t* out, std::size_t n) const {
    alignas(16) double s[GROUP];
    for (int q = 0; q < 4; ++q) hn::Store(v[q], DF(), s + 2 * q);
    for (std::size_t j = 0; j < n; ++j) out[j] = resample::luma16_from_sum(s[j]);
  }
};

// Every window inside its source length, with as many weights as taps.
bool consistent(const FilterCoeffsF64& c, std::uint32_t out, std::uint32_t in) {
  if (c.first_tap.size() < out || c.tap_count.size() < out || c.weights.size() < out) return false;
  for (std::uint32_t i = 0; i < out; ++i) {
    const std::size_t n = c.weights[i].size();
    if (c.tap_count[i] != n || c.first_tap[i] > in || n > in - c.first_tap[i]) return false;
  }
  return true;
}

// Horizontal pass over one row. The taps of a column are adjacent samples,
// so each column is one running sum in tap order, as the reference adds
// them; gathering 8 columns into lanes measured slower here.
void horizontal_row(const std::uint16_t* src, const FilterCoeffsF64& c, std::uint32_t w,
                    std::uint16_t* out) {
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::vector<double>& wx = c.weights[x];
    const std::uint16_t* p = src + c.first_tap[x];
    double sum = 0.0;
    for (std::size_t k = 0; k < wx.size(); ++k) sum = sum + static_cast<double>(p[k]) * wx[k];
    out[x] = resample::luma16_from_sum(sum);
  }
}

// Vertical pass for target row y: 8 consecutive samples a step, every lane
// the same tap weight, product and sum rounded apart.
void vertical_row(const std::uint16_t* inter, std::uint32_t w, const FilterCoeffsF64& c,
                  std::uint32_t y, std::uint16_t* out) {
  const DF d;
  const hn::Full128<std::uint16_t> d16;
  const hn::Full128<std::int32_t> d32;
  const hn::Half<decltype(d32)> d32h;
  const std::vector<double>& wy = c.weights[y];
  const std::uint16_t* first = inter + c.first_tap[y] * std::size_t{w};
  std::uint32_t x0 = 0;
  for (; x0 + GROUP <= w; x0 += GROUP) {
    Lanes acc;
    for (std::size_t k = 0; k < wy.size(); ++k) {
      const auto wk = hn::Set(d, wy[k]);
      const auto v = hn::LoadU(d16, first + k * std::size_t{w} + x0);
      const auto lo = hn::BitCast(d32, hn::PromoteTo(hn::Full128<std::uint32_t>(), hn::LowerHalf(v)));
      const auto hi = hn::BitCast(d32, hn::PromoteTo(hn::Full128<std::uint32_t>(), hn::UpperHalf(hn::Half<decltype(d16)>(), v)));
      const hn::Vec128<double> s[4] = {
          hn::PromoteTo(d, hn::LowerHalf(d32h, lo)), hn::PromoteTo(d, hn::UpperHalf(d32h, lo)),
          hn::PromoteTo(d, hn::LowerHalf(d32h, hi)), hn::PromoteTo(d, hn::UpperHalf(d32h, hi))};
      for (int q = 0; q < 4; ++q) acc.v[q] = hn::Add(acc.v[q], hn::Mul(s[q], wk));
    }
    acc.store(out + x0, GROUP);
  }
  for (; x0 < w; ++x0) {
    double sum = 0.0;
    for (std::size_t k = 0; k < wy.size(); ++k)
      sum = sum + static_cast<double>(first[k * std::size_t{w} + x0]) * wy[k];
    out[x0] = resample::luma16_from_sum(sum);
  }
}

}  // namespace

Result<DynamicImage> simd_resize_luma16(const DynamicImage& image, std::uint32_t w,
                                        std::uint32_t h, ResampleFilter filter,
                                        const ModeText& mode) {
  const auto* buf = image.get_if<raster::Luma16Buffer>();
  if (buf == nullptr ||
      !native_resize_supported_for_image(image, w, h, static_cast<std::uint8_t>(filter), mode))
    return fail(refusal("Resize"));
  const std::uint32_t W = image.width(), H = image.height();
  const auto src = buf->samples();
  if (src.size() != std::uint64_t{W} * H)
    return fail(ZudError::internal("SIMD I;16 resize source buffer shape mismatch"));
  // The reference answers an empty source with an 8-bit image of its own.
  if (W == 0 || H == 0) return fail(refusal("Resize"));
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * h); !r) return fail(r.error());
  auto out = luma16_output(w, h);
  if (!out) return fail(out.error());
  std::uint16_t* dst = out->samples.data();
  Counter blocks = 0;
  if (W == w && H == h) {
    copy_blocks(reinterpret_cast<const std::uint8_t*>(src.data()), out->bytes(), out->byte_size());
    blocks = groups_of(std::uint64_t{w} * h);
  } else if (filter == ResampleFilter::Nearest) {
    const auto xi = resize_nearest_indices(W, w), yi = resize_nearest_indices(H, h);
    if (!xi || !yi) return fail(refusal("Resize"));
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint16_t* row = src.data() + (*yi)[y] * W;
      std::uint16_t* o = dst + std::size_t{y} * w;
      for (std::uint32_t x = 0; x < w; ++x) o[x] = row[(*xi)[x]];
    }
    blocks = Counter{h} * groups_of(w);
  } else {
    const resample::FilterSpec shape = resample::filter_spec(filter);
    auto xc = resample::precompute_coeffs_f64(w, W, shape.kernel, shape.support);
    if (!xc) return fail(xc.error());
    auto yc = resample::precompute_coeffs_f64(h, H, shape.kernel, shape.support);
    if (!yc) return fail(yc.error());
    if (!consistent(**xc, w, W) || !consistent(**yc, h, H)) return fail(refusal("Resize"));
    if (auto r = resample::check_pixel_count(std::uint64_t{w} * H); !r) return fail(r.error());
    auto inter = common::try_zeroed<std::uint16_t>(std::size_t{w} * H);
    if (!inter) return fail(raster::allocation_error(std::uint64_t{w} * H * 2));
    for (std::uint32_t y = 0; y < H; ++y)
      horizontal_row(src.data() + std::size_t{y} * W, **xc, w, inter->data() + std::size_t{y} * w);
    for (std::uint32_t y = 0; y < h; ++y)
      vertical_row(inter->data(), w, **yc, y, dst + std::size_t{y} * w);
    blocks = Counter{H} * groups_of(w) + Counter{h} * groups_of(w);
  }
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(blocks);
  return luma16_image(std::move(*out));
}

}  // namespace quarne::compute::pool_simd
