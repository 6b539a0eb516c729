/*
 * Checks a rotate request and records it as one Rotate operation. rotate_request settles the
 * arguments in turn: angle, filter, mode, fill, then centre and translation. Each failure returns
 * at once, so this order decides which error is reported. The point inputs keep the caller's loose
 * argument until it is known whether they count at all. For an expanding rotation, the resulting
 * size is tried out before anything is recorded.
 */
#include "quarne/ops/rotate.h"

#include <cmath>

#include "common/format.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/size_rules.h"

namespace quarne::rotate {

namespace {

bool expand_flag(const ExpandInput& e) {
  if (const auto* b = std::get_if<bool>(&e)) return *b;
  // Any integer other than 0 asks for expansion, negative ones included.
  return std::get<std::int64_t>(e) != 0;
}

std::optional<FloatPair> recorded_point(const RotatePointInput& p) {
  // Values after the second are ignored.
  if (p.kind != RotatePointInput::Kind::Sequence || p.values.size() < 2) return std::nullopt;
  return FloatPair{p.values[0], p.values[1]};
}

// The expanded size needs the rotated corners apart: a centre or translation
// so far out (or not finite) that their coordinates swallow the image's
// extent leaves none, and the error names the argument instead of the empty
// size it would give.
Result<void> check_expanded_size(const Image& image, double angle,
                                 const std::optional<FloatPair>& center,
                                 const std::optional<FloatPair>& translate) {
  if (!center && !translate) return {};
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  // An image that is empty already has no extent to lose, so the arguments are not blamed.
  if (size->first == 0 || size->second == 0) return {};
  const auto pair = [](const std::optional<FloatPair>& p) {
    return p ? std::optional{std::pair{p->x, p->y}} : std::nullopt;
  };
  const auto lost = [&](const std::optional<FloatPair>& c, const std::optional<FloatPair>& t) {
    const auto out = size_rules::rotated(*size, {angle, true, pair(c), pair(t)});
    return !out || out->first == 0 || out->second == 0;
  };
  if (!lost(center, translate)) return {};
  // The size is tried again with the centre alone; if that already fails, the centre is named,
  // otherwise the translation. With no translation given, this repeats the failed call and blames
  // the centre, so the empty translate is not dereferenced below.
  const bool blame_center = center && lost(center, std::nullopt);
  const char* name = blame_center ? "center" : "translate";
  const FloatPair& p = blame_center ? *center : *translate;
  return fail(ZudError::value(common::format(
      std::isfinite(p.x) && std::isfinite(p.y)
          ? "{} is too far from the image to compute the expanded size"
          : "{} must be finite to compute the expanded size",
      name)));
}

}  // namespace

Result<void> RotatePointInput::validate() const {
  switch (kind) {
    case Kind::Absent: return {};
    case Kind::Sequence:
      if (values.size() < 2) return fail(ZudError::index("tuple index out of range"));
      return {};
    case Kind::Other:
      return fail(ZudError::type(common::format("'{}' object is not subscriptable", type_name)));
  }
  return {};
}

// Follows Python truth: an empty sequence counts as not given, while (0, 0) counts as given.
bool RotatePointInput::is_truthy() const {
  switch (kind) {
    case Kind::Absent: return false;
    case Kind::Sequence: return !values.empty();
    case Kind::Other: return truthy;
  }
  return false;
}

Result<bool> normalize_python_rotate_at_angle(const RotateResampleInput& resample,
                                              const ExpandInput& expand, double angle) {
  const bool e = expand_flag(expand);
  // A whole number of turns, such as 720, accepts any filter argument. A NaN remainder is not
  // equal to 0, so the filter is checked then.
  if (std::fmod(angle, 360.0) == 0.0) return e;
  if (std::holds_alternative<ResampleAbsent>(resample))
    return fail(ZudError::value(transform::unknown_resample_message("None")));
  if (const auto* code = std::get_if<std::int64_t>(&resample)) {
    if (auto refused = transform::refused_resample_message(*code)) return fail(ZudError::value(*refused));
    return e;
  }
  const auto& text = std::get<std::string>(resample);
  // Only these capital spellings pass; lower case is refused.
  if (text == "NEAREST" || text == "BILINEAR" || text == "BICUBIC") return e;
  return fail(ZudError::value(transform::unknown_resample_message(text)));
}

bool expand_needs_finite_angle(const ExpandInput& expand, double angle) {
  return expand_flag(expand) && !std::isfinite(angle);
}

Result<Image> rotate_request(const Image& image, double angle,
                             const RotateResampleInput& resample, const ExpandInput& expand,
                             const RotatePointInput& center, const RotatePointInput& translate,
                             const transform::TransformFillInput& fill) {
  // This comes first, so the error wins over a bad filter, fill or point.
  if (expand_needs_finite_angle(expand, angle))
    return fail(ZudError::value("cannot convert float NaN to integer"));
  // The remainder keeps the sign of the angle, so -450 gives -90; an infinite angle gives NaN.
  const double r1 = std::fmod(angle, 360.0);
  bool nearest = false;
  ResampleFilter filter = ResampleFilter::Nearest;
  // This step only translates the filter. An unrecognised code or name leaves the defaults in
  // place, and judging it is left to normalize_python_rotate_at_angle below.
  if (std::holds_alternative<ResampleAbsent>(resample)) {
    nearest = true;
  } else if (const auto* code = std::get_if<std::int64_t>(&resample)) {
    nearest = *code == 0;
    if (*code == 2) filter = ResampleFilter::Bilinear;
    if (*code == 3) filter = ResampleFilter::Bicubic;
  } else {
    const auto& text = std::get<std::string>(resample);
    nearest = text == "NEAREST";
    if (text == "BILINEAR") filter = ResampleFilter::Bilinear;
    if (text == "BICUBIC") filter = ResampleFilter::Bicubic;
  }
  // The check only asks whether the angle is a whole turn, so 1.0 stands for every other angle,
  // NaN included.
  const double checked_angle = std::fmod(r1, 360.0) == 0.0 ? r1 : 1.0;
  auto e = normalize_python_rotate_at_angle(resample, expand, checked_angle);
  if (!e) return fail(std::move(e.error()));
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  // Bilevel and palette samples cannot be blended, so these modes take nearest even when another
  // valid filter was asked for.
  if (nearest || mode_in(*mode, {Mode::One, Mode::P})) {
    nearest = true;
    filter = ResampleFilter::Nearest;
  }
  std::optional<PackedColor> packed;
  if (!std::holds_alternative<transform::FillAbsent>(fill)) {
    auto resolved = transform::public_transform_fill(image, fill);
    if (!resolved) return fail(std::move(resolved.error()));
    packed = resolved->word;
    if (mode_in(*mode, {Mode::LA, Mode::La, Mode::PA})) {
      // The two-band colour is spread over four bytes, the first band in the lower three and the
      // second in the top one: 0x8040 becomes 0x80404040.
      const std::uint32_t b0 = *packed & 0xFF, b1 = (*packed >> 8) & 0xFF;
      packed = b0 | (b0 << 8) | (b0 << 16) | (b1 << 24);
    }
  }
  // One truthy point is enough to have both checked: an empty centre beside the translation (5, 5)
  // fails with the index error, while two empty ones are ignored.
  if (center.is_truthy() || translate.is_truthy()) {
    if (auto v = center.validate(); !v) return fail(std::move(v.error()));
    if (auto v = translate.validate(); !v) return fail(std::move(v.error()));
  }
  const bool given = center.is_truthy() || translate.is_truthy();
  double a = std::fmod(r1, 360.0);
  // Negative remainders are shifted by one turn, so -90 is recorded as 270.
  if (a < 0) a += 360.0;
  const auto c = given ? recorded_point(center) : std::nullopt;
  const auto t = given ? recorded_point(translate) : std::nullopt;
  // Without expansion the size does not depend on the points, so distant ones are let through.
  if (*e) {
    if (auto v = check_expanded_size(image, a, c, t); !v) return fail(std::move(v.error()));
  }
  return image.push_op(op::Rotate{.angle = a,
                                  .filter = filter,
                                  .expand = *e,
                                  .fill = packed,
                                  .center = c,
                                  .translate = t,
                                  .nearest = nearest});
}

}  // namespace quarne::rotate
