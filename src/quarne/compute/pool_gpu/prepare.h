// Preparation of one chunk of a GPU batch: every operation's shader variant
// (compiled on first use), its input and output size, its uniform words in
// the parameter arena, and its second image, third image and lookup table in
// the three storage arenas. Inputs the batch's auxiliary cache already holds
// are referred to where the cache put them; the chunk appends the rest after
// the cache's words, and then uploads what it appended.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/aux_images.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/pipeline_cache.h"
#include "quarne/compute/pool_gpu/native/output_plans.h"
#include "quarne/compute/pool_gpu/prepare_variant.h"
#include "quarne/compute/pool_gpu/resize_coeffs.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu {

class GpuInner;
class GpuDevice;
struct BufferPool;

// What a chunk starts from.
struct ChunkStart {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mode_code = 0;  // transport mode code
  std::optional<Mode> mode;
  std::uint64_t pixel_capacity = 0;  // of the working-buffer set
  std::uint64_t params_alignment = 256;
  // The mean byte a Contrast of the batch centres on, proven by the host.
  std::optional<std::uint8_t> contrast_midpoint;
  std::uint64_t storage_alignment = 256;
  std::uint32_t max_workgroups = 65'535;  // the adapter's limit per dimension
  std::uint64_t max_binding = 134'217'728;  // storage-buffer binding size
  std::uint64_t max_buffer = 268'435'456;
  // The batch's shared inputs, already uploaded at the start of each arena
  // buffer; none when the batch has no cache.
  const GpuAuxiliaryCache* cache = nullptr;
  // The batch's typed resizes were proven exact in double precision, or as
  // a compact whole-ratio Box; their tables are then double-precision words.
  bool f64_resize_proof = false;
  bool compact_box_proof = false;
  // What the proofs know of the batch's "F" resizes; their markers follow.
  TypedResizeFacts typed_resize;
  GpuLayoutFacts facts;
  // The packed output plan of a native Cover, planned by the policy.
  std::optional<NativeCoverPackedDispatch> cover_plan;
  // Per operation of the chunk, whether a Transform samples at
  // host-computed positions, as the batch's road decided it; empty: worked
  // out where asked.
  std::span<const std::uint8_t> geometry;
};

// The source rows a boxed Resize's vertical table reads: its horizontal
// pass computes only these.
struct BoxedCrop {
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  bool operator==(const BoxedCrop&) const = default;
};

// The output plan of a native Expand alone in its chunk: interleaved bytes
// of `channels` a pixel in 256-invocation groups over their words; none when
// the words do not fit 32 bits or the groups exceed the adapter's limit.
std::optional<NativeExpandDispatch> plan_gpu_expand_output(std::uint32_t w, std::uint32_t h,
                                                           std::uint32_t channels,
                                                           std::uint32_t max_workgroups);

// The host half of a prepared chunk: the parameter arena, the chunk's own
// words of the three storage arenas, and per operation its sizes and slices.
// Storage slices are byte ranges of the whole arena buffer: the cache's
// words come first, the chunk's after them.
struct PreparedParams {
  WordArena words;
  WordArena second_words;
  WordArena third_words;
  WordArena lut_words;
  std::vector<ArenaSlice> params_slices;  // per operation, in bytes
  std::vector<std::optional<ArenaSlice>> second_image_slices;
  std::vector<std::optional<ArenaSlice>> third_image_slices;
  std::vector<std::optional<ArenaSlice>> lut_slices;
  // Resize tables in the second-image arena (Resize, ResizeBox, Fit, Pad).
  std::vector<std::optional<CoeffRanges>> coefficient_slices;
  std::vector<std::optional<BoxedCrop>> boxed_crops;
  std::vector<std::optional<Dims>> pad_contain_sizes;  // Pad: the resized picture's size
  std::vector<Dims> input_sizes;
  std::vector<Dims> output_sizes;
  std::vector<std::uint32_t> mode_codes;  // the transport mode code each operation reads
  std::vector<std::uint32_t> typed_markers;  // a filtered "F" Resize's proven marker, else 0
  std::vector<std::uint8_t> geometry;  // the chunk start's, copied
  Dims final_size{0, 0};
  // A one-operation chunk of a native Expand.
  std::optional<NativeExpandDispatch> expand_plan;
  // The output plans of the packed native layouts the batch proved.
  std::optional<NativeOutputLayout> rgb_plan;
  std::optional<NativeOutputLayout> la_transform_plan;
  std::optional<NativeLumaTransformOutputPlan> luma_transform_plan;
  std::optional<NativeCoverPackedDispatch> cover_plan;  // the batch's, copied

  GpuOutputPlans plans() const {
    return {rgb_plan.has_value(), la_transform_plan.has_value(), cover_plan.has_value(),
            mode_codes, typed_markers, geometry};
  }

  // Bytes this chunk appended to the three storage arenas.
  std::uint64_t appended_bytes() const {
    return 4 * (std::uint64_t{second_words.size()} + third_words.size() + lut_words.size());
  }
};

// Walks the chunk: each operation's output size (checked against the
// working set), its words and its auxiliary slots. Operations and auxiliary
// entries pair index for index. `lookup_slots` says per operation whether
// its shader reads a lookup table (empty: none does).
Result<PreparedParams> prepare_gpu_params(std::span<const PipelineOp> ops,
                                          std::span<const AuxiliaryImages> aux,
                                          const ChunkStart& start,
                                          std::span<const std::uint8_t> lookup_slots = {});

// Whether a pipeline of the variant reads a lookup table: its layout puts
// the output at binding 1 and the table at binding 3, and it is not one of
// the resize passes, whose binding 3 is a coefficient table.
bool gpu_pipeline_takes_lookup(const CachedPipeline& pipeline);

// The coefficient table a resize pass of the variant binds, as a byte range
// of the second-image arena: the horizontal table for the horizontal passes,
// the vertical one for the others; none for a variant that is no resize pass
// or an operation without tables.
std::optional<ArenaSlice> gpu_resize_pass_table(std::string_view variant,
                                                const std::optional<CoeffRanges>& ranges);

struct PreparedGpuBatch {
  std::vector<std::shared_ptr<const CachedPipeline>> pipelines;  // per operation
  PreparedParams params;
  std::uint64_t params_bytes = 0;  // the uploaded parameter arena
  // Whether each storage arena buffer holds words for this chunk; a slice
  // may only be bound when its arena does.
  bool has_second_arena = false;
  bool has_third_arena = false;
  bool has_lut_arena = false;
};

struct ReusableGpuBuffer;

// Writes an arena buffer: the cache's words at offset 0, the chunk's after
// them. The buffer grows to the words rounded up to the alignment; the
// cache's words are written when the buffer was replaced or when
// `cache_uploaded` is false. Answers whether the arena holds any word.
Result<bool> upload_gpu_arena(GpuDevice& device, ReusableGpuBuffer& buffer,
                              std::string_view label, std::span<const std::uint32_t> cache_words,
                              std::span<const std::uint32_t> chunk_words,
                              std::uint64_t alignment, bool cache_uploaded);

// Uploads the batch's three cache arenas, each only when it holds a word.
Result<void> upload_gpu_auxiliary_cache(GpuDevice& device, BufferPool& set,
                                        const GpuAuxiliaryCache& cache,
                                        std::uint64_t storage_alignment);

// Resolves every operation's pipeline, prepares the chunk and uploads its
// words: the parameters at the start of the parameter buffer, each storage
// arena's words after the cache's. A buffer too small is replaced, and only
// then are the cache's words written into it again.
Result<PreparedGpuBatch> prepare_gpu_batch(GpuInner& gpu, BufferPool& set,
                                           std::span<const PipelineOp> ops,
                                           std::span<const AuxiliaryImages> aux,
                                           const ChunkStart& start);

}  // namespace quarne::compute::pool_gpu
