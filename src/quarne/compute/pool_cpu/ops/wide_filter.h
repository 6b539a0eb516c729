// Neighbourhood filters on wide grey samples, 32-bit signed "I" and 16-bit
// "I;16": ranks, box passes and the mode filter on the samples' own values,
// never on their byte lanes. Kernels on them live with the 8-bit kernels.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/compute/pool_cpu/ops/rank_counter.h"

namespace quarne::compute::pool_cpu::ops::filter {

enum class WideGrey : std::uint8_t { I32, U16 };

// The wide sample kind of an image: "I" (32-bit words in 4-byte storage) or
// 16-bit grey storage; nothing for every other image.
std::optional<WideGrey> wide_grey(const DynamicImage& image, const ModeArg& mode);

// The sample of rank win.t in the clamped square window of every pixel.
EntryResult wide_rank(const DynamicImage& image, WideGrey kind, const sliding::Window& win);

// The box passes of the 8-bit blur with the same weights and rounding,
// formed exactly on the wide values; "I" sums are divided by the weights'
// own total, so a constant image stays that constant.
EntryResult wide_box_blur(const DynamicImage& image, WideGrey kind, std::uint32_t passes,
                          float radius_x, float radius_y);

// The most frequent value of the clipped square window when it occurs at
// least three times (the lowest on ties), else the pixel's own value.
EntryResult wide_mode_filter(const DynamicImage& image, WideGrey kind, std::uint32_t radius);

}  // namespace quarne::compute::pool_cpu::ops::filter
