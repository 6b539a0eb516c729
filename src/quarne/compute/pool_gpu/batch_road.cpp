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

}  // namespace

std::string gpu_batch_road(std::span<const PipelineOp> ops, const raster::DynamicImage& image,
                           const ModeText& mode, TypedResizeFactsOnce& typed,
                           std::span<const AuxiliaryImages> aux) {
  Dims size = image.dimensions();
  std::string road = layout_of(image, mode);
  if (may_be_tiled(ops, mode) &&
      gpu_tiled_f_resize_choice(ops, mode, typed.get(), size.first, size.second))
    road += " tiled";
  // A batch runs in its input's mode to its end (one that changes it
  // earlier is split), so each Transform is judged in that mode at its own
  // input's size, as batch preparation judges it.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (const auto* t = ops[i].get_if<op::Transform>()) {
      const bool geometry =
          gpu_transform_uses_geometry(ops[i], mode, size.first, size.second);
      road += common::format(" {}:t{}{}", i, static_cast<int>(t->method), geometry ? "g" : "u");
    }
    if (i < aux.size()) {
      for (const SharedDynamicImage& second : {aux[i].second, aux[i].third})
        if (second) road += common::format(" {}:{}", i, layout_of(*second, std::nullopt));
    }
    size = op_output_dims(ops[i], size.first, size.second).value_or(size);
  }
  return road;
}

}  // namespace quarne::compute::pool_gpu
