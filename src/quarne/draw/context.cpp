/*
 * Turns colour and coordinate arguments into packed inks, integer points and boxes, and records
 * shapes as pipeline operations on the context's own image. Draw::create settles the working mode,
 * and colour resolution reads it through effective_mode to decide how a value is packed. A front
 * that takes raw arguments resolves colours before coordinates, so a bad colour is the error
 * reported when both are bad; it then records an operation itself or hands on to polygon,
 * polyline, ellipse or pieslice. Argument errors return before anything is recorded. Operations
 * build up in call order in image_, and image() reads the result back, as RGB where the image
 * began as RGB.
 */
#include "quarne/draw/context.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "common/alloc.h"
#include "common/checked.h"
#include "quarne/checked_dims.h"
#include "quarne/color/color_string.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"

namespace quarne::draw {

namespace {

// 180/pi and pi/180. curve_joints uses both: atan2 results go to degrees for comparing directions,
// then back to radians for cos and sin.
constexpr double DEGREES = 57.29577951308232;
constexpr double RADIANS = 0.017453292519943295;


// The first component lands in the lowest byte, so pack(255, 0, 0, 255) is 0xFF0000FF. Components
// are masked, not clamped; a caller that wants 300 to mean 255 must go through clamp_byte first.
constexpr Ink pack(std::uint32_t c0, std::uint32_t c1, std::uint32_t c2, std::uint32_t c3) {
  return (c0 & 255) | (c1 & 255) << 8 | (c2 & 255) << 16 | (c3 & 255) << 24;
}
// Clamps while still 64 bits wide, before narrowing: 300 gives 255 and -5 gives 0, where the mask
// in pack alone would give 44 and 251.
std::uint32_t clamp_byte(std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 255)); }
// Keeps the float's bit pattern rather than its numeric value: 1.0f becomes 0x3F800000.
Ink float_bits(float f) { return std::bit_cast<Ink>(f); }
// Stores a 16-bit sample low byte first: 0x1234 gives the bytes 0x34, 0x12, 0, 255. Higher bits
// are dropped, so 65537 gives the same ink as 1.
Ink low16(std::int64_t v) { return pack(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 8), 0, 255); }

// Truncation toward zero, saturating at the 32-bit range, NaN giving 0.
std::int32_t trunc_i32(double v) { return common::saturating_cast<std::int32_t>(v); }
// Round half away from zero to a 32-bit integer, with the same guards.
std::int32_t round_i32(double v) { return common::saturating_cast<std::int32_t>(std::round(v)); }

const char* const ONE_THREE_FOUR = "color must be int, or tuple of one, three or four elements";
const char* const ONE_OR_TWO = "color must be int, or tuple of one or two elements";
const char* const SINGLE = "color must be int or single-element tuple";

// Equal edges pass, so a box may have zero extent. x is tested before y, so a box reversed both
// ways reports x1.
Result<DrawBox> ordered_box(const DrawPointsInput& xy) {
  auto box = normalize_draw_box(xy);
  if (!box) return box;
  if (box->x1 < box->x0) return fail(ZudError::value("x1 must be greater than or equal to x0"));
  if (box->y1 < box->y0) return fail(ZudError::value("y1 must be greater than or equal to y0"));
  return box;
}

}  // namespace

// ---- coordinates --------------------------------------------------------------------

Result<DrawBox> normalize_draw_box(const DrawPointsInput& xy) {
  using K = DrawPointsInput::Kind;
  if (xy.kind == K::Flat) {
    if (xy.flat.size() == 4) return DrawBox{xy.flat[0], xy.flat[1], xy.flat[2], xy.flat[3]};
    // Three numbers get a value error of their own; other wrong lengths fall through to the type
    // error at the end.
    if (xy.flat.size() == 3) return fail(ZudError::value("wrong number of coordinates"));
  } else if (xy.kind == K::Pairs && xy.pairs.size() == 2) {
    const auto& a = xy.pairs[0];
    const auto& b = xy.pairs[1];
    // Both inner vectors must hold exactly two numbers before they are indexed below.
    if (a.size() != 2 || b.size() != 2) return fail(ZudError::value("incorrect coordinate type"));
    return DrawBox{a[0], a[1], b[0], b[1]};
  }
  return fail(ZudError::type("coordinate list must contain exactly 2 coordinates"));
}

namespace {

// Shared reader behind the two public normalisers. A list shorter than min_points is an error, or
// with allow_short becomes an empty list that callers can treat as nothing to draw.
Result<std::vector<IntPoint>> points_of(const DrawPointsInput& xy, std::size_t min_points,
                                        bool allow_short) {
  using K = DrawPointsInput::Kind;
  std::vector<IntPoint> pts;
  switch (xy.kind) {
    case K::Flat:
      // An odd count is refused outright rather than dropping the last number, so the loop below
      // pairs up every value.
      if (xy.flat.size() % 2) return fail(ZudError::value("wrong number of coordinates"));
      for (std::size_t i = 0; i + 1 < xy.flat.size(); i += 2) pts.push_back({xy.flat[i], xy.flat[i + 1]});
      break;
    case K::Pairs:
      for (const auto& p : xy.pairs) {
        if (p.size() != 2) return fail(ZudError::value("incorrect coordinate type"));
        pts.push_back({p[0], p[1]});
      }
      break;
    case K::BadItems: return fail(ZudError::value("incorrect coordinate type"));
    case K::NotSequence: return fail(ZudError::type("argument must be sequence"));
  }
  if (pts.size() < min_points) {
    if (!allow_short) return fail(ZudError::type("coordinate list must contain at least 2 coordinates"));
    // A lone point under a minimum of two is discarded, so the caller sees either a usable path or
    // nothing.
    pts.clear();
  }
  return pts;
}

}  // namespace

// For paths, which need two points to have a segment. line passes true and draws nothing for a
// short list; polygon_xy passes false and reports it.
Result<std::vector<IntPoint>> normalize_draw_points(const DrawPointsInput& xy, bool allow_short) {
  return points_of(xy, 2, allow_short);
}

// With a minimum of zero the length check cannot trigger, so single points and empty lists come
// through unchanged.
Result<std::vector<IntPoint>> normalize_draw_point_input(const DrawPointsInput& xy) {
  return points_of(xy, 0, true);
}

// ---- the context ------------------------------------------------------------------------

Result<Draw> Draw::create(const Image& image, std::optional<std::string> mode) {
  // Stays empty when the image cannot tell its mode; that is tolerated as long as the caller names
  // no mode.
  std::optional<Mode> image_mode;
  auto queried = image.mode();
  if (queried) image_mode = *queried;
  // An image whose mode cannot be told is refused only when a mode is asked for.
  if (mode && !queried) return fail(queried.error());
  std::optional<Mode> given = image_mode;
  if (mode) {
    given = mode_from_text(*mode);
    // image_mode holds a value here, because a named mode with a failed query has already
    // returned. RGBA over RGB is the one accepted difference, and it is what makes alpha_blend_rgb
    // true.
    if (!given || !(*given == *image_mode || (*given == Mode::RGBA && *image_mode == Mode::RGB)))
      return fail(ZudError::value("mode mismatch"));
  }
  return Draw(image_mode, given, image.clone());
}

Result<Image> Draw::image() const {
  Image out = image_.clone();
  if (image_mode_ != Mode::RGB) return out;
  auto current = out.mode();
  // Still RGB after the recorded operations, so the pixels need not be computed here. A failed
  // mode query does not return early; it goes on to materialize, which can report the error.
  if (current && *current == Mode::RGB) return out;
  auto pixels = materialize(out);
  if (!pixels) return fail(pixels.error());
  auto rgb = pixels->to_rgb8();
  if (!rgb) return fail(rgb.error());
  return Image::from_dynamic(raster::DynamicImage(std::move(*rgb)));
}

// create leaves mode_ empty only when the image's mode could not be read and none was named. The
// target is then asked again, with RGBA as the last resort.
Mode Draw::effective_mode() const {
  if (mode_) return *mode_;
  if (auto m = image_.mode()) return *m;
  return Mode::RGBA;
}

// An empty optional never equals a mode, so an unknown image mode gives false. Recorded operations
// carry this flag as rgba_on_rgb or in the matching position.
bool Draw::alpha_blend_rgb() const {
  return mode_ == Mode::RGBA && image_mode_ == Mode::RGB;
}

OptInk Draw::default_shape_ink() const {
  const Mode m = effective_mode();
  // One in the mode's own representation: float bits for F, a plain integer for I. All bytes 255
  // would be a NaN in F and -1 in I.
  if (m == Mode::F) return float_bits(1.0f);
  if (m == Mode::I) return 1;
  if (mode_in(m, {Mode::LA, Mode::PA, Mode::RGB, Mode::HSV, Mode::RGBA, Mode::RGBX, Mode::CMYK,
                  Mode::YCbCr}) ||
      mode_i16(m))
    return 0xFFFFFFFFu;
  // Remaining modes, L and P among them, have no default ink. Callers must handle the empty
  // result: shape records nothing, and color_with_input falls back to opaque black bytes.
  return std::nullopt;
}

Result<Ink> Draw::color_with_input(const DrawColorInput& c) const {
  using K = DrawColorInput::Kind;
  const Mode m = effective_mode();
  switch (c.kind) {
    case K::None:
      if (auto d = default_shape_ink()) return *d;
      return pack(0, 0, 0, 255);
    case K::Text: {
      auto rgba = color::parse_color_str(c.text);
      if (!rgba) return fail(rgba.error());
      return pack((*rgba)[0], (*rgba)[1], (*rgba)[2], (*rgba)[3]);
    }
    case K::Int: {
      const std::int64_t v = c.integer;
      // These modes are handled before the 32-bit range check because they accept any 64-bit
      // integer, the first by keeping the low 16 bits and F by converting to float.
      if (mode_i16(m)) return low16(v);
      if (m == Mode::F) return float_bits(static_cast<float>(v));
      // The range is signed, so 0xFFFFFFFF passed as 4294967295 is refused, while -1 is accepted
      // and, for RGBA, gives that same bit pattern.
      if (v < I32_MIN || v > I32_MAX) return fail(ZudError::type(ONE_THREE_FOUR));
      const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
      if (m == Mode::I) return u;
      if (m == Mode::LA) return pack(u, u, u, v < 0 ? 255 : 0);
      // The integer is read as packed bytes, lowest first, and its top byte is replaced by 255:
      // 0x0000FF gives 255, 0, 0, 255.
      if (mode_in(m, {Mode::RGB, Mode::HSV, Mode::YCbCr})) return pack(u, u >> 8, u >> 16, 255);
      if (mode_in(m, {Mode::RGBA, Mode::CMYK})) return u;
      // Modes not handled above treat the integer as one level, clamped and repeated: 300 gives
      // 255 in the first three bytes.
      const std::uint32_t k = clamp_byte(v);
      return pack(k, k, k, 255);
    }
    case K::Float:
      if (m == Mode::F) return float_bits(static_cast<float>(c.real));
      // Only F takes a float; this test merely picks which message the refusal carries.
      if (mode_in(m, {Mode::One, Mode::I, Mode::L, Mode::P}) || mode_i16(m))
        return fail(ZudError::type(SINGLE));
      return fail(ZudError::type("color must be int or tuple"));
    case K::Sequence: {
      const auto& e = c.items;
      if (mode_i16(m)) {
        if (e.size() == 1) return low16(e[0]);
        return fail(ZudError::type(SINGLE));
      }
      // Indexes without a bounds check, so each use below comes after a test of e.size().
      auto k = [&](std::size_t i) { return clamp_byte(e[i]); };
      if (m == Mode::PA) {
        if (e.size() == 1) return pack(k(0), k(0), k(0), 0);
        if (e.size() == 2) return pack(k(0), k(0), k(0), k(1));
        return fail(ZudError::type(ONE_OR_TWO));
      }
      if (m == Mode::LA) {
        if (e.size() == 2) return pack(k(0), k(0), k(0), k(1));
        return fail(ZudError::type(ONE_OR_TWO));
      }
      if (e.size() == 1 && mode_in(m, {Mode::One, Mode::L, Mode::P})) return pack(k(0), k(0), k(0), 255);
      if (e.size() == 3 && m != Mode::I && m != Mode::F) return pack(k(0), k(1), k(2), 255);
      if (e.size() == 4 && m != Mode::I && m != Mode::F) return pack(k(0), k(1), k(2), k(3));
      return fail(ZudError::type(ONE_THREE_FOUR));
    }
    case K::Invalid: break;
  }
  return fail(ZudError::type(ONE_THREE_FOUR));
}

// Resolves fill before outline and judges both when given, so an invalid outline fails even beside
// a valid fill. An empty ink means that part is not requested.
Result<std::pair<OptInk, OptInk>> Draw::shape_inks(const DrawColorInput& fill,
                                                   const DrawColorInput& outline) const {
  using K = DrawColorInput::Kind;
  OptInk f, o;
  if (fill.kind != K::None) {
    auto r = color_with_input(fill);
    if (!r) return fail(r.error());
    f = *r;
  }
  if (outline.kind != K::None) {
    auto r = color_with_input(outline);
    if (!r) return fail(r.error());
    o = *r;
  }
  // The default applies only when neither colour was given; a fill alone gets no outline. In L
  // mode both may still be empty afterwards.
  if (!f && !o) o = default_shape_ink();
  return std::pair{f, o};
}

// The order of the corners is not tested here. ellipse tests it for ellipse_xy, while chord and
// pieslice_xy record the box as given.
Result<Draw::BoxedShape> Draw::boxed_shape(const DrawPointsInput& xy, const DrawColorInput& fill,
                                           const DrawColorInput& outline) const {
  auto inks = shape_inks(fill, outline);
  if (!inks) return fail(inks.error());
  auto b = normalize_draw_box(xy);
  if (!b) return fail(b.error());
  return BoxedShape{inks->first, inks->second, *b};
}

// ---- recording operations ---------------------------------------------------------------

void Draw::polygon(std::vector<IntPoint> points, OptInk fill, OptInk outline, std::uint32_t width) {
  // A path of fewer than two points is silently dropped, which shape relies on since its reader
  // has no minimum.
  if (points.size() < 2) return;
  // Repeats the rule of shape_inks because this method can be called directly with inks that never
  // went through it.
  if (!fill && !outline) outline = default_shape_ink();
  record(op::DrawPolygon{fill, outline, alpha_blend_rgb(), width,
                         std::make_shared<const std::vector<IntPoint>>(std::move(points))});
}

// Records one independent DrawLine per neighbouring pair, so four points give three operations.
// Starting at 1 makes empty and single-point paths do nothing, with no size() - 1 to underflow.
void Draw::polyline(std::span<const IntPoint> points, Ink ink, std::uint32_t width) {
  for (std::size_t i = 1; i < points.size(); ++i) {
    op::DrawLine l;
    l.rgba_on_rgb = alpha_blend_rgb();
    l.ink = ink;
    l.x0 = points[i - 1].x;
    l.y0 = points[i - 1].y;
    l.x1 = points[i].x;
    l.y1 = points[i].y;
    l.width = width;
    record(l);
  }
}

Result<void> Draw::ellipse(DrawBox b, OptInk fill, OptInk outline, std::uint32_t width) {
  // Tested here rather than in ellipse_xy so that direct callers with a ready-made box meet the
  // same check.
  if (b.x1 < b.x0) return fail(ZudError::value("x1 must be greater than or equal to x0"));
  if (b.y1 < b.y0) return fail(ZudError::value("y1 must be greater than or equal to y0"));
  if (!fill && !outline) outline = default_shape_ink();
  record(op::DrawEllipse{fill, outline, alpha_blend_rgb(), b.x0, b.y0, b.x1, b.y1, width});
  return {};
}

void Draw::pieslice(DrawBox b, double start, double end, OptInk fill, OptInk outline,
                    std::uint32_t width) {
  if (!fill && !outline) outline = default_shape_ink();
  record(op::DrawPieslice{fill, outline, alpha_blend_rgb(), b.x0, b.y0, b.x1, b.y1, width, start, end});
}

// ---- shape fronts -----------------------------------------------------------------------

Result<void> Draw::line(const DrawPointsInput& xy, const DrawColorInput& fill, std::uint32_t width,
                        std::optional<std::string_view> joint) {
  auto ink = color_with_input(fill);
  if (!ink) return fail(ink.error());
  auto pts = normalize_draw_points(xy, true);
  if (!pts) return fail(pts.error());
  if (pts->size() >= 2) polyline(*pts, *ink, width);
  // Joints are recorded after the segments so they paint over the corners. They need an inner
  // point, hence at least three points, and are left out for widths below 5.
  if (joint == "curve" && width >= 5 && pts->size() >= 3) curve_joints(*pts, *ink, width);
  return {};
}

// Puts a wedge on the outer side of every bend. For each inner point it compares the directions of
// the incoming and outgoing segments, finds which way the path turns, and draws a pieslice centred
// on the point between the two outer edges.
void Draw::curve_joints(std::span<const IntPoint> pts, Ink ink, std::uint32_t width) {
  const double half = static_cast<double>(width) * 0.5;
  // Compass-style bearing in [0, 360): the arguments of atan2 are swapped, so up is 0, right is 90
  // and down is 180. Callers pass dy as old y minus new y because image y grows downwards.
  auto angle = [](std::int32_t dx, std::int32_t dy) {
    double d = std::fmod(std::atan2(static_cast<double>(dx), static_cast<double>(dy)) * DEGREES, 360.0);
    return d < 0 ? d + 360 : d;
  };
  for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
    const IntPoint a = pts[i - 1], p = pts[i], b = pts[i + 1];
    // Wrapping subtraction, since points near opposite ends of the 32-bit range would otherwise
    // overflow a signed difference.
    const double d0 = angle(wrap_sub(p.x, a.x), wrap_sub(a.y, p.y));
    const double d1 = angle(wrap_sub(b.x, p.x), wrap_sub(p.y, b.y));
    // Same direction on both sides means no corner to fill.
    if (d0 == d1) continue;
    // True for a left turn, taking the shorter way round. Right then down is 90 to 180, not
    // flipped; right then up is 90 to 0, flipped because 0 + 180 > 90.
    const bool flipped = (d1 > d0 && d1 - 180 > d0) || (d1 < d0 && d1 + 180 > d0);
    // A box about the point with radius half - 1: for width 10 and p.x = 100 it runs from 96 to
    // 104.
    const DrawBox box{trunc_i32(p.x - half + 1), trunc_i32(p.y - half + 1),
                      trunc_i32(half + p.x - 1), trunc_i32(half + p.y - 1)};
    const double s = flipped ? d1 + 90 : d0 - 90, e = flipped ? d0 + 90 : d1 - 90;
    // The extra 90 moves zero from up to right, the same shift coord makes. Right then down gives
    // s = 0 and e = 90, so the wedge spans -90 to 0, the upper right quarter on the outside of the
    // bend.
    pieslice(box, s - 90, e - 90, ink, std::nullopt, 1);
    // Wider lines also get a 3-pixel stroke along the wedge's two straight sides, meeting at the
    // point. For width 10 at (100, 100), turning from right to down, it runs (100, 96), (100,
    // 100), (104, 100).
    if (width > 8) {
      const double dist = half - 1;
      auto coord = [&](double deg) {
        const double r = (deg - 90) * RADIANS;
        return IntPoint{trunc_i32(p.x + std::trunc(dist * std::cos(r))),
                        trunc_i32(p.y + std::trunc(dist * std::sin(r)))};
      };
      const IntPoint line[3] = {coord(flipped ? d0 + 90 : d0 - 90), p,
                                coord(flipped ? d1 + 90 : d1 - 90)};
      polyline(line, ink, 3);
    }
  }
}

Result<void> Draw::rectangle(const DrawPointsInput& xy, const DrawColorInput& fill,
                             const DrawColorInput& outline, std::uint32_t width) {
  auto inks = shape_inks(fill, outline);
  if (!inks) return fail(inks.error());
  auto b = ordered_box(xy);
  if (!b) return fail(b.error());
  record(op::DrawRectangle{inks->first, inks->second, alpha_blend_rgb(), b->x0, b->y0, b->x1, b->y1, width});
  return {};
}

Result<void> Draw::rounded_rectangle(const DrawPointsInput& xy, double radius,
                                     const DrawColorInput& fill, const DrawColorInput& outline,
                                     std::uint32_t width) {
  auto inks = shape_inks(fill, outline);
  if (!inks) return fail(inks.error());
  // A flat pair is caught before the general box reader, which would report it with a different
  // error.
  if (xy.kind == DrawPointsInput::Kind::Flat && xy.flat.size() == 2)
    return fail(ZudError::value("not enough values to unpack (expected 4, got 2)"));
  auto b = ordered_box(xy);
  if (!b) return fail(b.error());
  const auto [f, o] = *inks;
  const std::int64_t w = wrap_sub(b->x1, b->x0), h = wrap_sub(b->y1, b->y0);
  // Doubled without wrapping: a huge radius rounds the whole box.
  std::int64_t d = clamp_i32(std::int64_t{round_i32(radius)} * 2);
  // d only chooses the shape. In a box with w = 100 and h = 40, radius 60 gives d = 120, which
  // covers the width and then the height, so an ellipse is drawn. Radius 30 gives 60, covering
  // only the height, and a rounded rectangle is recorded.
  if (d >= w - 1) {
    d = w;
    if (w >= h - 1) return ellipse(*b, f, o, width);
  } else if (d >= h - 1) {
    d = h;
  }
  // Reached when the radius rounds to zero or is negative; 0.4 draws square corners.
  if (d <= 0) {
    record(op::DrawRectangle{f, o, alpha_blend_rgb(), b->x0, b->y0, b->x1, b->y1, width});
  } else {
    // The operation receives the caller's radius, neither rounded nor limited to the box.
    record(op::DrawRoundedRect{f, o, alpha_blend_rgb(), b->x0, b->y0, b->x1, b->y1, width, radius});
  }
  return {};
}

Result<void> Draw::ellipse_xy(const DrawPointsInput& xy, const DrawColorInput& fill,
                              const DrawColorInput& outline, std::uint32_t width) {
  auto s = boxed_shape(xy, fill, outline);
  if (!s) return fail(s.error());
  return ellipse(s->box, s->fill, s->outline, width);
}

Result<void> Draw::circle(const Result<std::vector<double>>& xy, double radius,
                          const DrawColorInput& fill, const DrawColorInput& outline,
                          std::uint32_t width) {
  auto inks = shape_inks(fill, outline);
  if (!inks) return fail(inks.error());
  if (!xy) return fail(xy.error());
  // Only the first two values are read, and any further ones are ignored. Centre and radius are
  // truncated toward zero below, so 10.9 becomes 10.
  if (xy->size() < 2) return fail(ZudError::index("tuple index out of range"));
  record(op::DrawCircle{inks->first, inks->second, alpha_blend_rgb(), trunc_i32((*xy)[0]),
                        trunc_i32((*xy)[1]), trunc_i32(radius), width});
  return {};
}

Result<void> Draw::arc(const DrawPointsInput& xy, double start, double end,
                       const DrawColorInput& fill, std::uint32_t width) {
  auto ink = color_with_input(fill);
  if (!ink) return fail(ink.error());
  // Unlike rectangle, the corners are recorded without an order check.
  auto b = normalize_draw_box(xy);
  if (!b) return fail(b.error());
  record(op::DrawArc{*ink, alpha_blend_rgb(), b->x0, b->y0, b->x1, b->y1, width, start, end});
  return {};
}

Result<void> Draw::chord(const DrawPointsInput& xy, double start, double end,
                         const DrawColorInput& fill, const DrawColorInput& outline,
                         std::uint32_t width) {
  auto s = boxed_shape(xy, fill, outline);
  if (!s) return fail(s.error());
  const DrawBox& b = s->box;
  record(op::DrawChord{s->fill, s->outline, alpha_blend_rgb(), b.x0, b.y0, b.x1, b.y1, width, start, end});
  return {};
}

Result<void> Draw::pieslice_xy(const DrawPointsInput& xy, double start, double end,
                               const DrawColorInput& fill, const DrawColorInput& outline,
                               std::uint32_t width) {
  auto s = boxed_shape(xy, fill, outline);
  if (!s) return fail(s.error());
  pieslice(s->box, start, end, s->fill, s->outline, width);
  return {};
}

Result<void> Draw::polygon_xy(const DrawPointsInput& xy, const DrawColorInput& fill,
                              const DrawColorInput& outline, std::uint32_t width) {
  auto inks = shape_inks(fill, outline);
  if (!inks) return fail(inks.error());
  auto pts = normalize_draw_points(xy, false);
  if (!pts) return fail(pts.error());
  polygon(std::move(*pts), inks->first, inks->second, width);
  return {};
}

Result<void> Draw::regular_polygon(std::optional<BoundingCircle> circle, std::int64_t n_sides,
                                   double rotation, const DrawColorInput& fill,
                                   const DrawColorInput& outline, std::uint32_t width) {
  auto inks = shape_inks(fill, outline);
  if (!inks) return fail(inks.error());
  // Checked before the comparison with MAX_PIXELS, whose cast to unsigned would turn a negative
  // count into a huge one.
  if (n_sides < 3) return fail(ZudError::value("n_sides should be an int > 2"));
  if (!circle)
    return fail(ZudError::value(
        "bounding_circle should contain 2D coordinates and a radius (e.g. (x, y, r) or ((x, y), r) )"));
  // One vertex per side; the count is the caller's. More sides than the
  // largest image has pixels cannot be shown, and their vertex list alone
  // would take gigabytes.
  if (static_cast<std::uint64_t>(n_sides) > MAX_PIXELS)
    return fail(ZudError::value(common::format(
        "n_sides {} exceeds MAX_PIXELS ({}): no image can show that many sides", n_sides,
        MAX_PIXELS)));
  std::vector<IntPoint> pts;
  // Reserving up front turns an allocation failure into a returned error, and the push_back calls
  // below never need to grow the vector.
  if (!common::try_reserve(pts, static_cast<std::size_t>(n_sides)))
    return fail(ZudError::memory(common::format(
        "n_sides {} is too many to draw: memory allocation of {} bytes for the vertices failed",
        n_sides, static_cast<std::uint64_t>(n_sides) * sizeof(IntPoint))));
  const double n = static_cast<double>(n_sides);
  // Half a step back from 270 puts a flat side at the bottom when rotation is 0. A triangle has
  // step 120 and start 210, so its angles are 210, 330 and 450, the last reduced to 90, which is
  // the top vertex.
  const double step = 360 / n, start = 270 - 0.5 * step + rotation;
  for (std::int64_t i = 0; i < n_sides; ++i) {
    double a = static_cast<double>(i) * step + start;
    if (a > 360) a -= 360;
    const double t = (360 - a) * RADIANS;
    // Rounding to hundredths before truncating absorbs floating-point noise: 49.9999999 becomes 50
    // instead of 49. For a triangle of radius 10 about (50, 50) the vertices are (41, 55), (58,
    // 55) and (50, 40).
    pts.push_back({trunc_i32(std::round((std::cos(t) * circle->r + circle->x) * 100) / 100),
                   trunc_i32(std::round((std::sin(t) * circle->r + circle->y) * 100) / 100)});
  }
  polygon(std::move(pts), inks->first, inks->second, width);
  return {};
}

Result<void> Draw::point(const DrawPointsInput& xy, const DrawColorInput& fill) {
  auto ink = color_with_input(fill);
  if (!ink) return fail(ink.error());
  auto pts = normalize_draw_point_input(xy);
  if (!pts) return fail(pts.error());
  // An empty list is still recorded as an operation. The points sit in a shared constant vector,
  // so copies of the operation can share one list.
  record(op::DrawPoint{alpha_blend_rgb(), *ink,
                       std::make_shared<const std::vector<IntPoint>>(std::move(*pts))});
  return {};
}

Result<OptInk> Draw::shape_ink(const DrawColorInput& fill, const DrawColorInput& outline) const {
  auto inks = shape_inks(fill, outline);
  if (!inks) return fail(inks.error());
  // Can be empty without being an error, when neither colour was given and the mode has no default
  // ink.
  return inks->second ? inks->second : inks->first;
}

Result<void> Draw::shape(const DrawPointsInput& xy, const DrawColorInput& fill,
                         const DrawColorInput& outline) {
  auto ink = shape_ink(fill, outline);
  if (!ink) return fail(ink.error());
  auto pts = normalize_draw_point_input(xy);
  if (!pts) return fail(pts.error());
  // The single ink goes in as the fill with no outline, even if it came from the outline argument.
  if (*ink) polygon(std::move(*pts), *ink, std::nullopt, 1);
  return {};
}

Result<void> Draw::shape(std::vector<IntPoint> points, const DrawColorInput& fill,
                         const DrawColorInput& outline) {
  auto ink = shape_ink(fill, outline);
  if (!ink) return fail(ink.error());
  // The points are taken as given, with no normalising step; polygon still drops a path of fewer
  // than two.
  if (*ink) polygon(std::move(points), *ink, std::nullopt, 1);
  return {};
}

}  // namespace quarne::draw
