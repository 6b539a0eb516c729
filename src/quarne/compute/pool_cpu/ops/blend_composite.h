// CPU entries of BlendModule (a constant-weight mix of two images) and
// CompositeModule (a mix weighted per pixel by a mask image).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quarne/compute/pool_cpu/ops/entry.h"
#include "quarne/raster/buffer.h"

namespace quarne::compute::pool_cpu::ops::effects {

EntryResult blend_module(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult composite_module(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

// out[i] = a[i] + alpha·(b[i] − a[i]) with one rounding, clamped to 0..255 and
// truncated; NaN gives 0.
void blend_bytes(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t n,
                 float alpha);
// The same one byte at a time through the library fma: the reference.
void blend_bytes_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                        std::size_t n, float alpha);

// One weight byte per mask pixel: the grey form of the mask, or with
// from_alpha the alpha of its RGBA form.
Result<raster::Luma8Buffer> composite_mask(const DynamicImage& mask, bool from_alpha);

// The composite on the stored bytes of same-variant 8-bit images with a mask
// whose weight byte can be read in place; none when that does not apply.
std::optional<DynamicImage> composite_native_byte_fast_path(const DynamicImage& first,
                                                            const DynamicImage& second,
                                                            const DynamicImage& mask,
                                                            bool from_alpha);

}  // namespace quarne::compute::pool_cpu::ops::effects
