/*
 * Gives a batch's result its final storage. The operations are scanned in order and the last one
 * that decides a layout wins; a put alpha outranks every colour type, and the source storage
 * serves when no operation decides.
 */
#include "quarne/compute/pool_gpu/shaping.h"

#include "quarne/compute/pool_gpu/fused_pairs.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/raster/preserve_mode.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;

// None means that the operation has no say, so the type set by an earlier one stands.
std::optional<std::uint8_t> color_type_of(const PipelineOp& op) {
  const GpuModeStep step = gpu_mode_step(op);
  switch (step.effect) {
    case GpuModeEffect::Target: return target_color_type(*step.target);
    case GpuModeEffect::Rgb: return 2;
    case GpuModeEffect::Grey: return 0;
    // The put alphas are shaped from their recorded source layout instead.
    case GpuModeEffect::PutAlpha:
    case GpuModeEffect::Keeps: return std::nullopt;
  }
  return std::nullopt;
}

// The storage whose grey-or-colour choice the CPU's PutAlpha makes for a
// recorded source layout: grey alpha for the grey and palette layouts.
DynamicVariant put_alpha_source(Mode m) {
  switch (m) {
    case Mode::L:
    case Mode::LA:
    case Mode::P:
    case Mode::PA:
    case Mode::One:
    case Mode::I:
    case Mode::F: return DynamicVariant::ImageLumaA8;
    default: return DynamicVariant::ImageRgba8;
  }
}

}  // namespace

// Modes without a type here, such as P and One, count as no decision in gpu_output_color_type.
std::optional<std::uint8_t> target_color_type(Mode target) {
  switch (target) {
    case Mode::L: return 0;
    case Mode::LA: return 1;
    case Mode::RGB:
    case Mode::YCbCr:
    case Mode::HSV: return 2;
    case Mode::RGBA:
    case Mode::CMYK:
    case Mode::I:
    case Mode::F: return 3;
    default: return std::nullopt;
  }
}

std::optional<std::uint8_t> gpu_output_color_type(std::span<const PipelineOp> ops) {
  std::optional<std::uint8_t> type;
  // An operation turning to RGB followed by one turning to grey gives 0; a later one that keeps
  // the mode changes nothing.
  for (const PipelineOp& op : ops)
    if (const auto t = color_type_of(op)) type = t;
  return type;
}

Result<raster::DynamicImage> shape_transport_result(raster::DynamicImage result,
                                                    std::span<const PipelineOp> ops,
                                                    DynamicVariant source) {
  std::optional<Mode> put_alpha;
  for (const PipelineOp& op : ops) {
    if (const auto* p = op.get_if<op::PutAlpha>()) put_alpha = p->mode;
    if (const auto* p = op.get_if<op::PutAlphaData>()) put_alpha = p->mode;
  }
  // Tested before the colour type, so a put alpha anywhere in the batch decides the shape, even
  // with a conversion beside it.
  if (put_alpha) return put_alpha_output(std::move(result), put_alpha_source(*put_alpha));
  if (const auto type = gpu_output_color_type(ops))
    return gpu_result_as_color_type(std::move(result), *type);
  return image::preserve_mode(source, std::move(result));
}

}  // namespace quarne::compute::pool_gpu
