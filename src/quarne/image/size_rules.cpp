#include "quarne/image/size_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quarne::size_rules {

namespace {

constexpr double U32_MAX_F = 4294967295.0;

// A side of a fit or rotation, checked before and after rounding.
std::optional<std::uint32_t> rounded_side(double x) {
  if (!std::isfinite(x) || x > U32_MAX_F) return std::nullopt;
  const double r = round_half_even(x);
  if (!(r >= 0.0) || r > U32_MAX_F) return std::nullopt;
  return static_cast<std::uint32_t>(r);
}

std::optional<std::uint32_t> span_side(double lo, double hi) {
  const double side = std::ceil(hi) - std::floor(lo);
  if (!std::isfinite(side) || side < 0.0 || side > U32_MAX_F) return std::nullopt;
  return static_cast<std::uint32_t>(side);
}

}  // namespace

double round_half_even(double x) {
  const double f = std::floor(x);
  const double d = x - f;
  if (d < 0.5) return f;
  if (d > 0.5) return f + 1.0;
  return std::fmod(f, 2.0) != 0.0 ? f + 1.0 : f;
}

std::optional<Size> scaled(Size size, double factor) {
  std::uint32_t out[2];
  const std::uint32_t sides[2] = {size.first, size.second};
  for (int i = 0; i < 2; ++i) {
    const double x = static_cast<double>(sides[i]) * factor;
    if (!std::isfinite(x) || x < 0.0 || x > U32_MAX_F) return std::nullopt;
    const double r = round_half_even(x);
    if (r > U32_MAX_F) return std::nullopt;
    out[i] = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(r));
  }
  return Size{out[0], out[1]};
}

std::optional<Size> fitted(Size size, std::uint32_t tw, std::uint32_t th, Fit fit) {
  const auto [w, h] = size;
  if (w == 0 || h == 0 || tw == 0 || th == 0) return std::nullopt;
  const double wf = w, hf = h, twf = tw, thf = th;
  const double r1 = wf / hf;
  const double r2 = twf / thf;
  if (std::fabs(r1 - r2) < 1e-10) return Size{tw, th};
  const bool width_bound = fit == Fit::Contain ? r1 > r2 : r1 <= r2;
  std::optional<std::uint32_t> side =
      rounded_side(width_bound ? (hf / wf) * twf : (wf / hf) * thf);
  if (!side) return std::nullopt;
  if (fit == Fit::Cover && *side == 0) side = 1;
  return width_bound ? Size{tw, *side} : Size{*side, th};
}

double round_to_15_decimals(double v) {
  char buf[400];
  const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 15);
  double parsed = v;
  if (written.ec == std::errc{}) std::from_chars(buf, written.ptr, parsed);
  return parsed;
}

std::optional<Size> rotated(Size size, const RotateArgs& args) {
  const double w = size.first, h = size.second;
  if (!args.expand) return size;
  double a = std::fmod(args.angle, 360.0);
  if (a < 0.0) a += 360.0;
  constexpr double EPS = 2.220446049250313e-16;
  if (!args.center && !args.translate &&
      (std::fabs(a - 90.0) <= EPS || std::fabs(a - 270.0) <= EPS))
    return Size{size.second, size.first};
  const double theta = args.angle * -0.017453292519943295;
  const double c = round_to_15_decimals(std::cos(theta));
  const double s = round_to_15_decimals(std::sin(theta));
  const double n = round_to_15_decimals(-std::sin(theta));
  const auto [cx, cy] = args.center.value_or(std::pair{w * 0.5, h * 0.5});
  const auto [tx, ty] = args.translate.value_or(std::pair{0.0, 0.0});
  const double x0 = -cx - tx, y0 = -cy - ty;
  const double e2 = (c * x0 + s * y0) + cx;
  const double e5 = (n * x0 + c * y0) + cy;
  const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const auto& p : corners) {
    const double X = (c * p[0] + s * p[1]) + e2;
    const double Y = (n * p[0] + c * p[1]) + e5;
    // A NaN corner makes the size unknowable.
    if (std::isnan(X) || std::isnan(Y)) return std::nullopt;
    min_x = std::min(min_x, X), max_x = std::max(max_x, X);
    min_y = std::min(min_y, Y), max_y = std::max(max_y, Y);
  }
  const auto nw = span_side(min_x, max_x);
  const auto nh = span_side(min_y, max_y);
  if (!nw || !nh) return std::nullopt;
  return Size{*nw, *nh};
}

}  // namespace quarne::size_rules
