// One deferred image operation, as recorded on a lazy chain and handed to
// the back ends. A plain value: the variant names the operation and its
// record holds every parameter, with operand images and tables shared, so
// copying an operation is cheap.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/alloc.h"
#include "quarne/ops/params.h"

namespace quarne {

// Variant numbers; also the index into the key table.
enum class OpKind : std::uint8_t {
  Resize, ResizeBox, Crop, Rotate, Transpose, Thumbnail, Reduce, Convert, ConvertLab,
  RemapPalette, Filter3x3, Filter5x5, GaussianBlur, BoxBlur, BoxBlurSeparable, MedianFilter,
  MaxFilter, MinFilter, RankFilter, Autocontrast, Equalize, EqualizeMasked, Invert, Flip, Mirror,
  Posterize, Solarize, Grayscale, Colorize, Contain, Cover, Fit, Pad, Scale, Expand, CropBorder,
  Add, Subtract, Multiply, Screen, Darker, Lighter, Difference, Overlay, HardLight, SoftLight,
  AddModulo, SubtractModulo, LogicalAnd, LogicalOr, LogicalXor, Constant, Offset, Duplicate,
  InvertChops, Brightness, Contrast, ColorSaturation, Sharpness, EffectSpread, Paste,
  AlphaComposite, Merge, BlendModule, CompositeModule, Eval, EffectNoise, Color3DLut, Transform,
  PutPixel, PutData, PutAlpha, PutAlphaData, ExtractBand, DrawLine, DrawRectangle,
  DrawRoundedRect, DrawEllipse, DrawCircle, DrawPolygon, DrawArc, DrawChord, DrawPieslice,
  DrawPoint,
};
inline constexpr std::size_t OP_KIND_COUNT = 84;

// Where the draws of one random operation begin in the process-wide effect
// generator. The record's first run notes it there and draws; every later run
// of the record, or of a copy (copies share it), draws the same values again
// from that state and leaves the generator alone. So one node is drawn once,
// however many times and by whichever road it is evaluated. `state` and
// `kept` are read and written only under the generator's lock.
struct DrawStart {
  // Records made earlier draw first when one evaluation runs several (see
  // fill_pipeline_cells in image/materialize.cpp): in the order a caller
  // loading each random image as it made it would have drawn them.
  static inline std::atomic<std::uint64_t> made_so_far{0};
  std::optional<std::uint32_t> state;
  std::uint64_t made = made_so_far.fetch_add(1, std::memory_order_relaxed);
  // A noise image's values, worked out when an evaluation fixed its draws
  // ahead of its run (effect_rng_lay_out); the run takes them instead of
  // drawing again.
  common::Samples<std::uint8_t> kept;
};
using SharedDrawStart = std::shared_ptr<DrawStart>;

// Operation records, one per variant, in variant order.
namespace op {

#define QUARNE_OP_KIND(name) static constexpr OpKind KIND = OpKind::name

// 0: resize to the output size.
struct Resize {
  QUARNE_OP_KIND(Resize);
  ResampleFilter filter = ResampleFilter::Nearest;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// 1: resize a box of the source to the output size.
struct ResizeBox {
  QUARNE_OP_KIND(ResizeBox);
  ResampleFilter filter = ResampleFilter::Nearest;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FloatBox box{};  // in source pixels
};
struct Crop {
  QUARNE_OP_KIND(Crop);
  IntBox box{};
};
struct Rotate {
  QUARNE_OP_KIND(Rotate);
  double angle = 0;  // degrees, as stored; no unit conversion
  ResampleFilter filter = ResampleFilter::Nearest;
  bool expand = false;
  std::optional<PackedColor> fill{};
  std::optional<FloatPair> center{};
  std::optional<FloatPair> translate{};
  bool nearest = false;  // sample with NEAREST whatever the filter
};
struct Transpose {
  QUARNE_OP_KIND(Transpose);
  TransposeMethod method = TransposeMethod::FlipLeftRight;
};
struct Thumbnail {
  QUARNE_OP_KIND(Thumbnail);
  ResampleFilter filter = ResampleFilter::Nearest;
  std::uint32_t width = 0;  // bounding size
  std::uint32_t height = 0;
};
struct Reduce {
  QUARNE_OP_KIND(Reduce);
  std::uint32_t factor_x = 0;
  std::uint32_t factor_y = 0;
};
struct Convert {
  QUARNE_OP_KIND(Convert);
  Mode target = Mode::L;
  std::optional<Dither> dither{};  // absent where dithering does not apply
  SharedDoubles matrix{};          // left null by the conversion front
};
struct ConvertLab {
  QUARNE_OP_KIND(ConvertLab);
  SharedBytes profile{};  // the built-in Lab profile
};
struct RemapPalette {
  QUARNE_OP_KIND(RemapPalette);
  SharedBytes dest_map{};  // entry i: the old index that becomes index i (first 256 count)
};
struct Filter3x3 {
  QUARNE_OP_KIND(Filter3x3);
  std::array<float, 9> kernel{};  // row order
  float scale = 0;
  float offset = 0;
};
struct Filter5x5 {
  QUARNE_OP_KIND(Filter5x5);
  std::array<float, 25> kernel{};  // row order
  float scale = 0;
  float offset = 0;
};
struct GaussianBlur {
  QUARNE_OP_KIND(GaussianBlur);
  float radius = 0;
};
// 13: one pass, equal radius on both axes.
struct BoxBlur {
  QUARNE_OP_KIND(BoxBlur);
  std::uint32_t radius = 0;
};
// 14: shares the key "BoxBlur".
struct BoxBlurSeparable {
  QUARNE_OP_KIND(BoxBlurSeparable);
  float radius_x = 0;
  float radius_y = 0;
  std::uint32_t passes = 0;
};
struct MedianFilter {
  QUARNE_OP_KIND(MedianFilter);
  std::uint32_t size = 0;  // window side
};
struct MaxFilter {
  QUARNE_OP_KIND(MaxFilter);
  std::uint32_t size = 0;
};
struct MinFilter {
  QUARNE_OP_KIND(MinFilter);
  std::uint32_t size = 0;
};
struct RankFilter {
  QUARNE_OP_KIND(RankFilter);
  std::uint32_t size = 0;
  std::uint32_t rank = 0;
};
struct Autocontrast {
  QUARNE_OP_KIND(Autocontrast);
  double cutoff = 0;
  SharedImage mask{};  // optional
};
struct Equalize {
  QUARNE_OP_KIND(Equalize);
};
// 21: shares the key "Equalize".
struct EqualizeMasked {
  QUARNE_OP_KIND(EqualizeMasked);
  SharedImage mask{};
};
struct Invert {
  QUARNE_OP_KIND(Invert);
};
struct Flip {
  QUARNE_OP_KIND(Flip);
};
struct Mirror {
  QUARNE_OP_KIND(Mirror);
};
struct Posterize {
  QUARNE_OP_KIND(Posterize);
  std::uint8_t bits = 0;
};
struct Solarize {
  QUARNE_OP_KIND(Solarize);
  std::uint8_t threshold = 0;
};
struct Grayscale {
  QUARNE_OP_KIND(Grayscale);
};
struct Colorize {
  QUARNE_OP_KIND(Colorize);
  Rgb8 black{};
  Rgb8 white{};
  std::uint8_t blackpoint = 0;
  std::uint8_t midpoint = 0;
  std::uint8_t whitepoint = 0;
  std::optional<Rgb8> mid{};
};
struct Contain {
  QUARNE_OP_KIND(Contain);
  ResampleFilter filter = ResampleFilter::Nearest;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Cover {
  QUARNE_OP_KIND(Cover);
  ResampleFilter filter = ResampleFilter::Nearest;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Fit {
  QUARNE_OP_KIND(Fit);
  ResampleFilter filter = ResampleFilter::Nearest;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double bleed = 0;
  FloatPair centering{};
};
struct Pad {
  QUARNE_OP_KIND(Pad);
  ResampleFilter filter = ResampleFilter::Nearest;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<PackedColor> fill{};
  FloatPair centering{};
};
struct Scale {
  QUARNE_OP_KIND(Scale);
  ResampleFilter filter = ResampleFilter::Nearest;
  double factor = 0;
};
struct Expand {
  QUARNE_OP_KIND(Expand);
  std::int32_t border = 0;
  PackedColor fill = 0;
};
struct CropBorder {
  QUARNE_OP_KIND(CropBorder);
  std::int32_t border = 0;
};
struct Add {
  QUARNE_OP_KIND(Add);
  double scale = 0;
  double offset = 0;
  SharedImage image{};  // the second image
};
struct Subtract {
  QUARNE_OP_KIND(Subtract);
  double scale = 0;
  double offset = 0;
  SharedImage image{};
};

// 38-50: channel operations on a second image only.
#define QUARNE_CHOP(name)   \
  struct name {             \
    QUARNE_OP_KIND(name);   \
    SharedImage image{};    \
  }
QUARNE_CHOP(Multiply);
QUARNE_CHOP(Screen);
QUARNE_CHOP(Darker);
QUARNE_CHOP(Lighter);
QUARNE_CHOP(Difference);
QUARNE_CHOP(Overlay);
QUARNE_CHOP(HardLight);
QUARNE_CHOP(SoftLight);
QUARNE_CHOP(AddModulo);
QUARNE_CHOP(SubtractModulo);
QUARNE_CHOP(LogicalAnd);
QUARNE_CHOP(LogicalOr);
QUARNE_CHOP(LogicalXor);
#undef QUARNE_CHOP

struct Constant {
  QUARNE_OP_KIND(Constant);
  std::uint8_t value = 0;
};
struct Offset {
  QUARNE_OP_KIND(Offset);
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct Duplicate {
  QUARNE_OP_KIND(Duplicate);
};
struct InvertChops {
  QUARNE_OP_KIND(InvertChops);
};
struct Brightness {
  QUARNE_OP_KIND(Brightness);
  double factor = 0;
};
struct Contrast {
  QUARNE_OP_KIND(Contrast);
  double factor = 0;
};
struct ColorSaturation {
  QUARNE_OP_KIND(ColorSaturation);
  double factor = 0;
};
struct Sharpness {
  QUARNE_OP_KIND(Sharpness);
  double factor = 0;
};
struct EffectSpread {
  QUARNE_OP_KIND(EffectSpread);
  std::int32_t distance = 0;
  SharedDrawStart draws = std::make_shared<DrawStart>();
};
// The pasted extent is the source's own size; the front records it as the
// box's width and height.
struct Paste {
  QUARNE_OP_KIND(Paste);
  SharedImage source{};
  SharedImage mask{};  // optional
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Set: an "LA", "RGBA" or "RGBa" mask contributes its alpha band; clear:
  // only "1" and "L" masks are taken as they are.
  bool mask_from_alpha = false;
};
struct AlphaComposite {
  QUARNE_OP_KIND(AlphaComposite);
  SharedImage source{};
  std::array<std::int32_t, 4> offsets{};  // recorded as 0 by the front
};
struct Merge {
  QUARNE_OP_KIND(Merge);
  // The mode whose layout the bands fill: "I;16…" merge as "I", "La" and
  // "PA" as "LA", "LAB" as "RGB", "RGBX" and "RGBa" as "RGBA".
  Mode mode = Mode::L;
  SharedImageList bands{};
  std::string mode_text{};
};
struct BlendModule {
  QUARNE_OP_KIND(BlendModule);
  double alpha = 0;
  SharedImage image{};
};
struct CompositeModule {
  QUARNE_OP_KIND(CompositeModule);
  SharedImage image{};
  SharedImage mask{};
  // Set: the mask is the alpha of the mask image's RGBA form; clear: its
  // 8-bit grey form.
  bool mask_alpha = false;
};
struct Eval {
  QUARNE_OP_KIND(Eval);
  SharedBytes table{};  // 256 entries per band, band after band
};
struct EffectNoise {
  QUARNE_OP_KIND(EffectNoise);
  double sigma = 0;
  SharedDrawStart draws = std::make_shared<DrawStart>();
};
struct Color3DLut {
  QUARNE_OP_KIND(Color3DLut);
  std::uint32_t size_x = 0;
  std::uint32_t size_y = 0;
  std::uint32_t size_z = 0;
  std::uint32_t channels = 0;
  Mode source_mode = Mode::RGB;
  Mode target_mode = Mode::RGB;
  SharedDoubles table{};  // size_x * size_y * size_z * channels values, red axis fastest
};
struct Transform {
  QUARNE_OP_KIND(Transform);
  TransformMethod method = TransformMethod::Affine;
  ResampleFilter filter = ResampleFilter::Nearest;
  std::optional<PackedColor> fill_color{};
  std::uint8_t clear_outside = 0;  // the front's fill argument
  // When present the fill is this index in the low byte with 255 in the top
  // byte, replacing fill_color.
  std::optional<std::uint8_t> fill_index{};
  std::uint32_t width = 0;  // output size
  std::uint32_t height = 0;
  SharedDoubles data{};
};
struct PutPixel {
  QUARNE_OP_KIND(PutPixel);
  // 0: value holds R, G, B, A samples; 1: value is a palette index (first
  // three bytes) with 255 in the fourth.
  std::uint8_t kind = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  PackedColor value = 0;
};
struct PutData {
  QUARNE_OP_KIND(PutData);
  Mode mode = Mode::L;  // of the image written to
  SharedBytes data{};   // samples in that mode's layout
};
struct PutAlpha {
  QUARNE_OP_KIND(PutAlpha);
  std::uint8_t alpha = 0;
  Mode mode = Mode::L;
};
struct PutAlphaData {
  QUARNE_OP_KIND(PutAlphaData);
  Mode mode = Mode::L;
  SharedDynamicImage alpha{};  // 8-bit grey
};
struct ExtractBand {
  QUARNE_OP_KIND(ExtractBand);
  std::uint8_t band = 0;
};

// 74-83: drawing. `rgba_on_rgb` is the blend flag handed to the canvas: on
// RGB storage the ink's alpha is blended into the pixel instead of replacing
// it. Colours are packed inks; an absent optional ink is not drawn.
struct DrawLine {
  QUARNE_OP_KIND(DrawLine);
  bool rgba_on_rgb = false;
  PackedColor ink = 0;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width = 0;
};
struct DrawRectangle {
  QUARNE_OP_KIND(DrawRectangle);
  std::optional<PackedColor> fill{};
  std::optional<PackedColor> outline{};
  bool rgba_on_rgb = false;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width = 0;
};
struct DrawRoundedRect {
  QUARNE_OP_KIND(DrawRoundedRect);
  std::optional<PackedColor> fill{};
  std::optional<PackedColor> outline{};
  bool rgba_on_rgb = false;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width = 0;
  double radius = 0;
};
struct DrawEllipse {
  QUARNE_OP_KIND(DrawEllipse);
  std::optional<PackedColor> fill{};
  std::optional<PackedColor> outline{};
  bool rgba_on_rgb = false;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width = 0;
};
struct DrawCircle {
  QUARNE_OP_KIND(DrawCircle);
  std::optional<PackedColor> fill{};
  std::optional<PackedColor> outline{};
  bool rgba_on_rgb = false;
  std::int32_t cx = 0, cy = 0;
  std::int32_t radius = 0;
  std::uint32_t width = 0;
};
struct DrawPolygon {
  QUARNE_OP_KIND(DrawPolygon);
  std::optional<PackedColor> fill{};
  std::optional<PackedColor> outline{};
  bool rgba_on_rgb = false;
  std::uint32_t width = 0;
  SharedPoints points{};
};
struct DrawArc {
  QUARNE_OP_KIND(DrawArc);
  std::optional<PackedColor> ink{};
  bool rgba_on_rgb = false;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width = 0;
  double start = 0;  // degrees
  double end = 0;
};
struct DrawChord {
  QUARNE_OP_KIND(DrawChord);
  std::optional<PackedColor> fill{};
  std::optional<PackedColor> outline{};
  bool rgba_on_rgb = false;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width = 0;
  double start = 0;
  double end = 0;
};
struct DrawPieslice {
  QUARNE_OP_KIND(DrawPieslice);
  std::optional<PackedColor> fill{};
  std::optional<PackedColor> outline{};
  bool rgba_on_rgb = false;
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t width = 0;
  double start = 0;
  double end = 0;
};
struct DrawPoint {
  QUARNE_OP_KIND(DrawPoint);
  bool rgba_on_rgb = false;
  PackedColor ink = 0;
  SharedPoints points{};  // may be empty
};

#undef QUARNE_OP_KIND

}  // namespace op

class PipelineOp {
 public:
  using Variant = std::variant<
      op::Resize, op::ResizeBox, op::Crop, op::Rotate, op::Transpose, op::Thumbnail, op::Reduce,
      op::Convert, op::ConvertLab, op::RemapPalette, op::Filter3x3, op::Filter5x5,
      op::GaussianBlur, op::BoxBlur, op::BoxBlurSeparable, op::MedianFilter, op::MaxFilter,
      op::MinFilter, op::RankFilter, op::Autocontrast, op::Equalize, op::EqualizeMasked,
      op::Invert, op::Flip, op::Mirror, op::Posterize, op::Solarize, op::Grayscale, op::Colorize,
      op::Contain, op::Cover, op::Fit, op::Pad, op::Scale, op::Expand, op::CropBorder, op::Add,
      op::Subtract, op::Multiply, op::Screen, op::Darker, op::Lighter, op::Difference,
      op::Overlay, op::HardLight, op::SoftLight, op::AddModulo, op::SubtractModulo,
      op::LogicalAnd, op::LogicalOr, op::LogicalXor, op::Constant, op::Offset, op::Duplicate,
      op::InvertChops, op::Brightness, op::Contrast, op::ColorSaturation, op::Sharpness,
      op::EffectSpread, op::Paste, op::AlphaComposite, op::Merge, op::BlendModule,
      op::CompositeModule, op::Eval, op::EffectNoise, op::Color3DLut, op::Transform,
      op::PutPixel, op::PutData, op::PutAlpha, op::PutAlphaData, op::ExtractBand, op::DrawLine,
      op::DrawRectangle, op::DrawRoundedRect, op::DrawEllipse, op::DrawCircle, op::DrawPolygon,
      op::DrawArc, op::DrawChord, op::DrawPieslice, op::DrawPoint>;

  template <class T>
    requires requires { std::remove_cvref_t<T>::KIND; } &&
             std::is_constructible_v<Variant, T&&>
  PipelineOp(T&& record) : v_(std::forward<T>(record)) {}

  // Out of line: copying or destroying the variant instantiates every
  // record's members, which every includer would otherwise compile again.
  PipelineOp(const PipelineOp&);
  PipelineOp(PipelineOp&&) noexcept;
  PipelineOp& operator=(const PipelineOp&);
  PipelineOp& operator=(PipelineOp&&) noexcept;
  ~PipelineOp();

  // The variant number, 0 to 83.
  std::size_t index() const { return v_.index(); }
  OpKind kind() const { return static_cast<OpKind>(v_.index()); }

  template <class T>
  bool is() const { return std::holds_alternative<T>(v_); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }

  const Variant& variant() const { return v_; }
  // Writable access for the few owners that rebuild operand handles.
  Variant& variant() { return v_; }

  template <class F>
  decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), v_); }

 private:
  Variant v_;
};

static_assert(std::variant_size_v<PipelineOp::Variant> == OP_KIND_COUNT);

// The operation keys, indexed by variant number. 81 distinct texts: Resize,
// BoxBlur and Equalize each name two variants.
inline constexpr std::array<std::string_view, OP_KIND_COUNT> VARIANT_KEYS = {
    "Resize", "Resize", "Crop", "Rotate", "Transpose", "Thumbnail", "Reduce", "Convert",
    "ConvertLab", "RemapPalette", "Filter3x3", "Filter5x5", "GaussianBlur", "BoxBlur", "BoxBlur",
    "MedianFilter", "MaxFilter", "MinFilter", "RankFilter", "Autocontrast", "Equalize",
    "Equalize", "Invert", "Flip", "Mirror", "Posterize", "Solarize", "Grayscale", "Colorize",
    "Contain", "Cover", "Fit", "Pad", "Scale", "Expand", "CropBorder", "Add", "Subtract",
    "Multiply", "Screen", "Darker", "Lighter", "Difference", "Overlay", "HardLight", "SoftLight",
    "AddModulo", "SubtractModulo", "LogicalAnd", "LogicalOr", "LogicalXor", "Constant", "Offset",
    "Duplicate", "InvertChops", "Brightness", "Contrast", "ColorSaturation", "Sharpness",
    "EffectSpread", "Paste", "AlphaComposite", "Merge", "BlendModule", "CompositeModule", "Eval",
    "EffectNoise", "Color3DLut", "Transform", "PutPixel", "PutData", "PutAlpha", "PutAlphaData",
    "ExtractBand", "DrawLine", "DrawRectangle", "DrawRoundedRect", "DrawEllipse", "DrawCircle",
    "DrawPolygon", "DrawArc", "DrawChord", "DrawPieslice", "DrawPoint",
};

// A table over all variants, true for the kinds listed.
constexpr std::array<bool, OP_KIND_COUNT> op_kind_set(std::initializer_list<OpKind> kinds) {
  std::array<bool, OP_KIND_COUNT> t{};
  for (OpKind k : kinds) t[static_cast<std::size_t>(k)] = true;
  return t;
}

// The channel operations on two images (Add through LogicalXor): each gives
// the top-left region both images cover.
constexpr bool is_channel_operation(OpKind kind) {
  return kind >= OpKind::Add && kind <= OpKind::LogicalXor;
}

// The operation key of a variant number (out of range: empty).
constexpr std::string_view variant_key(std::size_t index) {
  return index < OP_KIND_COUNT ? VARIANT_KEYS[index] : std::string_view{};
}
// The operation key: the registry key, the name in back-end error texts and
// the telemetry record's operation.
inline std::string_view variant_key(const PipelineOp& op) { return VARIANT_KEYS[op.index()]; }

}  // namespace quarne
