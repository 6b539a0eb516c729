// The byte operations on an image's own stored bytes, four samples to a
// 32-bit word and one dispatch: the inversions, posterize, solarize,
// duplicate, brightness, the ten two-image channel operations, the logical
// operations on "1", blend, the alpha composite, a uniform alpha on "LA" and
// "PA", and Multiply followed by Screen on one shared operand as one pass.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/mode.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// The channel count (bytes a pixel) when the operation may run on the
// image's stored bytes under the tracked mode text, else none.
std::optional<std::uint32_t> gpu_native_byte_op_channels(const PipelineOp& op,
                                                         raster::DynamicVariant storage,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::optional<Mode> mode);

// Words of the dispatch: rows of at most 1024 words, 16 × 16 workgroups.
struct NativeByteGrid {
  std::uint64_t byte_count = 0;
  std::uint64_t padded_size = 0;
  std::uint32_t word_count = 0;
  std::uint32_t row_words = 0;  // W
  std::uint32_t rows = 0;       // H
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
};
NativeByteGrid native_byte_grid(std::uint64_t byte_count);

// Runs `op` (with `second` as its operand image, or the source of an alpha
// composite) on `image`'s bytes; `fused` runs Multiply then Screen with the
// same operand in one pass.
Result<raster::DynamicImage> execute_native_byte_op(GpuInner& gpu, const PipelineOp& op,
                                                    const raster::DynamicImage& image,
                                                    const raster::DynamicImage* second,
                                                    std::uint32_t channels,
                                                    std::optional<Mode> mode,
                                                    bool fused, BufferPool& set);

// Whether the entry below may take the operation (by kind only).
bool gpu_native_byte_op_candidate(const PipelineOp& op);

// What the entry below runs: the operation executed (the first of a fused
// pair), its operand, the channel count and the fused flag.
struct NativeByteOffer {
  const PipelineOp* op = nullptr;
  SharedDynamicImage second;
  std::uint32_t channels = 0;
  bool fused = false;
};
std::optional<NativeByteOffer> gpu_native_byte_op_offer(std::span<const PipelineOp> ops,
                                                        const raster::DynamicImage& image,
                                                        std::optional<Mode> mode);

// The batch entry's case: none when the batch is not one admitted byte
// operation (or the fusable pair), else the path's result or error, which is
// the batch's.
std::optional<Result<raster::DynamicImage>> gpu_native_byte_op(
    GpuInner& gpu, std::span<const PipelineOp> ops, const raster::DynamicImage& image,
    std::optional<Mode> mode);

}  // namespace quarne::compute::pool_gpu
