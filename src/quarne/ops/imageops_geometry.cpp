/*
 * Geometry operations work out the resulting size up front, so that impossible sizes fail at the
 * call, and then record the operation with the requested box, factor or border. The size helpers
 * use doubles and round halves to even. Fill colours given as an integer, text or list are reduced
 * to one packed 32-bit value laid out for the image's mode. As errors surface in the order of the
 * checks, moving a check changes which message a caller gets when several arguments are wrong.
 */
#include "quarne/ops/imageops_geometry.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/format.h"
#include "quarne/color/color_string.h"
#include "quarne/color/color_value.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/size_rules.h"

namespace quarne::ops::imageops {

namespace {

ZudError zero_division(const char* text = "division by zero") {
  return ZudError::make(ZudError::Kind::ZeroDivisionError, text);
}
ZudError no_size() { return ZudError::value("height and width must be > 0"); }
ZudError type_error(const char* text) { return ZudError::type(text); }

// Absent gives bicubic, an integer goes to the parser, a text is refused.
Result<ResampleFilter> integer_filter(const ResampleInput& input) {
  if (std::holds_alternative<std::monostate>(input)) return ResampleFilter::Bicubic;
  // Filter names are refused here even if the parser knows them. scale does not use this helper
  // and passes its input straight to the parser.
  if (const auto* text = std::get_if<std::string>(&input)) return fail(unknown_resample_filter(*text));
  return parse_resample_input(input);
}

// A computed size other than the image's own must have both sides above 0.
Result<void> size_rule(const Dims& image, const Dims& computed) {
  // An unchanged size passes even with a zero side, so an empty image may stay as it is.
  if (computed != image && (computed.first == 0 || computed.second == 0)) return fail(no_size());
  return {};
}

using Rule = Dims (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);

// The pair d holds the image's size first and the computed size second. Size errors come before
// filter errors, and the zero-side rule comes last. The operation receives the box W × H, not the
// computed size.
Result<Image> contain_or_cover(const Image& image, std::uint32_t W, std::uint32_t H,
                               const ResampleInput& filter, bool cover_box) {
  auto d = cover_box ? cover_dimensions(image, W, H) : contain_dimensions(image, W, H);
  if (!d) return fail(std::move(d.error()));
  auto f = integer_filter(filter);
  if (!f) return fail(std::move(f.error()));
  if (auto ok = size_rule(d->first, d->second); !ok) return fail(std::move(ok.error()));
  if (cover_box) return image.push_op(op::Cover{*f, W, H});
  return image.push_op(op::Contain{*f, W, H});
}

// Clamping happens in 64 bits before narrowing, so 300 gives 255 and -5 gives 0 where a plain cast
// would wrap.
std::uint8_t clamp8(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }

// The first byte lands in the lowest bits: pack(1, 2, 3, 255) is 0xFF030201. Each byte is widened
// before the shift so that no bits are lost.
PackedColor pack(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return PackedColor{b0} | PackedColor{b1} << 8 | PackedColor{b2} << 16 | PackedColor{b3} << 24;
}

// An integer spread over the four bytes as the mode stores it.
PackedColor scalar(std::int64_t n, Mode mode) {
  // The value is stored as the bits of a float, so 1 becomes 0x3F800000.
  if (mode == Mode::F) return std::bit_cast<PackedColor>(static_cast<float>(n));
  // The low 32 bits are kept, so -1 becomes 0xFFFFFFFF.
  if (mode == Mode::I) return static_cast<PackedColor>(static_cast<std::uint64_t>(n));
  // A 16-bit sample keeps the low 16 bits, as a new image of the mode does.
  if (mode_i16(mode)) return static_cast<PackedColor>(static_cast<std::uint64_t>(n) & 0xFFFF);
  // The remaining modes hold bytes. Grey modes repeat the value over the first three; the others
  // set the first byte alone, so 200 on "RGB" is red 200 and not grey. The last byte is 0 or 255
  // depending on the mode.
  const std::uint8_t g = clamp8(n);
  if (mode == Mode::One || mode == Mode::L) return pack(g, g, g, 255);
  if (mode == Mode::LA) return pack(g, g, g, 0);
  if (mode_in(mode, {Mode::PA, Mode::RGBA, Mode::RGBa, Mode::RGBX, Mode::CMYK})) return pack(g, 0, 0, 0);
  return pack(g, 0, 0, 255);
}

Result<PackedColor> from_text(const std::string& text, Mode mode) {
  auto c = color::parse_color_str(text);
  if (!c) return fail(std::move(c.error()));
  const auto [r, g, b, a] = *c;
  // The text has to parse even for "P", although the result does not depend on the colour.
  if (mode == Mode::P) return pack(0, 0, 0, 255);
  // The weights add up to 65536 and 32768 is half of that, so the shift divides and rounds to
  // nearest. White stays 255 and pure red gives 76. Alpha is not used.
  if (mode_in(mode, {Mode::One, Mode::F, Mode::I, Mode::L}))
    return scalar((r * 19595 + g * 38470 + b * 7471 + 32768) >> 16, mode);
  auto v = color::getcolor(r, g, b, a, mode_text(mode));
  if (!v) return fail(std::move(v.error()));
  const auto& x = v->v;
  // The number of components getcolor returns picks the layout: one goes through scalar, two are
  // grey and alpha with the grey repeated, and three get 255 as the last byte.
  switch (v->size()) {
    case 1: return scalar(x[0], mode);
    case 2: return pack(clamp8(x[0]), clamp8(x[0]), clamp8(x[0]), clamp8(x[1]));
    case 3: return pack(clamp8(x[0]), clamp8(x[1]), clamp8(x[2]), 255);
    default: return pack(clamp8(x[0]), clamp8(x[1]), clamp8(x[2]), clamp8(x[3]));
  }
}

Result<PackedColor> from_list(const std::vector<std::int64_t>& v, Mode mode) {
  const std::size_t n = v.size();
  // "F" is left out because it is refused with a different message.
  const bool single = mode == Mode::One || mode == Mode::I || mode == Mode::L || mode_i16(mode);
  // A single-element list behaves like a plain integer in every mode.
  if (n == 1) return scalar(v[0], mode);
  if (n == 2 && (mode == Mode::LA || mode == Mode::PA))
    return pack(clamp8(v[0]), clamp8(v[0]), clamp8(v[0]), clamp8(v[1]));
  if (n == 3 || n == 4) {
    if (single) return fail(type_error("color must be int or single-element tuple"));
    if (mode == Mode::F) return fail(type_error("must be real number, not tuple"));
    if (mode == Mode::P) {
      // Four values are accepted for "P" just when the alpha is 255; three values count as opaque.
      if (n == 4 && v[3] != 255) return fail(ZudError::value("cannot add non-opaque RGBA color to RGB palette"));
      return pack(0, 0, 0, 255);
    }
    // The fourth value here is a colour component, so it is packed before the alpha rule below
    // could replace it with 255.
    if (n == 4 && mode == Mode::CMYK) return pack(clamp8(v[0]), clamp8(v[1]), clamp8(v[2]), clamp8(v[3]));
    if (mode == Mode::LA) return fail(type_error("color must be int, or tuple of one or two elements"));
    // The fourth value survives in these three modes. The list 10, 20, 30, 40 ends in 40 for
    // "RGBA" and in 255 for "RGB", where it is dropped.
    const bool alpha = n == 4 && (mode == Mode::RGBA || mode == Mode::RGBa || mode == Mode::RGBX);
    return pack(clamp8(v[0]), clamp8(v[1]), clamp8(v[2]), alpha ? clamp8(v[3]) : 255);
  }
  // Reached by empty lists, lists of more than four values, and pairs in modes other than "LA" and
  // "PA". The mode alone picks the message.
  if (single) return fail(type_error("color must be int or single-element tuple"));
  if (mode == Mode::F) return fail(type_error("must be real number, not tuple"));
  if (mode == Mode::LA) return fail(type_error("color must be int, or tuple of one or two elements"));
  return fail(type_error("color must be int, or tuple of one, three or four elements"));
}

}  // namespace

// Rounds a computed side to a whole number, halves to even: 2.5 gives 2 and 3.5 gives 4. NaN is
// caught first because clamp would let it through, and the clamp keeps the cast defined for values
// outside 32 bits.
std::uint32_t rhe(double v) {
  if (std::isnan(v)) return 0;
  const double r = size_rules::round_half_even(v);
  return static_cast<std::uint32_t>(std::clamp(r, 0.0, 4294967295.0));
}

Result<std::pair<Dims, Dims>> contain_dimensions(const Image& image, std::uint32_t W, std::uint32_t H) {
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  const auto [w, h] = *size;
  // Both heights are divisors of the aspect ratios. A zero width needs no check here, because
  // pad_containment_dimensions does not divide by it.
  if (H == 0 || h == 0) return fail(zero_division());
  return std::pair{*size, pad_containment_dimensions(w, h, W, H)};
}

Result<std::pair<Dims, Dims>> cover_dimensions(const Image& image, std::uint32_t W, std::uint32_t H) {
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  const auto [w, h] = *size;
  if (H == 0 || h == 0) return fail(zero_division());
  const double r = double(w) / h, R = double(W) / H;
  // Ratios this close count as equal and give the box exactly, so that rounding cannot move a side
  // by one.
  if (std::abs(r - R) < 1e-10) return std::pair{*size, Dims{W, H}};
  // The box is relatively wider than the image, so the width is matched and the height overflows.
  // This is the opposite choice from containing: a 200 × 100 image covers a 100 × 100 box at 200 ×
  // 100.
  if (R > r) {
    // A zero-width image has ratio 0 and reaches this branch for any box with a width, where it
    // would divide by w.
    if (w == 0) return fail(zero_division());
    return std::pair{*size, Dims{W, rhe(double(h) / w * W)}};
  }
  return std::pair{*size, Dims{rhe(double(w) / h * H), H}};
}

// Largest size with the image's ratio inside the box, so one side always equals the box's: 200 ×
// 100 into 100 × 100 gives 100 × 50. Both heights must be nonzero. Dividing by w is fine, since r
// > R implies w > 0.
Dims pad_containment_dimensions(std::uint32_t w, std::uint32_t h, std::uint32_t W, std::uint32_t H) {
  const double r = double(w) / h, R = double(W) / H;
  if (std::abs(r - R) < 1e-10) return {W, H};
  if (r > R) return {W, rhe(double(h) / w * W)};
  return {rhe(double(w) / h * H), H};
}

Result<void> validate_fit_geometry(const Image& image, std::uint32_t H, double bleed) {
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  const double h = size->second;
  // Bleed is taken from both ends, so at 0.5 nothing of the height is left to divide by: for h =
  // 100, 2 * 50 equals 100.
  if (size->second == 0 || 2 * (bleed * h) == h) return fail(zero_division("float division by zero"));
  if (H == 0) return fail(zero_division());
  return {};
}

Result<void> validate_fit_resize_dimensions(const Image& image, std::uint32_t W, std::uint32_t H,
                                            double bleed) {
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  const auto [w, h] = *size;
  // A zero target width is accepted just when nothing changes: zero source width, same height and
  // no bleed. With a nonzero target width, a zero-width image passes unless the height shrinks.
  const bool ok = W == 0 ? (H == h && w == 0 && bleed == 0.0) : !(w == 0 && H < h);
  if (!ok) return fail(no_size());
  return {};
}

// Unlike rhe, this reports values it cannot represent and does not clamp them, apart from
// negatives, which become 0. A side of 101 at 0.5 is 50.5 and rounds to 50. NaN also arises from a
// zero side times infinity, so it is tested on the product.
Result<std::uint32_t> scale_side(std::uint32_t side, double factor) {
  const double v = side * factor;
  if (std::isnan(v)) return fail(ZudError::value("cannot convert float NaN to integer"));
  if (std::isinf(v)) return fail(ZudError::overflow("cannot convert float infinity to integer"));
  const double r = size_rules::round_half_even(v);
  if (r > 4294967295.0) return fail(ZudError::overflow("signed integer is greater than maximum"));
  return static_cast<std::uint32_t>(std::max(r, 0.0));
}

// An empty optional means that no colour was given, which is not an error: pad records it as it
// is, while expand turns it into 0.
Result<std::optional<PackedColor>> resolve_imageops_color(const ImageOpsColor& color, Mode mode) {
  if (std::holds_alternative<ColorAbsent>(color)) return std::optional<PackedColor>();
  if (std::holds_alternative<ColorUnsupported>(color)) return fail(type_error("color must be int or tuple"));
  Result<PackedColor> r = [&]() -> Result<PackedColor> {
    if (const auto* n = std::get_if<std::int64_t>(&color)) return scalar(*n, mode);
    if (const auto* t = std::get_if<std::string>(&color)) return from_text(*t, mode);
    return from_list(std::get<std::vector<std::int64_t>>(color), mode);
  }();
  if (!r) return fail(std::move(r.error()));
  return std::optional<PackedColor>(*r);
}

Result<std::pair<double, double>> resolve_pad_centering(const Centering& c, bool width_padded,
                                                        bool height_padded) {
  if (std::holds_alternative<CenteringAbsent>(c)) return std::pair{0.5, 0.5};
  if (std::holds_alternative<double>(c)) return fail(type_error("'float' object is not subscriptable"));
  if (std::holds_alternative<CenteringNeither>(c)) return fail(type_error("'NoneType' object is not subscriptable"));
  const auto& v = std::get<std::vector<double>>(c);
  std::pair<double, double> out{0.5, 0.5};
  // An element is read just for an axis that has padding. A one-element list is therefore enough
  // when the width alone is padded, and fails when the height is.
  if (width_padded) {
    if (v.empty()) return fail(ZudError::index("tuple index out of range"));
    out.first = v[0];
  }
  if (height_padded) {
    if (v.size() < 2) return fail(ZudError::index("tuple index out of range"));
    out.second = v[1];
  }
  return out;
}

Image flip(const Image& image) { return image.push_op(op::Flip{}); }
Image mirror(const Image& image) { return image.push_op(op::Mirror{}); }

Result<Image> contain(const Image& image, std::uint32_t W, std::uint32_t H, const ResampleInput& filter) {
  return contain_or_cover(image, W, H, filter, false);
}

Result<Image> cover(const Image& image, std::uint32_t W, std::uint32_t H, const ResampleInput& filter) {
  return contain_or_cover(image, W, H, filter, true);
}

Result<Image> fit(const Image& image, std::uint32_t W, std::uint32_t H, const ResampleInput& filter,
                  double bleed, const Centering& centering) {
  // The centering must be a list of exactly two numbers and is checked before the image is asked
  // for anything. An absent centering is refused as well, whereas pad falls back to the middle.
  if (std::holds_alternative<double>(centering))
    return fail(type_error("cannot unpack non-iterable float object"));
  const auto* list = std::get_if<std::vector<double>>(&centering);
  if (!list) return fail(type_error("cannot unpack non-iterable NoneType object"));
  if (list->size() > 2) return fail(ZudError::value("too many values to unpack (expected 2)"));
  if (list->size() < 2)
    return fail(ZudError::value(
        common::format("not enough values to unpack (expected 2, got {})", list->size())));
  // A value outside 0..1, or one that is not finite, is replaced by the middle and not clamped:
  // 1.2 becomes 0.5.
  auto unit = [](double v) { return std::isfinite(v) && v >= 0 && v <= 1 ? v : 0.5; };
  const double x = unit((*list)[0]), y = unit((*list)[1]);
  // Bleed outside 0 up to but not including 0.5 counts as none. NaN fails both comparisons and
  // becomes 0 too.
  const double b = bleed >= 0 && bleed < 0.5 ? bleed : 0.0;
  if (auto ok = validate_fit_geometry(image, H, b); !ok) return fail(std::move(ok.error()));
  auto f = integer_filter(filter);
  if (!f) return fail(std::move(f.error()));
  if (auto ok = validate_fit_resize_dimensions(image, W, H, b); !ok) return fail(std::move(ok.error()));
  return image.push_op(op::Fit{*f, W, H, b, FloatPair{x, y}});
}

Result<Image> pad(const Image& image, std::uint32_t W, std::uint32_t H, const ResampleInput& filter,
                  const ImageOpsColor& color, const Centering& centering) {
  auto f = integer_filter(filter);
  if (!f) return fail(std::move(f.error()));
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  const auto [w, h] = *size;
  if (H == 0 || h == 0) return fail(zero_division());
  // A zero-width box is allowed just when the image already has that exact size.
  if (W == 0 && !(w == 0 && H == h)) return fail(no_size());
  const Dims c = pad_containment_dimensions(w, h, W, H);
  if (auto ok = size_rule(*size, c); !ok) return fail(std::move(ok.error()));
  // The contained size matches the box on at least one side, so at most one of these is true and
  // at most one centering value is read.
  const bool wide = c.first != W, tall = c.second != H;
  // The image fills the box, so colour and centering are not examined and cannot fail. When the
  // size is unchanged too, a copy is enough and no operation is recorded.
  if (!wide && !tall) {
    if (*size == Dims{W, H}) return image.copy();
    return image.push_op(op::Pad{*f, W, H, std::nullopt, FloatPair{0.5, 0.5}});
  }
  auto at = resolve_pad_centering(centering, wide, tall);
  if (!at) return fail(std::move(at.error()));
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  auto fill = resolve_imageops_color(color, *mode);
  if (!fill) return fail(std::move(fill.error()));
  return image.push_op(op::Pad{*f, W, H, *fill, FloatPair{at->first, at->second}});
}

Result<Image> scale(const Image& image, double factor, const ResampleInput& filter) {
  // NaN compares false with everything and would slip past the two tests below.
  if (std::isnan(factor)) return fail(ZudError::value("cannot convert float NaN to integer"));
  if (factor == 1.0) return image.copy();
  if (factor <= 0) return fail(ZudError::value("the factor must be greater than 0"));
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  auto nw = scale_side(size->first, factor);
  if (!nw) return fail(std::move(nw.error()));
  auto nh = scale_side(size->second, factor);
  if (!nh) return fail(std::move(nh.error()));
  auto f = parse_resample_input(filter);
  if (!f) return fail(std::move(f.error()));
  // Small factors can round a side to nothing: 3 at 0.1 gives 0 and is refused. An image of 0 × 0
  // is the exception and is copied.
  if (*nw == 0 || *nh == 0) {
    if (*size == Dims{0, 0}) return image.copy();
    return fail(no_size());
  }
  return image.push_op(op::Scale{*f, factor});
}

Result<Image> expand(const Image& image, std::uint32_t border, const ImageOpsColor& fill) {
  auto mode = image.mode();
  if (!mode) return fail(std::move(mode.error()));
  auto c = resolve_imageops_color(fill, *mode);
  if (!c) return fail(std::move(c.error()));
  // The recorded border is signed; a border beyond that range could never fit an image.
  const auto b = static_cast<std::int32_t>(std::min<std::uint32_t>(border, INT32_MAX));
  // Without a fill all four bytes are 0.
  return image.push_op(op::Expand{b, c->value_or(0)});
}

Result<Image> crop_border(const Image& image, std::uint32_t border) {
  auto size = image.size();
  if (!size) return fail(std::move(size.error()));
  // Halving drops the remainder: a side of 5 allows a border of 2, leaving 1, and a side of 4
  // allows 2, leaving 0. Half of any 32-bit side fits a signed integer, so the cast below keeps
  // the value.
  if (border > size->first / 2) return fail(ZudError::value("Coordinate 'right' is less than 'left'"));
  if (border > size->second / 2) return fail(ZudError::value("Coordinate 'lower' is less than 'upper'"));
  return image.push_op(op::CropBorder{static_cast<std::int32_t>(border)});
}

}  // namespace quarne::ops::imageops
