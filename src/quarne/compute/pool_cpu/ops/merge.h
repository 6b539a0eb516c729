// CPU entry of Merge: single-band images interleaved into the pixels of a
// multi-band mode.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::effects {

// n pixels of c (2 to 4) planes interleaved into out (n × c bytes), 16 pixels
// a vector step; `flip` is xor-ed into every sample of planes 1 and up.
void interleave_planes(const std::array<const std::uint8_t*, 4>& src, unsigned c, std::uint8_t flip,
                       std::size_t n, std::uint8_t* out);

EntryResult merge(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::effects
