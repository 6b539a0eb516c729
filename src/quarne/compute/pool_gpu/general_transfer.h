// How the general GPU road moves pixels: the layout the source is uploaded
// in and the layout the result is read back from, both chosen by the
// batch's layout facts, and the shaping of what is read back.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/layout_facts.h"
#include "quarne/compute/pool_gpu/prepare.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/pipeline_op.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

class GpuInner;
class GpuDevice;
struct BufferPool;

enum class SourceTransport : std::uint8_t {
  None,           // the batch reads no source pixel
  Luma16,         // 16-bit grey words, byte-exchanged for the big-endian modes
  Luma16Numeric,  // 16-bit grey words as numbers
  NativeChannels, // the image's own interleaved bytes
  PackedLuma,     // grey samples four to a word
  Standard,       // RGBA transport words
};

struct SourceUpload {
  SourceTransport transport = SourceTransport::Standard;
  std::uint8_t channels = 4;  // of NativeChannels
  std::string_view too_large = "GPU channel input is too large";
  // The pixel a leading PutPixel wrote, applied to the uploaded LA bytes.
  std::optional<SharpnessPutPixel> la_patch;
};

// The first upload layout that applies to the batch.
// `la_patch` is the pixel of a PutPixel the batch's normalisation absorbed
// into an LA Sharpness.
SourceUpload choose_gpu_source_upload(std::span<const PipelineOp> ops,
                                      const raster::DynamicImage& image,
                                      const GpuLayoutFacts& facts,
                                      std::optional<Mode> mode,
                                      std::optional<SharpnessPutPixel> la_patch = std::nullopt);

// Uploads the source into the set's first image buffer in the chosen layout
// and answers the bytes moved.
Result<std::uint64_t> upload_gpu_source(GpuDevice& device, BufferPool& set,
                                        const raster::DynamicImage& image,
                                        const SourceUpload& upload,
                                        std::optional<Mode> mode);

enum class ResultTransport : std::uint8_t {
  Cover,            // rows of a native Cover's packed output plan
  NativeChannels,   // interleaved bytes of `channels` a pixel
  Luma16,
  Luma16Numeric,
  PackedLuma,
  LumaAlphaFromRgba,  // bytes 0 and 3 of each transport word
  Standard,           // RGBA transport words, RGB for an RGB source
};

struct ResultReadback {
  ResultTransport transport = ResultTransport::Standard;
  std::uint8_t channels = 4;
  std::uint64_t bytes = 0;  // copied from the result buffer
  CoverRowLayout cover;     // of Cover
};

// How the result of the last chunk leaves the device, for its output size.
Result<ResultReadback> choose_gpu_result_readback(std::span<const PipelineOp> ops,
                                                  const GpuLayoutFacts& facts,
                                                  const PreparedParams& last_chunk,
                                                  std::optional<Mode> mode,
                                                  std::uint32_t width, std::uint32_t height);

// Reads the result back and gives it the layout the CPU would.
Result<raster::DynamicImage> read_gpu_result(GpuInner& gpu, GpuBuffer& buffer,
                                             const ResultReadback& readback,
                                             std::span<const PipelineOp> ops,
                                             raster::DynamicVariant source,
                                             std::uint32_t final_mode_code,
                                             std::optional<Mode> mode,
                                             std::uint32_t width, std::uint32_t height);

}  // namespace quarne::compute::pool_gpu
