// Native paths that move whole pixels without changing them: the row flip
// of one- and two-byte images (whole words of rows padded to words), the
// seven transposes of packed three-byte RGB, and the RGBA transposes (a
// top-to-bottom flip always, the other methods where the device maps its
// primary buffers, through the mapped upload).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarne/compute/pool_gpu/device.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// Layout class of a lone Flip: 0 "1", 1 "L", 2 "P", 3 "LA", 4 "PA", 5 RGB,
// 6 RGBA, 7 none.
inline constexpr std::uint8_t NATIVE_FLIP_NONE = 7;
std::uint8_t gpu_native_flip_format(std::span<const PipelineOp> ops,
                                    raster::DynamicVariant storage,
                                    std::optional<Mode> mode);

// Rows stored one after another, each starting on a word boundary.
struct NativeFlipPlan {
  std::uint64_t row_bytes = 0;      // width × bytes per pixel
  std::uint64_t padded_size = 0;    // total words × 4
  std::uint32_t words_per_row = 0;  // ceil(row bytes / 4)
  std::uint32_t total_words = 0;    // height × words per row
  std::uint32_t workgroups_x = 0;
  std::uint32_t workgroups_y = 0;
  bool operator==(const NativeFlipPlan&) const = default;
};
std::optional<NativeFlipPlan> plan_native_byte_flip_dispatch(std::uint32_t width,
                                                             std::uint32_t height,
                                                             std::uint8_t bytes_per_pixel,
                                                             const DeviceLimits& limits);

struct PackedRgbTransposeLayout {
  std::uint64_t rgb_bytes = 0;    // 3 · pixels
  std::uint32_t padded_size = 0;  // rgb bytes rounded up to a multiple of 4
  std::uint32_t workgroups = 0;   // ceil(pixels / 512)
  bool operator==(const PackedRgbTransposeLayout&) const = default;
};
std::optional<PackedRgbTransposeLayout> packed_rgb_transpose_layout(std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint32_t max_workgroups);

bool mapped_rgba_transpose_is_supported(std::span<const PipelineOp> ops,
                                        raster::DynamicVariant storage,
                                        std::optional<Mode> mode, bool mapped);

// The tiled RGB shader serves this transpose of an out_w × out_h output.
bool native_rgb_transpose_is_tiled(TransposeMethod method, std::uint32_t out_w,
                                   std::uint32_t out_h, std::uint32_t max_workgroups);

Result<raster::DynamicImage> execute_native_byte_flip(GpuInner& gpu,
                                                      const raster::DynamicImage& image,
                                                      std::uint8_t layout_class,
                                                      const NativeFlipPlan& plan,
                                                      BufferPool& set);

// The source of a transpose: packed RGB with its layout, or RGBA (no layout).
struct NativeTransposeSource {
  const raster::DynamicImage* image = nullptr;
  std::optional<PackedRgbTransposeLayout> rgb;
};
Result<raster::DynamicImage> execute_native_transpose_with_upload(
    GpuInner& gpu, const PipelineOp& transpose, const NativeTransposeSource& source,
    BufferPool& set, bool mapped);

// Writes the source into the set's mapped-input buffer (made or grown to the
// padded size), mapped for writing, zero-padded and unmapped again.
Result<void> upload_native_transpose_mapped(GpuInner& gpu, std::span<const std::uint8_t> source,
                                            std::uint64_t byte_count, std::uint64_t padded_size,
                                            BufferPool& set);

// What the batch entry does with a one-operation batch of Flip, Mirror or
// Transpose: nothing (another road decides), refuse it to the host with a
// reason, or the native path's result or error, which is the batch's.
struct NativeGeometryOutcome {
  std::optional<std::string> refusal;
  std::optional<Result<raster::DynamicImage>> result;
  bool applies() const { return refusal || result; }
};
NativeGeometryOutcome gpu_native_flip_transpose(GpuInner& gpu, std::span<const PipelineOp> ops,
                                                const raster::DynamicImage& image,
                                                std::optional<Mode> mode);

// Whether the entry above may take the operation (by kind only).
bool gpu_native_flip_transpose_candidate(const PipelineOp& op);

}  // namespace quarne::compute::pool_gpu
