// The GPU rows of the point, colour and table operations: one sample in,
// one sample out (or a whole-image table built from a histogram).
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"

namespace quarne::compute::pool_gpu {
namespace {

using S = GpuShader;
using E = GpuModeEffect;

std::optional<Mode> convert_target(const PipelineOp& op) {
  return op.get_if<op::Convert>()->target;
}

// A colour table leaves RGB, RGBA or CMYK as it was built for; any other
// target keeps the mode.
std::optional<Mode> lut_target(const PipelineOp& op) {
  switch (op.get_if<op::Color3DLut>()->target_mode) {
    case PixelMode::RGB: return Mode::RGB;
    case PixelMode::RGBA: return Mode::RGBA;
    case PixelMode::CMYK: return Mode::CMYK;
    default: return std::nullopt;
  }
}

// The native byte stages: inverting is solarizing from threshold 0.
std::optional<std::uint32_t> threshold_zero(const PipelineOp&) { return 0; }
std::optional<std::uint32_t> solarize_threshold(const PipelineOp& op) {
  return op.get_if<op::Solarize>()->threshold;
}
std::optional<std::uint32_t> posterize_bits(const PipelineOp& op) {
  return op.get_if<op::Posterize>()->bits;
}
constexpr GpuByteStage INVERT_BYTES{"__internal_solarize_native_bytes", "solarize.wgsl",
                                    threshold_zero};
constexpr GpuByteStage SOLARIZE_BYTES{"__internal_solarize_native_bytes", "solarize.wgsl",
                                      solarize_threshold};
constexpr GpuByteStage POSTERIZE_BYTES{"__internal_posterize_native_bytes", "posterize.wgsl",
                                       posterize_bits};

constexpr GpuOp ROWS[] = {
    {.kind = OpKind::Invert, .shader = S::Plain, .byte_stage = &INVERT_BYTES},
    {.kind = OpKind::InvertChops, .shader = S::Plain, .byte_stage = &INVERT_BYTES},
    {.kind = OpKind::Posterize, .shader = S::Plain, .flags = GPU_NOT_ON_ALPHA,
     .byte_stage = &POSTERIZE_BYTES},
    {.kind = OpKind::Solarize, .shader = S::Plain, .flags = GPU_NOT_ON_ALPHA,
     .byte_stage = &SOLARIZE_BYTES},
    {.kind = OpKind::Brightness, .shader = S::Plain},
    {.kind = OpKind::Contrast, .shader = S::Plain, .words = gpu_contrast_words,
     .flags = GPU_READS_INPUT_MEAN},
    {.kind = OpKind::ColorSaturation, .shader = S::Plain},
    {.kind = OpKind::Grayscale, .shader = S::Plain, .effect = E::Grey,
     .flags = GPU_ENDS_PACKED_LUMA},
    {.kind = OpKind::Constant, .shader = S::Plain, .effect = E::Grey,
     .flags = GPU_ENDS_PACKED_LUMA},
    {.kind = OpKind::ExtractBand, .shader = S::Plain, .effect = E::Grey,
     .flags = GPU_ENDS_PACKED_LUMA},
    {.kind = OpKind::Convert, .shader = S::Plain, .effect = E::Target, .target = convert_target},
    {.kind = OpKind::ConvertLab, .shader = S::Plain, .effect = E::Rgb,
     .flags = GPU_RGB_STORAGE_ONLY},
    {.kind = OpKind::Colorize, .shader = S::Plain, .effect = E::Rgb,
     .flags = GPU_GREY_STORAGE_ONLY},
    {.kind = OpKind::RemapPalette, .shader = S::Plain, .flags = GPU_GREY_STORAGE_ONLY},
    {.kind = OpKind::PutAlpha, .shader = S::Plain, .effect = E::PutAlpha},
    {.kind = OpKind::PutAlphaData, .shader = S::Plain, .effect = E::PutAlpha},
    {.kind = OpKind::PutData, .shader = S::Plain},
    {.kind = OpKind::EffectSpread, .shader = S::Plain, .flags = GPU_DRAWS_RANDOM},
    {.kind = OpKind::EffectNoise, .shader = S::Plain, .effect = E::Grey,
     .flags = GPU_DRAWS_RANDOM},
    {.kind = OpKind::Eval, .shader = S::Table},
    {.kind = OpKind::Color3DLut, .shader = S::Table, .effect = E::Target, .target = lut_target,
     .uniform_words = 11, .words = gpu_color_lut_words},
    {.kind = OpKind::Autocontrast, .shader = S::Histogram, .dispatches = 4,
     .words = gpu_autocontrast_words},
    {.kind = OpKind::Equalize, .shader = S::Histogram, .dispatches = 3},
    {.kind = OpKind::EqualizeMasked, .shader = S::Histogram, .dispatches = 3,
     .words = gpu_equalize_masked_words},
};

}  // namespace

std::span<const GpuOp> point_gpu_ops() { return ROWS; }

}  // namespace quarne::compute::pool_gpu
