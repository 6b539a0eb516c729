// Whether an image's pending operations can run end to end on the GPU on the
// image's own byte layout with results equal to the CPU's, and the memory a
// streamed job for it needs. Planning touches no GPU memory: it reads the
// device's limits and asks the same exactness questions as the batch road.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/layer.h"
#include "quarne/compute/pool_gpu/stream/pending_graph.h"
#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/pipeline_op.h"

namespace quarne::compute::pool_gpu::stream {

// Work items and operations one submission may add up over its main graph
// and all its auxiliary graphs.
inline constexpr std::uint64_t STREAM_MAX_WORK_ITEMS = 2'147'483'648;
inline constexpr std::uint64_t STREAM_MAX_OPERATIONS = 256;
// Pixels any one image of a streamed graph may hold.
inline constexpr std::uint64_t STREAM_MAX_GRAPH_PIXELS = 16'777'216;
inline constexpr std::size_t STREAM_MAX_AUX_DEPTH = 64;

struct GraphBounds {
  std::uint64_t work_items = 0;
  std::uint64_t operations = 0;
  // Adds one operation of `work` items; the error texts name which bound broke.
  Result<void> add(std::uint64_t work);
};

// The layout an operation runs under; General is the batch encoder's road on
// the transport layout (a paste with its source plan also has no switch).
// OutputOnly reads no source pixel and writes packed grey samples, so it
// runs on any layout.
enum class StageLayout : std::uint8_t {
  General,
  OutputOnly,
  LumaBand,
  LLookup,
  LOrderFilter,
  GreyPacked,
  RgbNative,
  RgbBlur,
  RgbGrayscale,
  LToRgba,
  ByteStage,
  Relocation,
};

struct Plan;

struct PlannedOp {
  Mode input_mode = Mode::L;
  PipelineOp op;
  std::shared_ptr<const Plan> aux;  // the second image's plan
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  StageLayout layout = StageLayout::General;
};

struct Plan {
  std::shared_ptr<const Image> image;  // the planned image, which owns `source.base_image`
  Mode source_mode = Mode::L;
  GpuPendingGraph source;  // source image, pixels or encoded length, size
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::vector<PlannedOp> ops;
  Mode output_mode = Mode::L;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint64_t gpu_bytes = 0;
  std::uint64_t host_bytes = 0;
  std::uint64_t metadata_bytes = 0;
  std::uint64_t work_items = 0;  // added to the bounds by this graph and its auxiliaries
  std::uint64_t operations = 0;
  std::uint32_t largest_pixels = 1;
};

// Channels of the byte layouts the streamed stages run on: "L" 1, "LA" 2,
// "RGB" 3, "RGBA", "CMYK" and "RGBX" 4.
std::optional<std::uint8_t> native_channels(Mode mode);

// Whether a stage of `layout` can run on the bytes of a `channels`-channel
// graph: the general road reads transport words, which are the stored bytes
// of the four-channel layouts alone; every other layout names its own.
bool layout_fits_channels(StageLayout layout, std::uint8_t channels);

struct Classified {
  StageLayout layout = StageLayout::General;
  std::shared_ptr<const Plan> aux;
};

// The layout one exactness-checked operation runs under on a `mode` image of
// the given size; a second image is planned at `depth` + 1 on the same
// bounds. ValueError "operation {} has no composed native {} layout" and the
// row-specific texts for refusals.
Result<Classified> classify_operation(const PipelineOp& op, Mode mode,
                                      std::uint32_t width, std::uint32_t height,
                                      const DeviceLimits& limits, std::size_t depth,
                                      GraphBounds& bounds);

// Plans `image` at auxiliary nesting `depth` (0 for a submitted image),
// advancing `bounds`. ValueError for refusals, DimensionError for sizes,
// the services' own errors unchanged.
Result<Plan> plan_graph_inner(const Image& image, const DeviceLimits& limits, std::size_t depth,
                              GraphBounds& bounds);

}  // namespace quarne::compute::pool_gpu::stream
