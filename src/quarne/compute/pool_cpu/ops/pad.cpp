#include "quarne/compute/pool_cpu/ops/pad.h"

#include <algorithm>
#include <cmath>

#include "quarne/checked_dims.h"
#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/canvas.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/raster/preserve_mode.h"
#include "quarne/resample/resize.h"

namespace quarne::compute::pool_cpu::ops::imageops {
namespace {

// Round half to even.
double rhe(double v) {
  const double f = std::floor(v);
  if (v - f == 0.5) return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  return std::floor(v + 0.5);
}

std::uint32_t side(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

}  // namespace

std::uint64_t pad_offset(double room, double centering) {
  const double v = rhe(room * std::clamp(centering, 0.0, 1.0));
  if (std::isnan(v) || v < 0) return 0;
  return static_cast<std::uint64_t>(std::min(v, 4294967295.0));
}

bool pad_fills_transparent(DynamicVariant storage, const ModeArg& mode) {
  return storage == DynamicVariant::ImageLumaA8 || storage == DynamicVariant::ImageRgba8 ||
         mode_is(mode, Mode::RGBX) || mode_is(mode, Mode::CMYK);
}

EntryResult pad(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto rec = expect_op<op::Pad>(op);
  if (!rec) return fail(rec.error());
  const op::Pad& p = **rec;
  const auto [sw, sh] = image.dimensions();
  const std::uint32_t w = p.width, h = p.height;

  // Contained size.
  std::uint32_t nw = w, nh = h;
  const double ra = double(sw) / double(sh), rb = double(w) / double(h);
  if (!(std::fabs(ra - rb) < 1e-10)) {
    if (ra > rb)
      nh = side(rhe((double(sh) / double(sw)) * w));
    else
      nw = side(rhe((double(sw) / double(sh)) * h));
  }
  if ((sw > 0 && sh > 0 && (nw == 0 || nh == 0)) || (sw == 0 && sh > 0 && nh != sh))
    return fail(ZudError::value("height and width must be > 0"));

  // Indices are never interpolated.
  ResampleFilter filter = p.filter;
  if (mode_is(mode, Mode::P) || mode_is(mode, Mode::PA)) filter = ResampleFilter::Nearest;

  const DynamicVariant sv = image.variant();
  const unsigned bpp = byte_channels(sv);
  const bool has_fill = p.fill.has_value();
  const std::uint32_t fill = p.fill.value_or(0);
  const std::uint8_t b0 = fill & 0xFF, b1 = (fill >> 8) & 0xFF, b2 = (fill >> 16) & 0xFF;
  const bool clear = pad_fills_transparent(sv, mode);
  const std::uint8_t a = has_fill ? static_cast<std::uint8_t>(fill >> 24) : clear ? 0 : 255;
  const std::array<std::uint8_t, 4> rgba_pixel{b0, b1, b2, a};

  // "RGBX" letterboxed: resample straight into the canvas window.
  if (sv == DynamicVariant::ImageRgba8 && mode_is(mode, Mode::RGBX) &&
      filter != ResampleFilter::Nearest && nw == w && nh < h && (nw != sw || nh != sh)) {
    auto dims = CheckedDims::create(w, h, 4);
    if (!dims) return fail(std::move(dims.error()));
    if (auto win = CheckedDims::create(nw, nh, 4); !win) return fail(std::move(win.error()));
    const std::uint64_t y0 = pad_offset(double(h) - double(nh), p.centering.y);
    const std::uint64_t start = y0 * 4 * w, len = std::uint64_t{nw} * nh * 4;
    if (start + len > dims->byte_len) return fail(ZudError::dimension("RGBX pad window overflow"));
    auto canvas = dims->alloc_buffer();
    if (!canvas) return fail(std::move(canvas.error()));
    for (std::uint32_t y = 0; y < h; ++y)
      fill_pixels(canvas->data() + std::size_t{y} * w * 4, w, 4, rgba_pixel);
    if (resample::zud_resize_rgbx_into_window(
            image, nw, nh, filter, std::span<std::uint8_t>(canvas->data() + start, len)))
      return wrap_bytes(w, h, std::move(*canvas), 4, false);
  }

  // Both sizes before any scaling work, in the order the steps would meet them.
  if (auto r = check_pixel_limit(nw, nh); !r) return fail(std::move(r.error()));
  if (auto r = check_pixel_limit(w, h); !r) return fail(std::move(r.error()));

  // Scaling step: every mode through the per-mode resize.
  const bool keep = nw == sw && nh == sh && natural_byte_mode(sv, mode);
  Result<DynamicImage> scaled = keep ? image.clone() : resize::execute_resize(image, nw, nh, filter, mode);
  if (!scaled) return scaled;
  if (nw == w && nh == h) return std::move(*scaled);

  const std::uint64_t x0 = nw == w ? 0 : pad_offset(double(w) - double(nw), p.centering.x);
  const std::uint64_t y0 = nw == w ? pad_offset(double(h) - double(nh), p.centering.y) : 0;
  const std::uint32_t cols = std::min(w, nw), rows = std::min(h, nh);

  // The scaled image still in the source's 8-bit storage: pad its own bytes.
  // Index planes pad with b0 (and b3 for "PA"), the storages with their pixel.
  if (bpp != 0 && scaled->variant() == sv) {
    std::array<std::uint8_t, 4> pixel{};
    switch (sv) {
      case DynamicVariant::ImageLuma8: pixel = {b0}; break;
      case DynamicVariant::ImageLumaA8: pixel = {b0, a}; break;
      case DynamicVariant::ImageRgb8: pixel = {b0, b1, b2}; break;
      default: pixel = rgba_pixel; break;
    }
    return place_on_canvas(scaled->as_bytes(), std::size_t{scaled->width()} * bpp, cols, rows, w,
                           h, x0, y0, bpp, pixel);
  }
  // 16-bit grey keeps its samples: the fill word's low 16 bits are the sample.
  if (sv == DynamicVariant::ImageLuma16) {
    if (const auto* l16 = scaled->get_if<raster::Luma16Buffer>())
      return place_luma16_on_canvas(*l16, cols, rows, w, h, x0, y0,
                                    static_cast<std::uint16_t>(has_fill ? fill : 0));
  }
  auto s4 = scaled->to_rgba8();
  if (!s4) return fail(std::move(s4.error()));
  auto out = place_on_canvas(s4->samples(), std::size_t{s4->width()} * 4, cols, rows, w, h, x0,
                             y0, 4, rgba_pixel);
  if (!out) return out;
  return image::preserve_mode(sv, std::move(*out));
}

}  // namespace quarne::compute::pool_cpu::ops::imageops

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(pad,
    core_row(OpKind::Pad, "pad.wgsl", ops::imageops::pad))
