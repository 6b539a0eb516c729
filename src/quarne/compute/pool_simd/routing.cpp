#include "quarne/compute/pool_simd/routing.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "quarne/compute/pool_simd/geometry_admission.h"
#include "quarne/compute/pool_simd/resize.h"
#include "quarne/resample/filters.h"

namespace quarne::compute::pool_simd {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;

// How the kernels see an image's samples; the measurements split along it.
enum class Layout : std::uint8_t {
  Grey,         // one 8-bit band ("L")
  GreyAlpha,    // "LA": premultiplied while mixing
  ColourAlpha,  // "RGBA": premultiplied while mixing
  Bytes,        // other 8-bit layouts of 2 to 4 bands ("RGB", "CMYK", "RGBa", ...)
  Other,        // palette, bilevel, 16- and 32-bit samples
};

Layout layout_of(const DynamicImage& image, const ModeText& mode) {
  const std::optional<Mode> m = mode;
  if (mode_in(m, {Mode::One, Mode::P, Mode::PA, Mode::I, Mode::F})) return Layout::Other;
  switch (image.variant()) {
    case DynamicVariant::ImageLuma8:
      return Layout::Grey;
    case DynamicVariant::ImageLumaA8:
      return !m || m == Mode::LA ? Layout::GreyAlpha : Layout::Bytes;
    case DynamicVariant::ImageRgba8:
      return !m || m == Mode::RGBA ? Layout::ColourAlpha : Layout::Bytes;
    case DynamicVariant::ImageRgb8:
      return Layout::Bytes;
    default:
      return Layout::Other;
  }
}

// The narrowest filter window, in source samples, over the axes a resize
// to w x h changes; none when it changes neither.
std::optional<double> narrowest_window(const DynamicImage& image, ResampleFilter f,
                                       std::uint32_t w, std::uint32_t h) {
  const double support = resample::filter_spec(f).support;
  std::optional<double> narrowest;
  for (auto [in, out] : {std::pair{image.width(), w}, std::pair{image.height(), h}}) {
    if (in == out || out == 0) continue;
    const double window = support * std::max(1.0, double(in) / out);
    narrowest = std::min(narrowest.value_or(window), window);
  }
  return narrowest;
}

// Resampling: the 16- and 32-bit, palette and bilevel kernels win
// throughout; nearest sampling only on grey; premultiplied "RGBA" with every
// other filter; "LA" except box enlarging; grey once the filter window spans
// at least 3 source samples on every resampled axis (box never); the other
// 8-bit layouts never.
bool resize_pays(const DynamicImage& image, const ModeText& mode, ResampleFilter f,
                 std::uint32_t w, std::uint32_t h) {
  const Layout l = layout_of(image, mode);
  if (l == Layout::Other) return true;
  if (f == ResampleFilter::Nearest) return l == Layout::Grey;
  switch (l) {
    case Layout::ColourAlpha:
      return true;
    case Layout::GreyAlpha:
      return f != ResampleFilter::Box || (w <= image.width() && h <= image.height());
    case Layout::Grey: {
      if (f == ResampleFilter::Box) return false;
      const auto window = narrowest_window(image, f, w, h);
      return !window || *window >= 3.0;
    }
    default:
      return false;
  }
}

template <class T>
bool sized_resize_pays(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const T& o = *op.get_if<T>();
  return resize_pays(image, mode, o.filter, o.width, o.height);
}

bool scale_pays(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const auto& o = *op.get_if<op::Scale>();
  const auto size = native_scale_dimensions(image.width(), image.height(), o.factor);
  return !size ||
         resize_pays(image, mode, scale_filter(o.filter, mode), size->first, size->second);
}

// The many rules that turn on the layout alone: the kernel loses on the
// layouts named.
template <Layout... Losing>
bool pays_except_on(const DynamicImage& image, const PipelineOp&, const ModeText& mode) {
  const Layout l = layout_of(image, mode);
  return ((l != Losing) && ...);
}

bool never_pays(const DynamicImage&, const PipelineOp&, const ModeText&) { return false; }

// Box blurs: from this radius on the CPU path changes method and loses on
// every layout; below it, it wins on grey and holds its own elsewhere.
constexpr float BOX_RADIUS_THAT_PAYS = 10;

bool box_blur_pays(const DynamicImage&, const PipelineOp& op, const ModeText&) {
  if (const auto* o = op.get_if<op::BoxBlur>()) return float(o->radius) >= BOX_RADIUS_THAT_PAYS;
  const auto& o = *op.get_if<op::BoxBlurSeparable>();
  return std::min(o.radius_x, o.radius_y) >= BOX_RADIUS_THAT_PAYS;
}

// Medians past 3 x 3 and every other rank lose several times over.
bool median_pays(const DynamicImage&, const PipelineOp& op, const ModeText&) {
  return op.get_if<op::MedianFilter>()->size <= 3;
}

// Masked pastes onto 8-bit colour without alpha lose; the rest win.
bool paste_pays(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  return !op.get_if<op::Paste>()->mask || layout_of(image, mode) != Layout::Bytes;
}

bool transform_pays(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  return op.get_if<op::Transform>()->filter == ResampleFilter::Nearest ||
         layout_of(image, mode) != Layout::Bytes;
}

// Conversions that weigh colour bands into grey, and those to or from
// "YCbCr", lose; those that move, fill or drop bytes, and "HSV", win.
bool convert_pays(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const Mode to = op.get_if<op::Convert>()->target;
  const Layout from = layout_of(image, mode);
  const bool weighs = mode_in(to, {Mode::L, Mode::LA, Mode::La}) &&
                      (from == Layout::Bytes || from == Layout::ColourAlpha);
  return !weighs && to != Mode::YCbCr && mode != Mode::YCbCr;
}

using PaysRule = bool (*)(const DynamicImage&, const PipelineOp&, const ModeText&);

constexpr auto RULES = [] {
  std::array<PaysRule, OP_KIND_COUNT> t{};
  auto set = [&](OpKind k, PaysRule r) { t[static_cast<std::size_t>(k)] = r; };
  set(OpKind::Resize, sized_resize_pays<op::Resize>);
  set(OpKind::ResizeBox, sized_resize_pays<op::ResizeBox>);
  set(OpKind::Scale, scale_pays);
  set(OpKind::Thumbnail, sized_resize_pays<op::Thumbnail>);
  set(OpKind::Contain, sized_resize_pays<op::Contain>);
  set(OpKind::Cover, sized_resize_pays<op::Cover>);
  set(OpKind::Fit, sized_resize_pays<op::Fit>);
  set(OpKind::Pad, sized_resize_pays<op::Pad>);
  set(OpKind::GaussianBlur, pays_except_on<Layout::Grey>);
  set(OpKind::Filter3x3, pays_except_on<Layout::Grey, Layout::GreyAlpha>);
  set(OpKind::Filter5x5, pays_except_on<Layout::GreyAlpha, Layout::ColourAlpha, Layout::Bytes>);
  set(OpKind::BoxBlur, box_blur_pays);
  set(OpKind::BoxBlurSeparable, box_blur_pays);
  set(OpKind::MedianFilter, median_pays);
  set(OpKind::RankFilter, never_pays);
  set(OpKind::SoftLight, never_pays);
  set(OpKind::Posterize, pays_except_on<Layout::Bytes>);
  set(OpKind::Solarize, pays_except_on<Layout::Bytes>);
  set(OpKind::Contrast, pays_except_on<Layout::Bytes>);
  set(OpKind::Mirror, pays_except_on<Layout::Grey, Layout::GreyAlpha>);
  set(OpKind::Paste, paste_pays);
  set(OpKind::AlphaComposite, never_pays);
  set(OpKind::CompositeModule, pays_except_on<Layout::Bytes>);
  set(OpKind::Expand, pays_except_on<Layout::GreyAlpha>);
  set(OpKind::Constant, never_pays);
  set(OpKind::Transform, transform_pays);
  set(OpKind::Convert, convert_pays);
  set(OpKind::Grayscale, pays_except_on<Layout::Bytes, Layout::ColourAlpha>);
  return t;
}();

std::atomic<bool> g_speed_routing{true};

}  // namespace

bool simd_speed_routing() { return g_speed_routing.load(std::memory_order_relaxed); }

void set_simd_speed_routing(bool on) { g_speed_routing.store(on, std::memory_order_relaxed); }

bool simd_pays_for_image(const DynamicImage& image, const PipelineOp& op, const ModeText& mode) {
  const PaysRule rule = RULES[op.index()];
  return rule == nullptr || rule(image, op, mode);
}

}  // namespace quarne::compute::pool_simd
