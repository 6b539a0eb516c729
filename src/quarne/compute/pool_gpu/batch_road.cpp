#include "quarne/compute/pool_gpu/batch_road.h"

#include "common/format.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/tiled_f_road.h"
#include "quarne/compute/pool_gpu/transport.h"

namespace quarne::compute::pool_gpu {

namespace {

// "s<storage>m<mode code>": what the byte layouts of an image follow from.
std::string layout_of(const raster::DynamicImage& image, std::optional<Mode> mode) {
  return common::format("s{}m{}", static_cast<int>(image.variant()),
                        execution_mode_code(image.variant(), mode));
}

// Only a single filtered Resize of an "F" image may be tiled; the proofs'
// facts are not asked for anything else.
bool may_be_tiled(std::span<const PipelineOp> ops, std::optional<Mode> mode) {
  if (mode != Mode::F || ops.size() != 1) return false;
  const auto* r = ops[0].get_if<op::Resize>();
  return r != nullptr && r->filter != ResampleFilter::Nearest;
}

// The arithmetic a filtered resize of "I", "F" or 16-bit grey words runs
// with, as its proof chose it (0 for none): a constant's copy or integer
// sums cost little beside emulated double sums. None for other operations.
std::optional<int> typed_marker(const PipelineOp& op, Dims in, TypedResizeFactsOnce& typed,
                                bool luma16, const ModeText& mode) {
  std::optional<ResizeMarker> m;
  if (const auto* r = op.get_if<op::Resize>(); r && r->filter != ResampleFilter::Nearest)
    m = gpu_resize_shader_marker(*r, in.first, in.second, typed.get(), luma16, mode);
  else if (const auto* p = op.get_if<op::Pad>(); p && p->filter != ResampleFilter::Nearest)
    m = gpu_pad_shader_marker(op, in.first, in.second, typed.get(), mode);
  else return std::nullopt;
  return m ? static_cast<int>(*m) : 0;
}

}  // namespace

BatchRoad gpu_batch_road(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                         const ModeText& mode, TypedResizeFactsOnce& typed,
                         std::span<const AuxiliaryImages> aux) {
  Dims size = image.dimensions();
  BatchRoad out{layout_of(image, mode), std::vector<std::uint8_t>(ops.size(), 0)};
  std::string& road = out.text;
  const bool tiled = may_be_tiled(ops, mode) &&
                     gpu_tiled_f_resize_choice(ops, mode, typed.get(), size.first, size.second);
  if (tiled) road += " tiled";
  const bool luma16 = image.variant() == raster::DynamicVariant::ImageLuma16;
  const bool typed_words = !tiled && (luma16 || mode == Mode::I || mode == Mode::F);
  // A batch runs in its input's mode to its end (one that changes it
  // earlier is split), so each Transform is judged in that mode at its own
  // input's size, as batch preparation judges it.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (const auto* t = ops[i].get_if<op::Transform>()) {
      const bool geometry =
          gpu_transform_uses_geometry(ops[i], mode, size.first, size.second);
      out.geometry[i] = geometry ? 1 : 0;
      road += common::format(" {}:t{}{}", i, static_cast<int>(t->method), geometry ? "g" : "u");
    }
    if (typed_words) {
      if (const auto m = typed_marker(ops[i], size, typed, luma16, mode))
        road += common::format(" {}:r{}", i, *m);
    }
    if (i < aux.size()) {
      for (const SharedDynamicImage& second : {aux[i].second, aux[i].third})
        if (second) road += common::format(" {}:{}", i, layout_of(*second, std::nullopt));
    }
    size = op_output_dims(ops[i], size.first, size.second).value_or(size);
  }
  return out;
}

std::string gpu_batch_layout(const raster::DynamicImage& image, const ModeText& mode) {
  return layout_of(image, mode);
}

}  // namespace quarne::compute::pool_gpu
