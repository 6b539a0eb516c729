/*
 * Produces a new 16-bit grey image from an old one by one of four routes: a straight copy when the
 * size is unchanged, zeros when the source has no pixels, indexed picking for nearest, or a
 * filtered resample. The filtered route builds coefficients for both axes, resamples across into
 * an intermediate of w × H samples, then down into the output, so the first pass must finish
 * before the second reads. The block count is worked out from the dimensions, not counted in the
 * loops, and telemetry is recorded after the last step that can fail here.
 */
#include "quarne/compute/pool_simd/resize_luma16.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "quarne/compute/pool_simd/geometry.h"
#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/geometry_frame.h"
#include "quarne/compute/pool_simd/kernel_common.h"
#include "quarne/compute/pool_simd/resize_double_passes.h"
#include "quarne/raster/buffer.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_simd {

using raster::DynamicImage;
using resample::FilterCoeffsF64;

namespace {

constexpr std::size_t GROUP = 8;

// Rounds up without the overflow that adding 7 first could cause: 17 samples give 2 + 1 = 3
// groups.
Counter groups_of(std::uint64_t n) { return n / GROUP + (n % GROUP != 0); }

// Every window inside its source length, with as many weights as taps.
bool consistent(const FilterCoeffsF64& c, std::uint32_t out, std::uint32_t in) {
  // The lengths are tested first because the loop below indexes all three arrays up to out − 1.
  if (c.first_tap.size() < out || c.tap_count.size() < out || c.weights.size() < out) return false;
  for (std::uint32_t i = 0; i < out; ++i) {
    const std::size_t n = c.weights[i].size();
    // The start is compared with the length before the subtraction, so the remainder cannot wrap.
    // With a length of 10 and a first tap of 8, two weights pass and three are refused.
    if (c.tap_count[i] != n || c.first_tap[i] > in || n > in - c.first_tap[i]) return false;
  }
  return true;
}

}  // namespace

Result<DynamicImage> simd_resize_luma16(const DynamicImage& image, std::uint32_t w,
                                        std::uint32_t h, ResampleFilter filter,
                                        const ModeText& mode) {
  const auto* buf = image.get_if<raster::Luma16Buffer>();
  if (buf == nullptr ||
      !native_resize_supported(image, w, h, static_cast<std::uint8_t>(filter), mode))
    return fail(refusal("Resize"));
  const std::uint32_t W = image.width(), H = image.height();
  const auto src = buf->samples();
  if (src.size() != std::uint64_t{W} * H)
    return fail(ZudError::internal("SIMD I;16 resize source buffer shape mismatch"));
  if (auto r = resample::check_pixel_count(std::uint64_t{w} * h); !r) return fail(r.error());
  auto out = luma16_output(w, h);
  if (!out) return fail(out.error());
  std::uint16_t* dst = out->samples.data();
  Counter blocks = 0;
  if (W == w && H == h) {
    copy_blocks(reinterpret_cast<const std::uint8_t*>(src.data()), out->bytes(), out->byte_size());
    blocks = groups_of(std::uint64_t{w} * h);
  } else if (W == 0 || H == 0) {
    // Nothing to sample: zero samples, as the reference gives.
    blocks = groups_of(std::uint64_t{w} * h);
  } else if (filter == ResampleFilter::Nearest) {
    const auto xi = resize_nearest_indices(W, w), yi = resize_nearest_indices(H, h);
    if (!xi || !yi) return fail(refusal("Resize"));
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint16_t* row = src.data() + (*yi)[y] * W;
      std::uint16_t* o = dst + std::size_t{y} * w;
      for (std::uint32_t x = 0; x < w; ++x) o[x] = row[(*xi)[x]];
    }
    // Blocks are rounded up per row here, but over the whole image for a copy: 9 × 2 samples count
    // 4 blocks here and 3 there.
    blocks = Counter{h} * groups_of(w);
  } else {
    const resample::FilterSpec shape = resample::filter_spec(filter);
    auto xc = resample::precompute_coeffs_f64(w, W, shape.kernel, shape.support);
    if (!xc) return fail(xc.error());
    auto yc = resample::precompute_coeffs_f64(h, H, shape.kernel, shape.support);
    if (!yc) return fail(yc.error());
    if (!consistent(**xc, w, W) || !consistent(**yc, h, H)) return fail(refusal("Resize"));
    // The intermediate can be far larger than source or target: 1 × 1000 resized to 1000 × 1 needs
    // 1000 × 1000 samples, so it gets its own limit check before allocation.
    if (auto r = resample::check_pixel_count(std::uint64_t{w} * H); !r) return fail(r.error());
    auto inter = common::try_zeroed_samples<std::uint16_t>(std::size_t{w} * H);
    if (!inter) return fail(raster::allocation_error(std::uint64_t{w} * H * 2));
    // Both passes round every product and every sum apart, as the reference does.
    if (auto e = resample_across<std::uint16_t>({src.data(), W, H}, **xc, w, TapRounding::Unfused,
                                                SumStore::Luma16, inter->data());
        !e)
      return fail(e.error());
    if (auto e = resample_down<std::uint16_t>({inter->data(), w, H}, **yc, h, TapRounding::Unfused,
                                              SumStore::Luma16, dst);
        !e)
      return fail(e.error());
    // The pass across yields H rows and the pass down h rows, both w samples wide.
    blocks = Counter{H} * groups_of(w) + Counter{h} * groups_of(w);
  }
  record_pipeline_operation_path(PATH_VECTOR);
  record_pipeline_operation_vector_blocks(blocks);
  return luma16_image(std::move(*out));
}

}  // namespace quarne::compute::pool_simd
