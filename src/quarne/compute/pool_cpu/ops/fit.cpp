#include "quarne/compute/pool_cpu/ops/fit.h"

#include <cmath>

#include "quarne/compute/pool_cpu/core_rows.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_cpu::ops::fit {

namespace {

ZudError zero_division(const char* m) { return ZudError::make(ZudError::Kind::ZeroDivisionError, m); }
ZudError zero_side() { return ZudError::value("height and width must be > 0"); }

struct Size {
  std::uint32_t w, h;
};

// Contain (covering = false) or Cover: the aspect-kept size for W × H.
Result<Size> aspect_size(const DynamicImage& image, std::uint32_t W, std::uint32_t H, bool covering) {
  const auto [ws, hs] = image.dimensions();
  if (H == 0 || hs == 0) return fail(zero_division("division by zero"));
  const double im = static_cast<double>(ws) / hs, dest = static_cast<double>(W) / H;
  Size s{W, H};
  if (std::fabs(im - dest) < 1e-10) {
    s = {W, H};
  } else if (covering ? dest > im : im > dest) {
    if (ws == 0) return fail(zero_division("division by zero"));
    s = {W, round_size((static_cast<double>(hs) / ws) * W)};
  } else {
    s = {round_size(im * H), H};
  }
  if ((s.w == 0 || s.h == 0) && !(s.w == ws && s.h == hs)) return fail(zero_side());
  return s;
}

// Palette indices and bilevel samples are sampled, never interpolated.
ResampleFilter filter_for(ResampleFilter f, const ModeArg& mode) {
  if (mode_is(mode, Mode::P) || mode_is(mode, Mode::PA) || mode_is(mode, Mode::One)) return ResampleFilter::Nearest;
  return f;
}

EntryResult resize_to(const DynamicImage& image, Result<Size> s, ResampleFilter f,
                      const ModeArg& mode) {
  if (!s) return fail(std::move(s.error()));
  return resize::execute_resize(image, s->w, s->h, filter_for(f, mode), mode);
}

}  // namespace

std::uint32_t round_size(double x) {
  const double f = std::floor(x);
  double r;
  if (x - f == 0.5) r = std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  else r = std::floor(x + 0.5);
  if (!(r > 0.0)) return 0;
  return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

EntryResult contain(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto c = expect_op<op::Contain>(op);
  if (!c) return fail(std::move(c.error()));
  return resize_to(image, aspect_size(image, (*c)->width, (*c)->height, false), (*c)->filter, mode);
}

EntryResult cover(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto c = expect_op<op::Cover>(op);
  if (!c) return fail(std::move(c.error()));
  return resize_to(image, aspect_size(image, (*c)->width, (*c)->height, true), (*c)->filter, mode);
}

EntryResult fit(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto o = expect_op<op::Fit>(op);
  if (!o) return fail(std::move(o.error()));
  const op::Fit& p = **o;
  const auto [ws, hs] = image.dimensions();
  if (hs == 0) return fail(zero_division("float division by zero"));
  if (p.height == 0) return fail(zero_division("division by zero"));
  if (ws == 0 && p.width == 0) {
    if (p.height == hs && p.bleed == 0.0) return image.clone();
    return fail(zero_side());
  }
  if ((ws == 0 && p.height < hs) || (ws != 0 && p.width == 0)) return fail(zero_side());
  auto r = resize::resize_boxed_route(image, p.width, p.height, filter_for(p.filter, mode), mode,
                                      fit_box(ws, hs, p), 1024);
  if (!r) return r;
  return quarne::image::preserve_mode(image.variant(), std::move(*r));
}

FloatBox fit_box(std::uint32_t ws, std::uint32_t hs, const op::Fit& p) {
  const double bx = p.bleed * ws, by = p.bleed * hs;
  const double lw = ws - (bx + bx), lh = hs - (by + by);
  const double live = lw / lh, out = static_cast<double>(p.width) / p.height;
  double cw = lw, ch = lh;
  if (std::fabs(live - out) < 1e-10) {
  } else if (live >= out) {
    cw = out * lh;
  } else {
    ch = lw / out;
  }
  const double left = bx + (lw - cw) * p.centering.x;
  const double top = by + (lh - ch) * p.centering.y;
  return FloatBox{left, top, left + cw, top + ch};
}

EntryResult scale(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode) {
  auto s = expect_op<op::Scale>(op);
  if (!s) return fail(std::move(s.error()));
  const auto [ws, hs] = image.dimensions();
  const std::uint32_t w = std::max(1u, round_size(ws * (*s)->factor));
  const std::uint32_t h = std::max(1u, round_size(hs * (*s)->factor));
  return resize::execute_resize(image, w, h, filter_for((*s)->filter, mode), mode);
}

}  // namespace quarne::compute::pool_cpu::ops::fit

// Key, shader file, CPU entry and mode policy of this family's operations.
QUARNE_CORE_ROWS(fit,
    core_row(OpKind::Contain, "contain.wgsl", ops::fit::contain),
    core_row(OpKind::Cover, "cover.wgsl", ops::fit::cover),
    core_row(OpKind::Fit, "fit.wgsl", ops::fit::fit),
    core_row(OpKind::Scale, "scale.wgsl", ops::fit::scale))
