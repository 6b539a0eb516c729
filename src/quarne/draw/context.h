// The drawing context: resolves colours into inks, normalises coordinate
// arguments and records every shape as a Draw operation on the target's lazy
// pipeline. Bitmap stamping composites at once instead.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/draw/canvas.h"
#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/mode.h"
#include "quarne/ops/params.h"

namespace quarne::font {
class ScalableFont;
struct ImageFontTextOptions;
struct TextMask;
}  // namespace quarne::font

namespace quarne::draw {

struct Coverage;

// A colour argument as the binding hands it over.
struct DrawColorInput {
  enum class Kind : std::uint8_t { None, Text, Int, Float, Sequence, Invalid };
  Kind kind = Kind::None;
  std::string text;
  std::int64_t integer = 0;
  double real = 0;
  std::vector<std::int64_t> items;

  static DrawColorInput none() { return {}; }
  static DrawColorInput of_text(std::string s) {
    DrawColorInput c;
    c.kind = Kind::Text;
    c.text = std::move(s);
    return c;
  }
  static DrawColorInput of_int(std::int64_t v) {
    DrawColorInput c;
    c.kind = Kind::Int;
    c.integer = v;
    return c;
  }
  static DrawColorInput of_float(double v) {
    DrawColorInput c;
    c.kind = Kind::Float;
    c.real = v;
    return c;
  }
  static DrawColorInput of_sequence(std::vector<std::int64_t> v) {
    DrawColorInput c;
    c.kind = Kind::Sequence;
    c.items = std::move(v);
    return c;
  }
  static DrawColorInput invalid() {
    DrawColorInput c;
    c.kind = Kind::Invalid;
    return c;
  }
};

// A coordinate argument as the binding hands it over.
struct DrawPointsInput {
  enum class Kind : std::uint8_t { Flat, Pairs, BadItems, NotSequence };
  Kind kind = Kind::Flat;
  std::vector<std::int32_t> flat;
  std::vector<std::vector<std::int32_t>> pairs;

  static DrawPointsInput of_flat(std::vector<std::int32_t> v) {
    DrawPointsInput p;
    p.flat = std::move(v);
    return p;
  }
  static DrawPointsInput of_pairs(std::vector<std::vector<std::int32_t>> v) {
    DrawPointsInput p;
    p.kind = Kind::Pairs;
    p.pairs = std::move(v);
    return p;
  }
  static DrawPointsInput of_kind(Kind k) {
    DrawPointsInput p;
    p.kind = k;
    return p;
  }
};

struct DrawBox {
  std::int32_t x0, y0, x1, y1;
  bool operator==(const DrawBox&) const = default;
};

Result<DrawBox> normalize_draw_box(const DrawPointsInput& xy);
Result<std::vector<IntPoint>> normalize_draw_points(const DrawPointsInput& xy, bool allow_short);
Result<std::vector<IntPoint>> normalize_draw_point_input(const DrawPointsInput& xy);

struct BoundingCircle {
  double x, y, r;
};

class Draw {
 public:
  // A context over a copy of the image; a given mode must be the image's own,
  // or "RGBA" over an "RGB" image.
  static Result<Draw> create(const Image& image, std::optional<std::string> mode = std::nullopt);

  std::optional<Mode> image_mode() const { return image_mode_; }
  std::optional<Mode> mode() const { return mode_; }
  // The target with every recorded operation (not converted back).
  const Image& target() const { return image_; }
  // The drawn image as the caller reads it back: an "RGB" target stays "RGB".
  Result<Image> image() const;

  // The mode drawing works in: the given one, else the image's.
  Mode effective_mode() const;
  bool alpha_blend_rgb() const;
  OptInk default_shape_ink() const;
  Result<Ink> color_with_input(const DrawColorInput& color) const;

  Result<void> line(const DrawPointsInput& xy, const DrawColorInput& fill, std::uint32_t width,
                    std::optional<std::string_view> joint = std::nullopt);
  Result<void> rectangle(const DrawPointsInput& xy, const DrawColorInput& fill,
                         const DrawColorInput& outline, std::uint32_t width);
  Result<void> rounded_rectangle(const DrawPointsInput& xy, double radius,
                                 const DrawColorInput& fill, const DrawColorInput& outline,
                                 std::uint32_t width);
  Result<void> ellipse_xy(const DrawPointsInput& xy, const DrawColorInput& fill,
                          const DrawColorInput& outline, std::uint32_t width);
  // The centre as the caller's values, or the error its form gives; that
  // error is raised after the colours have been judged.
  Result<void> circle(const Result<std::vector<double>>& xy, double radius,
                      const DrawColorInput& fill, const DrawColorInput& outline,
                      std::uint32_t width);
  Result<void> arc(const DrawPointsInput& xy, double start, double end, const DrawColorInput& fill,
                   std::uint32_t width);
  Result<void> chord(const DrawPointsInput& xy, double start, double end,
                     const DrawColorInput& fill, const DrawColorInput& outline,
                     std::uint32_t width);
  Result<void> pieslice_xy(const DrawPointsInput& xy, double start, double end,
                           const DrawColorInput& fill, const DrawColorInput& outline,
                           std::uint32_t width);
  Result<void> polygon_xy(const DrawPointsInput& xy, const DrawColorInput& fill,
                          const DrawColorInput& outline, std::uint32_t width);
  // bounding_circle is none when the caller's value has neither accepted form.
  Result<void> regular_polygon(std::optional<BoundingCircle> bounding_circle,
                               std::int64_t n_sides, double rotation, const DrawColorInput& fill,
                               const DrawColorInput& outline, std::uint32_t width);
  Result<void> point(const DrawPointsInput& xy, const DrawColorInput& fill);
  Result<void> shape(const DrawPointsInput& xy, const DrawColorInput& fill,
                     const DrawColorInput& outline);
  // A path that is already points (an outline, closed by its owner).
  Result<void> shape(std::vector<IntPoint> points, const DrawColorInput& fill,
                     const DrawColorInput& outline);

  // The recording operations behind the fronts.
  void polygon(std::vector<IntPoint> points, OptInk fill, OptInk outline, std::uint32_t width);
  void polyline(std::span<const IntPoint> points, Ink ink, std::uint32_t width);
  Result<void> ellipse(DrawBox box, OptInk fill, OptInk outline, std::uint32_t width);
  void pieslice(DrawBox box, double start, double end, OptInk fill, OptInk outline,
                std::uint32_t width);

  // Stamps the ink (none: all bytes 255) through a "1", "L", "RGBA" or
  // "RGBa" mask at (x, y), at once.
  Result<void> bitmap(std::int32_t x, std::int32_t y, const Image& mask, OptInk ink);
  // The stamping ink of a fill argument: None gives none; sequences meet the
  // mode's element-count checks before the usual resolution.
  Result<OptInk> bitmap_ink(const DrawColorInput& fill) const;

  // Text (text.cpp): composited at once like stamping.
  // Embedded colour needs an "RGB" or "RGBA" context.
  Result<void> validate_text_options(bool embedded_color) const;
  // The text ink of a fill argument; None picks the mode's text default.
  Result<Ink> text_color_with_input(const DrawColorInput& color) const;
  // Draws one line with its origin at the whole-number part of (x, y);
  // returns the mask's width and height.
  Result<std::pair<std::uint32_t, std::uint32_t>> text_with_options_inner(double x, double y, std::string_view text,
                                                                          font::ScalableFont& font, Ink ink,
                                                                          const font::ImageFontTextOptions& options);
  // Draws the lines of text one below the other, spacing pixels apart.
  Result<void> multiline_text_with_options(std::string_view text, font::ScalableFont& font, Ink ink, double x,
                                           double y, double spacing, const font::ImageFontTextOptions& options);
  // Blends a colour mask into the target made 8-bit RGBA; with `colour`
  // the mask's own colours are drawn, else the ink's.
  Result<void> text_compose_rgba(std::int32_t x, std::int32_t y, const font::TextMask& mask, Ink ink,
                                 bool rgba_on_rgb, bool colour);

 private:
  Draw(std::optional<Mode> image_mode, std::optional<Mode> mode, Image image)
      : image_mode_(image_mode), mode_(mode), image_(std::move(image)) {}
  void record(PipelineOp op) { image_ = image_.push_op(std::move(op)); }
  // Fill and outline of a filled shape, with the default outline rule.
  Result<std::pair<OptInk, OptInk>> shape_inks(const DrawColorInput& fill,
                                               const DrawColorInput& outline) const;
  // The inks of a shape drawn in a box (judged first), and the box.
  struct BoxedShape {
    OptInk fill, outline;
    DrawBox box;
  };
  Result<BoxedShape> boxed_shape(const DrawPointsInput& xy, const DrawColorInput& fill,
                                 const DrawColorInput& outline) const;
  // The one ink of a filled path: the outline colour, else the fill colour,
  // else the default; both given colours are judged.
  Result<OptInk> shape_ink(const DrawColorInput& fill, const DrawColorInput& outline) const;
  void curve_joints(std::span<const IntPoint> points, Ink ink, std::uint32_t width);

  // Stamping and text write the target's pixels where they lie (bitmap.cpp).
  // The storage the target's pixels are computed in.
  Result<raster::DynamicVariant> storage() const;
  // The target's pixels in storage `want`, writable and held by this context
  // alone; the target is left a plain image of that storage in `mode` (no
  // file format, info record or EXIF; its palette only with keep_palette).
  // Pixels of that storage are written where they are, copied first only
  // when another image shares them; other pixels are converted once.
  Result<raster::DynamicImage*> own_pixels(raster::DynamicVariant want, std::optional<Mode> mode,
                                           bool keep_palette = false);
  // The first sample of own_pixels for an 8-bit storage.
  Result<std::uint8_t*> own_bytes(raster::DynamicVariant want, std::optional<Mode> mode);
  // The target's 8-bit RGB pixels on the same terms, left plain without an
  // explicit mode; null when the target is not stored as 8-bit RGB.
  Result<std::uint8_t*> own_rgb8();
  // The one-byte plane of a "1", "L" or "P" target on the same terms; a "P"
  // target retaining a palette, empty or not, stays paletted with its
  // palette, palette transparency, info record, EXIF and file format.
  Result<std::uint8_t*> own_grey_plane(Mode mode);
  // Blends the ink through the coverage into every stored channel of the
  // target in its own storage, keeping its mode and palette; grey-alpha
  // layouts take the ink's alpha for their second channel.
  Result<void> blend_in_own_storage(const Coverage& cov, std::int32_t x, std::int32_t y, Ink ink);
  // The explicit mode an 8-bit RGBA result keeps: only "CMYK", "F" and "I".
  std::optional<Mode> rgba_mode() const;

  std::optional<Mode> image_mode_;
  std::optional<Mode> mode_;
  Image image_;
};

}  // namespace quarne::draw
