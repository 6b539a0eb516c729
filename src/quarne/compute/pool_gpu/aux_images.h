// The second and third images of a GPU batch: the other operand of a
// channel operation, the pasted image and its mask, the bands of a merge,
// and the tables and random fields the GPU reads in the form of an image.
// They are gathered once per batch, checked for size and storage, and the
// ones several operations share are packed once into three word arenas.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/host_tables.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/ops/params.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

// One operation's extra inputs; null when absent. Entries that hold the same
// shared image hold the same object.
struct AuxiliaryImages {
  SharedDynamicImage second;
  SharedDynamicImage third;
};

// The inputs of an operation applied to a width × height image. The control
// canvas is the host-drawn image the drawing operations read.
Result<AuxiliaryImages> extract_auxiliary_images(const PipelineOp& op, std::uint32_t width,
                                                 std::uint32_t height,
                                                 const raster::DynamicImage* control_canvas);

// Bytes of the distinct second and third images, each counted once however
// many operations share it.
std::uint64_t auxiliary_image_bytes(std::span<const AuxiliaryImages> aux);

// Size rules at the size of the image the operation applies to.
bool gpu_auxiliary_shapes_are_safe(const PipelineOp& op, const raster::DynamicImage* second,
                                   const raster::DynamicImage* third, std::uint32_t width,
                                   std::uint32_t height);

// Storage rules for an input of the storage kind (gpu_storage_kind).
bool gpu_auxiliary_modes_are_safe_for_color(const PipelineOp& op, std::uint32_t input_kind,
                                            const raster::DynamicImage* second,
                                            const raster::DynamicImage* third,
                                            std::optional<Mode> mode);

// Bound of the three arenas together, in bytes.
inline constexpr std::uint64_t AUX_ARENA_LIMIT_BYTES = 67'108'864;

// The shared inputs of one batch in RGBA transport words, each cached once.
// Images are keyed by object identity, lookup tables by their contents.
struct GpuAuxiliaryCache {
  WordArena second_words;
  WordArena third_words;
  WordArena lut_words;
  std::map<const raster::DynamicImage*, ArenaSlice> second_slices;
  std::map<const raster::DynamicImage*, ArenaSlice> third_slices;
  std::map<LutWords, ArenaSlice> lut_slices;

  // Only inputs used at least twice are cached; one that would take the
  // arenas past the bound is left to the chunk that uses it.
  static Result<GpuAuxiliaryCache> from_batch(std::span<const PipelineOp> ops,
                                              std::span<const AuxiliaryImages> aux,
                                              std::uint32_t source_mode_code,
                                              std::uint64_t pixel_capacity,
                                              std::uint64_t alignment);

  std::uint64_t total_words() const {
    return second_words.size() + third_words.size() + lut_words.size();
  }
};

}  // namespace quarne::compute::pool_gpu
