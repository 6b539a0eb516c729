// CPU entry of Pad: scale into a box keeping the aspect ratio, then centre on
// a canvas of one fill colour.
#pragma once
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::imageops {

// A placement offset: the free room times the centering clamped to [0, 1],
// rounded half to even; never negative.
std::uint64_t pad_offset(double room, double centering);

// Whether a Pad without a fill colour pads with transparent black (else
// opaque black): pixels kept in grey-alpha or four-byte 8-bit storage, and
// "RGBX" and "CMYK", whose fourth byte is no alpha. The storage decides,
// not a mode's name, which pixels in their storage's own mode may lack.
bool pad_fills_transparent(DynamicVariant storage, const ModeArg& mode);

EntryResult pad(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::imageops
