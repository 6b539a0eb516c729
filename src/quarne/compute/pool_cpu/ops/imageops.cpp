#include "quarne/compute/pool_cpu/ops/imageops.h"

#include <algorithm>
#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/imageops_kernels.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::imageops {

namespace {

// The natural mode of each 8-bit storage, and the other names that take the
// same fast road on it.
bool flip_fast_mode(DynamicVariant v, const ModeArg& mode) {
  if (!mode) return true;
  switch (v) {
    case DynamicVariant::ImageLuma8: return mode_in(mode, {Mode::One, Mode::L, Mode::P});
    case DynamicVariant::ImageLumaA8: return mode_in(mode, {Mode::LA, Mode::PA});
    case DynamicVariant::ImageRgb8: return mode_is(mode, Mode::RGB);
    case DynamicVariant::ImageRgba8: return mode_is(mode, Mode::RGBA);
    default: return false;
  }
}

}  // namespace

EntryResult flip(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  if (auto r = expect_op<op::Flip>(op); !r) return fail(r.error());
  const unsigned p = byte_channels(image.variant());
  if (p != 0 && flip_fast_mode(image.variant(), mode)) {
    const auto [w, h] = image.dimensions();
    if (auto rows = flip_native_rows(image.as_bytes(), w, h, p);
        rows && rows->size() >= std::size_t{w} * h * p) {
      return wrap_bytes(w, h, std::move(*rows), p, true);
    }
  }
  return image.flipv();
}

EntryResult mirror(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  if (auto r = expect_op<op::Mirror>(op); !r) return fail(r.error());
  const unsigned p = byte_channels(image.variant());
  const auto [w, h] = image.dimensions();
  if (p != 0 && w != 0 && h != 0) {
    auto dims = CheckedDims::create(w, h, static_cast<std::uint8_t>(p));
    const auto src = image.as_bytes();
    if (dims && src.size() >= dims->byte_len) {
      auto out = zeroed_bytes(dims->byte_len);
      if (!out) return fail(out.error());
      record_pipeline_allocation(dims->byte_len);
      mirror_rows(src.data(), out->data(), w, h, p);
      auto wrapped = wrap_bytes(w, h, std::move(*out), p, false);
      if (!wrapped) return wrapped;
      return image::preserve_mode(image.variant(), std::move(*wrapped));
    }
  }
  return image.fliph();
}

EntryResult extract_band(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto r = expect_op<op::ExtractBand>(op);
  if (!r) return fail(r.error());
  const unsigned band = (*r)->band;
  const auto [w, h] = image.dimensions();
  const std::uint64_t n = std::uint64_t{w} * h;
  if (n > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(n)));
  auto out = zeroed_bytes(static_cast<std::size_t>(n));
  if (!out) return fail(out.error());

  const DynamicVariant v = image.variant();
  const unsigned p = byte_channels(v);
  // Grey and RGB answer like their RGBA form: colour bands repeat, alpha is 255.
  if ((v == DynamicVariant::ImageLuma8 || v == DynamicVariant::ImageRgb8) && band >= 3) {
    std::fill(out->begin(), out->end(), 255);
    return wrap_bytes(w, h, std::move(*out), 1, true);
  }
  if (p != 0) {
    const unsigned c = v == DynamicVariant::ImageLuma8    ? 0
                       : v == DynamicVariant::ImageLumaA8 ? std::min(band, 1u)
                                                          : std::min(band, p - 1);
    gather_bytes(image.as_bytes().data(), out->data(), out->size(), p, c);
    return wrap_bytes(w, h, std::move(*out), 1, true);
  }
  auto rgba = image.to_rgba8();
  if (!rgba) return fail(rgba.error());
  gather_bytes(rgba->samples().data(), out->data(), out->size(), 4, std::min(band, 3u));
  return wrap_bytes(w, h, std::move(*out), 1, true);
}

}  // namespace quarne::compute::pool_cpu::ops::imageops

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(imageops,
    core_row(OpKind::Flip, "flip.wgsl", ops::imageops::flip),
    core_row(OpKind::Mirror, "mirror.wgsl", ops::imageops::mirror),
    core_row(OpKind::ExtractBand, "extract_band.wgsl", ops::imageops::extract_band, sets_mode(fixed_mode<Mode::L>)))
