/*
 * Gives an image a new alpha channel, from one constant or from the luma of a second image. Both
 * entries unpack their record and pass with_alpha a function from pixel index to alpha byte.
 * with_alpha picks the colour layout from the recorded mode first and the storage variant second,
 * then builds grey-alpha or RGBA pixels. The rows at the end register both entries along with the
 * mode each result reports.
 */
#include "quarne/compute/pool_cpu/ops/put_alpha.h"

#include "quarne/color/kernels.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/image/prediction.h"

namespace quarne::compute::pool_cpu::ops::put_alpha {

namespace {

using raster::LumaA8Buffer;
using raster::Rgba8Buffer;

// alpha(i) for pixel i, placed after the colour samples the kind asks for.
template <class Alpha>
EntryResult with_alpha(const DynamicImage& image, Mode kind, Alpha alpha) {
  const auto grey_alpha = [&](std::span<const std::uint8_t> grey, unsigned step) -> EntryResult {
    const auto [w, h] = image.dimensions();
    const std::size_t n = std::size_t{w} * h;
    auto out = zeroed_bytes(2 * n);
    if (!out) return fail(out.error());
    // With step 2 the source is already grey-alpha: pixel 3 reads byte 6, skips the old alpha at
    // 7, and writes bytes 6 and 7. Pixels past the end of grey stay zero.
    for (std::size_t i = 0; i < n && step * i < grey.size(); ++i) {
      (*out)[2 * i] = grey[step * i];
      (*out)[2 * i + 1] = alpha(i);
    }
    return wrap_bytes(w, h, std::move(*out), 2, true);
  };
  const auto rgba_alpha = [&](Rgba8Buffer rgba) -> EntryResult {
    auto px = rgba.inner_pixels_mut();
    for (std::size_t i = 0; 4 * i + 3 < px.size(); ++i) px[4 * i + 3] = alpha(i);
    return DynamicImage(std::move(rgba));
  };
  // Tested before the variant, so a CMYK record is converted from inks to RGB whatever its storage
  // looks like.
  if (kind == Mode::CMYK) {
    auto rgb = quarne::color::cmyk_to_rgb(image);
    if (!rgb) return fail(rgb.error());
    auto rgba = rgb->to_rgba8();
    if (!rgba) return fail(rgba.error());
    return rgba_alpha(std::move(*rgba));
  }
  const auto v = image.variant();
  // Palette kinds keep one colour byte per pixel here, so the result has two channels rather than
  // four.
  if (kind == Mode::P || kind == Mode::PA || v == DynamicVariant::ImageLuma8) {
    auto grey = image.to_luma8();
    if (!grey) return fail(grey.error());
    return grey_alpha(grey->samples(), 1);
  }
  if (v == DynamicVariant::ImageLumaA8) return grey_alpha(image.as_bytes(), 2);
  auto rgba = image.to_rgba8();
  if (!rgba) return fail(rgba.error());
  return rgba_alpha(std::move(*rgba));
}

}  // namespace

EntryResult put_alpha(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto rec = expect_op<op::PutAlpha>(op);
  if (!rec) return fail(rec.error());
  const std::uint8_t a = (*rec)->alpha;
  return with_alpha(image, (*rec)->mode, [a](std::size_t) { return a; });
}

EntryResult put_alpha_data(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto rec = expect_op<op::PutAlphaData>(op);
  if (!rec) return fail(rec.error());
  const auto& src = (*rec)->alpha;
  // Equal dimensions keep a[i] below within the plane, as i runs over the pixels of image.
  if (!src || src->dimensions() != image.dimensions())
    return fail(ZudError::value("images do not match"));
  auto plane = src->to_luma8();
  if (!plane) return fail(plane.error());
  const auto a = plane->samples();
  return with_alpha(image, (*rec)->mode, [a](std::size_t i) { return a[i]; });
}

namespace {

// The mode the result reports; a record naming no such mode leaves the
// tracked one as it is.
template <class T>
std::optional<Mode> alpha_after(const PipelineOp& op, const std::optional<Mode>& mode) {
  // get_if is dereferenced at once, so T has to be the record type op holds.
  if (auto m = put_alpha_target(op.get_if<T>()->mode, mode)) return m;
  return mode;
}

}  // namespace

}  // namespace quarne::compute::pool_cpu::ops::put_alpha

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(put_alpha,
    core_row(OpKind::PutAlpha, "put_alpha.wgsl", ops::put_alpha::put_alpha, steps_mode(ops::put_alpha::alpha_after<op::PutAlpha>)),
    core_row(OpKind::PutAlphaData, "put_alpha_data.wgsl", ops::put_alpha::put_alpha_data, steps_mode(ops::put_alpha::alpha_after<op::PutAlphaData>)))
