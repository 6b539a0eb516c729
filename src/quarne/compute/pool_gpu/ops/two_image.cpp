// The GPU rows of the operations that combine the image with a second one:
// the channel operations, pastes, composites and merges.
#include <algorithm>
#include <bit>
#include <cmath>

#include "quarne/compute/contracts.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/image/image.h"
#include "quarne/raster/traits/primitive.h"

namespace quarne::compute::pool_gpu {
namespace {

using S = GpuShader;
using E = GpuModeEffect;
using Words = std::vector<std::uint32_t>;

// ---- parameter words ----

// The byte table of i ↦ (i - bias) / scale + offset over the 511 sums or differences.
template <class T>
void chops_params(const PipelineOp& op, Words& w) {
  // The pointer from get_if is dereferenced unchecked, so a row may name chops_params<T> only
  // beside the kind whose payload is T. The same holds for the other payload readers here.
  const auto& o = *op.get_if<T>();
  // The flag is true only for Subtract, whose differences run from -255 to 255 and need the bias
  // to become table indices, while sums already run from 0 to 510.
  const auto lut = gpu_chops_affine_lut(std::is_same_v<T, op::Subtract>, o.scale, o.offset);
  w.insert(w.end(), lut.begin(), lut.end());
}
// An alpha that passes blend_contract never meets the zero fallback of gpu_factor_word, because
// both test the double and its single for finiteness.
void blend_params(const PipelineOp& op, Words& w) {
  w.push_back(gpu_factor_word(op.get_if<op::BlendModule>()->alpha));
}
void composite_params(const PipelineOp& op, Words& w) {
  w.push_back(op.get_if<op::CompositeModule>()->mask_alpha ? 1u : 0u);
}
void paste_params(const PipelineOp& op, Words& w) {
  const auto& o = *op.get_if<op::Paste>();
  const auto word = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  // A negative size becomes 0 first, since a bare cast would turn -1 into 4294967295. The position
  // keeps its two's complement bits instead, so a left of -3 is sent as 0xFFFFFFFD.
  w.insert(w.end(), {word(std::max(o.width, 0)), word(std::max(o.height, 0)), word(o.left),
                     word(o.top), o.mask ? 1u : 0u, o.mask_from_alpha ? 1u : 0u});
}
void merge_params(const PipelineOp& op, Words& w) {
  const auto& bands = op.get_if<op::Merge>()->bands;
  // A merge without a band list sends a count of 0 instead of dereferencing null.
  w.push_back(static_cast<std::uint32_t>(bands ? bands->size() : 0));
}

// ---- contracts ----

template <class T>
bool chops_contract(const PipelineOp& op) {
  const auto& o = *op.get_if<T>();
  // An infinite or NaN scale or offset would spread into the table entries computed from it, so
  // such an operation does not meet the contract.
  return std::isfinite(o.scale) && std::isfinite(o.offset);
}
bool blend_contract(const PipelineOp& op) {
  const double a = op.get_if<op::BlendModule>()->alpha;
  // The second test catches doubles that are finite but too large for a single: 1e300 passes the
  // first and narrows to infinity.
  return std::isfinite(a) && std::isfinite(raster::traits::f64_to_f32(a));
}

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
  // The word holds the single's bit pattern, not a rounded integer, so an alpha of 0.5 becomes
  // 0x3F000000.
  return std::bit_cast<std::uint32_t>(static_cast<float>(op.get_if<op::BlendModule>()->alpha));
}
// Of the byte stages here this one alone names a word function, because its result depends on a
// value of the operation as well as on the two images.
constexpr GpuByteStage BLEND{"BlendModule", "blend_module.wgsl", blend_alpha, 8};

// Designated initializers must follow the field order of GpuOp, and a field left out keeps its
// default. Paste alone names a words writer, which gpu_param_words calls in place of
// gpu_append_params, so that writer has to append the parameter words itself. The stage pointers
// stay valid because the stages have static storage.
constexpr GpuOp ROWS[] = {
    {.kind = OpKind::Add, .shader = S::SecondImage, .params = chops_params<op::Add>,
     .contract = chops_contract<op::Add>},
    {.kind = OpKind::Subtract, .shader = S::SecondImage, .params = chops_params<op::Subtract>,
     .contract = chops_contract<op::Subtract>},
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
    {.kind = OpKind::Paste, .shader = S::SecondImage, .words = gpu_paste_words,
     .params = paste_params},
    {.kind = OpKind::AlphaComposite, .shader = S::SecondImage},
    {.kind = OpKind::CompositeModule, .shader = S::SecondImage, .params = composite_params},
    {.kind = OpKind::Merge, .shader = S::SecondImage, .effect = E::Target,
     .target = merge_target, .params = merge_params},
    // No shader of the single-chunk road.
    {.kind = OpKind::LogicalAnd},
    {.kind = OpKind::LogicalOr},
    {.kind = OpKind::LogicalXor},
    {.kind = OpKind::BlendModule, .byte_stage = &BLEND, .params = blend_params,
     .contract = blend_contract},
};

}  // namespace

// The span refers to a constant array of static storage, so callers may keep it for the life of
// the program.
std::span<const GpuOp> two_image_gpu_ops() { return ROWS; }

}  // namespace quarne::compute::pool_gpu
