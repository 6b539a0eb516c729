// The GPU rows of the operations that combine the image with a second one:
// the channel operations, pastes, composites and merges.
#include <bit>

#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"

namespace quarne::compute::pool_gpu {
namespace {

using S = GpuShader;
using E = GpuModeEffect;

std::optional<Mode> merge_target(const PipelineOp& op) {
  return op.get_if<op::Merge>()->mode;
}

// The native byte stages of the byte rules (the registered shaders).
constexpr GpuByteStage MULTIPLY{"Multiply", "multiply.wgsl"};
constexpr GpuByteStage SCREEN{"Screen", "screen.wgsl"};
constexpr GpuByteStage DARKER{"Darker", "darker.wgsl"};
constexpr GpuByteStage LIGHTER{"Lighter", "lighter.wgsl"};
constexpr GpuByteStage DIFFERENCE{"Difference", "difference.wgsl"};
constexpr GpuByteStage OVERLAY{"Overlay", "overlay.wgsl"};
constexpr GpuByteStage HARD_LIGHT{"HardLight", "hard_light.wgsl"};
constexpr GpuByteStage SOFT_LIGHT{"SoftLight", "soft_light.wgsl"};
constexpr GpuByteStage ADD_MODULO{"AddModulo", "add_modulo.wgsl"};
constexpr GpuByteStage SUBTRACT_MODULO{"SubtractModulo", "subtract_modulo.wgsl"};
std::optional<std::uint32_t> blend_alpha(const PipelineOp& op) {
  return std::bit_cast<std::uint32_t>(static_cast<float>(op.get_if<op::BlendModule>()->alpha));
}
constexpr GpuByteStage BLEND{"BlendModule", "blend_module.wgsl", blend_alpha, 8};

constexpr GpuOp ROWS[] = {
    {.kind = OpKind::Add, .shader = S::SecondImage},
    {.kind = OpKind::Subtract, .shader = S::SecondImage},
    {.kind = OpKind::Multiply, .shader = S::SecondImage, .byte_stage = &MULTIPLY},
    {.kind = OpKind::Screen, .shader = S::SecondImage, .byte_stage = &SCREEN},
    {.kind = OpKind::Darker, .shader = S::SecondImage, .byte_stage = &DARKER},
    {.kind = OpKind::Lighter, .shader = S::SecondImage, .byte_stage = &LIGHTER},
    {.kind = OpKind::Difference, .shader = S::SecondImage, .byte_stage = &DIFFERENCE},
    {.kind = OpKind::Overlay, .shader = S::SecondImage, .byte_stage = &OVERLAY},
    {.kind = OpKind::HardLight, .shader = S::SecondImage, .byte_stage = &HARD_LIGHT},
    {.kind = OpKind::SoftLight, .shader = S::SecondImage, .byte_stage = &SOFT_LIGHT},
    {.kind = OpKind::AddModulo, .shader = S::SecondImage, .byte_stage = &ADD_MODULO},
    {.kind = OpKind::SubtractModulo, .shader = S::SecondImage, .byte_stage = &SUBTRACT_MODULO},
    {.kind = OpKind::Paste, .shader = S::SecondImage, .words = gpu_paste_words},
    {.kind = OpKind::AlphaComposite, .shader = S::SecondImage},
    {.kind = OpKind::CompositeModule, .shader = S::SecondImage},
    {.kind = OpKind::Merge, .shader = S::SecondImage, .effect = E::Target,
     .target = merge_target},
    // No shader of the single-chunk road.
    {.kind = OpKind::LogicalAnd},
    {.kind = OpKind::LogicalOr},
    {.kind = OpKind::LogicalXor},
    {.kind = OpKind::BlendModule, .byte_stage = &BLEND},
};

}  // namespace

std::span<const GpuOp> two_image_gpu_ops() { return ROWS; }

}  // namespace quarne::compute::pool_gpu
