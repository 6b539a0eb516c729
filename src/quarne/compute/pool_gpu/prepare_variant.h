// Which shader variant batch preparation writes an operation's words and
// arena slots for: the fused pairs, the first pass of the multi-pass
// operations, the packed and native layouts the batch proved, else the
// registry's own shader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/layout_facts.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// What the chunk's output plans say about its layout.
struct GpuOutputPlans {
  bool rgb = false;           // native RGB output plan present
  bool la_transform = false;  // native LA transform output plan present
  bool cover = false;         // packed native Cover output plan present
  // Per operation, the transport mode code it reads; empty when unknown.
  std::span<const std::uint32_t> mode_codes = {};
  // Per operation, the proven marker of a filtered "F" Resize, else 0;
  // empty when unknown.
  std::span<const std::uint32_t> typed_markers = {};
  // Per operation, whether a Transform samples at host-computed positions,
  // as the batch's road decided it; empty when unknown.
  std::span<const std::uint8_t> geometry = {};
};

// The variant for samples of a transport mode code: float, INT32 and 16-bit
// samples take the typed resize passes, whose shaders carry the exact
// arithmetic the byte passes leave out (INT32 and 16-bit ones without the
// float roads, float ones whose proven marker is known and not ordered
// without the ordered emulation), and a 5x5 kernel on "I" words its own
// shader (the software device compiles every road a shader holds). Other
// variants are returned as they are. `marker` is the operation's proven
// typed resize marker, or 0 when unknown.
std::string_view gpu_variant_for_mode(std::string_view variant, std::uint32_t mode_code,
                                      std::uint32_t marker = 0);

// The variant of operation i of a chunk whose running input is w × h. The
// second operation of a fused pair takes its own turn (it is merged when
// encoding).
std::string_view gpu_prepare_variant(std::span<const PipelineOp> ops, std::size_t i,
                                     const GpuLayoutFacts& facts, const GpuOutputPlans& plans,
                                     std::optional<Mode> mode, std::uint32_t w,
                                     std::uint32_t h);

}  // namespace quarne::compute::pool_gpu
