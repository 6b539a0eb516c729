#include "quarne/compute/pool_gpu/work_sample.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/throughput.h"

namespace quarne::compute::pool_gpu {

namespace {

// Operations that read only the image they are given: on a crop they do
// the same work per pixel.
constexpr auto AS_THEY_ARE = op_kind_set({
    OpKind::Convert,      OpKind::ConvertLab,  OpKind::RemapPalette,   OpKind::Filter3x3,
    OpKind::Filter5x5,    OpKind::GaussianBlur, OpKind::BoxBlur,       OpKind::BoxBlurSeparable,
    OpKind::MedianFilter, OpKind::MaxFilter,   OpKind::MinFilter,      OpKind::RankFilter,
    OpKind::Equalize,     OpKind::Invert,      OpKind::Flip,           OpKind::Mirror,
    OpKind::Posterize,    OpKind::Solarize,    OpKind::Grayscale,      OpKind::Colorize,
    OpKind::Constant,     OpKind::Duplicate,   OpKind::InvertChops,    OpKind::Brightness,
    OpKind::Contrast,     OpKind::ColorSaturation, OpKind::Sharpness,  OpKind::Eval,
    OpKind::Color3DLut,   OpKind::ExtractBand, OpKind::Transpose,      OpKind::Reduce,
    OpKind::Scale,
});

// The crop's share of each side, and the sides themselves, so that a
// position on the image scales to the crop exactly where it can.
struct Fraction {
  double x = 1, y = 1;
  std::uint32_t crop_w = 1, w = 1, crop_h = 1, h = 1;
  double at_x(double v) const { return v * crop_w / w; }
  double at_y(double v) const { return v * crop_h / h; }
};

std::uint32_t scaled(std::uint32_t side, double f) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(side * f)));
}

// The operation as the sample runs it: the sizes it states scaled like the
// crop; none when a crop does not carry its work over.
std::optional<PipelineOp> sample_op(const PipelineOp& op, Fraction f, bool filtered_affine) {
  if (AS_THEY_ARE[static_cast<std::size_t>(op.kind())]) return op;
  if (const auto* a = op.get_if<op::Autocontrast>(); a != nullptr && !a->mask) return op;
  if (const auto* r = op.get_if<op::Rotate>()) {
    if (!filtered_affine && !r->nearest && r->filter != ResampleFilter::Nearest)
      return std::nullopt;
    op::Rotate s = *r;
    const auto shrink = [&](FloatPair p) { return FloatPair{p.x * f.x, p.y * f.y}; };
    if (s.center) s.center = shrink(*s.center);
    if (s.translate) s.translate = shrink(*s.translate);
    return s;
  }
  // An affine map (a perspective one without its last terms, as filtered
  // rotations run) keeps its scale and rotation; its offset shrinks with the
  // crop, so that the output, scaled like it, still reads the crop. A
  // projective map's last terms grow as its output shrinks, and a quad's
  // corners shrink with the crop: the map scaled, reading the crop as the
  // batch reads its image.
  if (const auto* t = op.get_if<op::Transform>(); t != nullptr && t->data) {
    const std::vector<double>& d = *t->data;
    const bool affine = t->method == TransformMethod::Affine && d.size() == 6;
    const bool projective = t->method == TransformMethod::Perspective && d.size() == 8;
    const bool quad = t->method == TransformMethod::Quad && d.size() == 8;
    if (!affine && !projective && !quad) return std::nullopt;
    if (!filtered_affine && t->filter != ResampleFilter::Nearest) return std::nullopt;
    op::Transform s = *t;
    s.width = scaled(t->width, f.x);
    s.height = scaled(t->height, f.y);
    auto data = d;
    if (quad) {
      for (std::size_t i = 0; i < 8; i += 2) {
        data[i] = f.at_x(d[i]);
        data[i + 1] = f.at_y(d[i + 1]);
      }
    } else {
      data[2] *= f.x;
      data[5] *= f.y;
      if (projective) {
        data[6] = d[6] * f.w / f.crop_w;
        data[7] = d[7] * f.h / f.crop_h;
      }
    }
    s.data = std::make_shared<const std::vector<double>>(std::move(data));
    return s;
  }
  return op.visit([&](const auto& o) -> std::optional<PipelineOp> {
    using T = std::decay_t<decltype(o)>;
    if constexpr (std::is_same_v<T, op::Resize> || std::is_same_v<T, op::Thumbnail> ||
                  std::is_same_v<T, op::Contain> || std::is_same_v<T, op::Cover> ||
                  std::is_same_v<T, op::Fit> || std::is_same_v<T, op::Pad>) {
      T s = o;
      s.width = scaled(o.width, f.x);
      s.height = scaled(o.height, f.y);
      return s;
    } else {
      return std::nullopt;
    }
  });
}

}  // namespace

std::optional<WorkSample> gpu_work_sample(std::span<const PipelineOp> ops, std::uint32_t w,
                                          std::uint32_t h, std::uint64_t max_work,
                                          bool filtered_affine) {
  if (w == 0 || h == 0 || ops.empty() || max_work == 0) return std::nullopt;
  const std::uint64_t work = gpu_batch_work(ops, w, h);
  if (work <= max_work) return std::nullopt;
  // Work grows with the area: start from the crop whose area is in
  // proportion, and shrink it while the sample does too much.
  double f = std::sqrt(static_cast<double>(max_work) / static_cast<double>(work));
  for (;;) {
    WorkSample s;
    s.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(w * f));
    s.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(h * f));
    s.x = (w - s.width) / 2;
    s.y = (h - s.height) / 2;
    const Fraction frac{static_cast<double>(s.width) / w, static_cast<double>(s.height) / h,
                        s.width, w, s.height, h};
    for (const PipelineOp& op : ops) {
      auto o = sample_op(op, frac, filtered_affine);
      if (!o) return std::nullopt;
      s.ops.push_back(std::move(*o));
    }
    if (gpu_batch_work(s.ops, s.width, s.height) <= max_work) return s;
    if (s.width == 1 && s.height == 1) return std::nullopt;
    f *= 0.75;
  }
}

}  // namespace quarne::compute::pool_gpu
