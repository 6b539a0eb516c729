// CPU entries of the conversions a pipeline records: Convert, ConvertLab,
// RemapPalette, and the grey and colorize entries of the image-ops family.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops {

namespace color {
EntryResult convert(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult convert_lab(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult remap_palette(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
}  // namespace color

namespace imageops {
// Any mode to 8-bit grey; the mode text says how the stored bytes are read.
Result<raster::Luma8Buffer> op_grayscale(const DynamicImage& image, const ModeArg& mode);
EntryResult grayscale(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// Red, green and blue tables of 256 entries each, ramping black → (mid →) white.
std::array<std::uint8_t, 768> colorize_lut(Rgb8 black, Rgb8 white, std::optional<Rgb8> mid,
                                           std::uint8_t blackpoint, std::uint8_t midpoint,
                                           std::uint8_t whitepoint);
EntryResult colorize(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
}  // namespace imageops

}  // namespace quarne::compute::pool_cpu::ops
