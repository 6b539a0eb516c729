// CPU entries of Autocontrast and Equalize and their per-band table builders,
// which the other back ends share.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/ops/params.h"

namespace quarne::compute::pool_cpu::ops::imageops {

// c × 256 entries stretching each band's [lo, hi] (after cutting `cutoff`
// percent of the counted pixels from each end) onto 0..255.
Result<std::vector<std::uint8_t>> autocontrast_lut(const DynamicImage& image,
                                                   const quarne::SharedImage& mask, double cutoff);
void apply_autocontrast_row(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                            unsigned c, std::span<const std::uint8_t> table);

using Histograms = std::array<std::array<std::uint32_t, 256>, 3>;
Histograms equalize_histogram(std::span<const std::uint8_t> bytes, unsigned step);
// step × 256 entries; none when the image, step and mask do not fit together.
std::optional<std::vector<std::uint8_t>> equalize_lut(const DynamicImage& image, unsigned step,
                                                      const DynamicImage* mask);
EntryResult op_equalize_with_mask(const DynamicImage& image, const quarne::SharedImage& mask);

EntryResult autocontrast(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult equalize(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

}  // namespace quarne::compute::pool_cpu::ops::imageops
