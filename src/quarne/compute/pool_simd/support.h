// The per-image support contract: whether the vectorised kernels give the
// CPU's bytes for one operation on one concrete image and tracked mode. It
// reads only the storage variant, size, sample count, payload and mode text,
// never pixels, and never fails: any doubt is a no, which routes to the CPU.
#pragma once
#include "quarne/compute/mod.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

bool simd_supports_for_image(const raster::DynamicImage& image, const PipelineOp& op,
                             const ModeText& mode);
// The rule of op's key alone, without asking the registry for an adapter.
bool simd_image_rule(const raster::DynamicImage& image, const PipelineOp& op,
                     const ModeText& mode);

// The grey kernels take the image: a grey layout and exactly its bytes.
bool native_grayscale_supported_for_image(const raster::DynamicImage& image, const ModeText& mode);

// The image takes channel operations, and the operand's mode implies the same
// channel count and its size is the image's.
bool simd_chops_operands_supported(const raster::DynamicImage& image, const SharedImage& operand,
                                   const ModeText& mode);

// A 16-bit grey image the offset kernel takes: width × height samples below 2^31.
bool has_vectorized_luma16_offset(const raster::DynamicImage& image, const ModeText& mode);

// Channel count of a single pixel write.
std::optional<std::uint8_t> native_putpixel_layout(raster::DynamicVariant v, const ModeText& mode);

}  // namespace quarne::compute::pool_simd
