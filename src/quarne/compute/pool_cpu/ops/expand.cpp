#include "quarne/compute/pool_cpu/ops/expand.h"

#include <cstring>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/canvas.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::imageops {

EntryResult expand(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto rec = expect_op<op::Expand>(op);
  if (!rec) return fail(rec.error());
  if ((*rec)->border < 0) return fail(ZudError::dimension("expand border overflows dimensions"));
  const auto bw = static_cast<std::uint32_t>((*rec)->border);
  const auto [sw, sh] = image.dimensions();
  std::uint32_t ew = 0, eh = 0;
  if (__builtin_add_overflow(sw, bw, &ew) || __builtin_add_overflow(ew, bw, &ew))
    return fail(ZudError::dimension("expanded image width overflows"));
  if (__builtin_add_overflow(sh, bw, &eh) || __builtin_add_overflow(eh, bw, &eh))
    return fail(ZudError::dimension("expanded image height overflows"));
  // No border around no pixels is the same empty image.
  if (ew == 0 || eh == 0) return image.clone();
  const std::uint32_t fill = (*rec)->fill;
  const std::uint8_t b0 = fill & 0xFF, b1 = (fill >> 8) & 0xFF, b2 = (fill >> 16) & 0xFF,
                     b3 = fill >> 24;

  // Index planes: the indices on a canvas of index b0 (and alpha b3 for "PA").
  if (mode_is(mode, Mode::PA) || mode_is(mode, Mode::P)) {
    const bool pa = mode_is(mode, Mode::PA);
    Result<DynamicImage> plane = fail(ZudError::internal("no index plane"));
    if (pa) {
      auto la = image.to_luma_alpha8();
      if (!la) return fail(std::move(la.error()));
      plane = DynamicImage(std::move(*la));
    } else {
      auto l = image.to_luma8();
      if (!l) return fail(std::move(l.error()));
      plane = DynamicImage(std::move(*l));
    }
    const unsigned c = pa ? 2 : 1;
    return place_on_canvas(plane->as_bytes(), std::size_t{sw} * c, sw, sh, ew, eh, bw, bw, c,
                           {b0, b3});
  }

  const DynamicVariant sv = image.variant();
  const unsigned bpp = byte_channels(sv);
  if (bpp != 0 && natural_byte_mode(sv, mode)) {
    const std::uint64_t src_px = std::uint64_t{sw} * sh;
    if (src_px > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(src_px)));
    if (image.as_bytes().size() == src_px * bpp) {
      if (auto dims = CheckedDims::create(ew, eh, static_cast<std::uint8_t>(bpp)); !dims)
        return fail(std::move(dims.error()));
      if (bw == 0) return image.clone();
      std::array<std::uint8_t, 4> pixel{};
      switch (sv) {
        case DynamicVariant::ImageLuma8: pixel = {b0}; break;
        case DynamicVariant::ImageLumaA8: pixel = {b0, b3}; break;
        case DynamicVariant::ImageRgb8: pixel = {b0, b1, b2}; break;
        default: pixel = {b0, b1, b2, b3}; break;
      }
      return place_on_canvas(image.as_bytes(), std::size_t{sw} * bpp, sw, sh, ew, eh, bw, bw, bpp,
                             pixel);
    }
  }
  // 16-bit grey keeps its samples: the fill word's low 16 bits are the sample.
  if (const auto* l16 = image.get_if<raster::Luma16Buffer>())
    return place_luma16_on_canvas(*l16, sw, sh, ew, eh, bw, bw, static_cast<std::uint16_t>(fill));
  auto s4 = image.to_rgba8();
  if (!s4) return fail(std::move(s4.error()));
  auto out = place_on_canvas(s4->samples(), std::size_t{sw} * 4, sw, sh, ew, eh, bw, bw, 4,
                             {b0, b1, b2, b3});
  if (!out) return out;
  return image::preserve_mode(sv, std::move(*out));
}

EntryResult crop_border(const DynamicImage& image, const PipelineOp& op, const ModeArg&) {
  auto rec = expect_op<op::CropBorder>(op);
  if (!rec) return fail(rec.error());
  const auto bw = static_cast<std::uint32_t>((*rec)->border);
  const auto [sw, sh] = image.dimensions();
  if (bw > sw / 2) return fail(ZudError::value("Coordinate 'right' is less than 'left'"));
  if (bw > sh / 2) return fail(ZudError::value("Coordinate 'lower' is less than 'upper'"));
  const std::uint32_t cw = sw - 2 * bw, ch = sh - 2 * bw;
  const unsigned bpp = byte_channels(image.variant());
  if (bpp == 0) return image.crop_imm(bw, bw, cw, ch);
  const std::uint64_t px = std::uint64_t{cw} * ch;
  if (px > MAX_PIXELS) return fail(ZudError::dimension(max_pixels_message(px)));
  auto out = zeroed_bytes(px * bpp);
  if (!out) return fail(std::move(out.error()));
  record_pipeline_allocation(px * bpp);
  const auto src = image.as_bytes();
  const std::size_t stride = std::size_t{sw} * bpp, row = std::size_t{cw} * bpp;
  for (std::uint32_t j = 0; row != 0 && j < ch; ++j) {
    const std::size_t at = (std::size_t{bw} + j) * stride + std::size_t{bw} * bpp;
    if (at + row > src.size())
      return fail(ZudError::internal("CropBorder source buffer shape mismatch"));
    std::memcpy(out->data() + j * row, src.data() + at, row);
  }
  auto wrapped = wrap_bytes(cw, ch, std::move(*out), bpp, true);
  if (!wrapped) return wrapped;
  return image::preserve_mode(image.variant(), std::move(*wrapped));
}

}  // namespace quarne::compute::pool_cpu::ops::imageops

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(expand,
    core_row(OpKind::Expand, "expand.wgsl", ops::imageops::expand),
    core_row(OpKind::CropBorder, "crop_border.wgsl", ops::imageops::crop_border))
