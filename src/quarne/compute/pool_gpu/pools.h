// Working-buffer sets and staging buffers: what one batch binds and reads
// back through, kept idle between batches within byte bounds.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quarne/compute/pool_gpu/layer.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_gpu {

// Largest idle memory the pools keep, and how many entries.
inline constexpr std::uint64_t WORKING_POOL_MAX_BYTES = 134'217'728;
inline constexpr std::size_t WORKING_POOL_MAX_SETS = 4;
inline constexpr std::uint64_t STAGING_POOL_MAX_BYTES = 67'108'864;
inline constexpr std::size_t STAGING_POOL_MAX_BUFFERS = 2;

// A new buffer, or the worded error of a layer that made none.
Result<BufferPtr> make_buffer(GpuDevice& device, std::string_view label, std::uint64_t size,
                              std::uint32_t usage);

// A buffer that only grows, with its byte capacity.
struct ReusableGpuBuffer {
  BufferPtr buffer;
  std::uint64_t capacity = 0;

  // Makes room for max(bytes, 1) rounded up to max(align, 4); never shrinks.
  Result<void> ensure_capacity(GpuDevice& device, std::string_view label, std::uint32_t usage,
                               std::uint64_t bytes, std::uint64_t align);
};

// Every buffer one batch needs for images of up to `capacity` pixels.
struct BufferPool {
  BufferPtr buf_a;
  BufferPtr buf_b;
  BufferPtr img2;
  BufferPtr img3;
  BufferPtr lut;
  BufferPtr histogram;
  ReusableGpuBuffer params;
  ReusableGpuBuffer batch_img2;
  ReusableGpuBuffer batch_img3;
  ReusableGpuBuffer batch_lut;
  BufferPtr mapped_upload;  // absent until a mapped upload needs one
  std::uint64_t mapped_upload_size = 0;
  std::uint32_t capacity = 0;

  // extra_usage is added to the two ping-pong buffers (map-read on devices
  // whose primary buffers can be mapped).
  static Result<BufferPool> create(GpuDevice& device, std::uint32_t capacity,
                                   std::uint32_t extra_usage);
  std::uint64_t retained_bytes() const;

  // ---- uploads into buf_a from byte 0, through the device's queue. Each
  // checks first and writes nothing when a check fails.
  // RGBA transport of any storage (8-bit RGB gets alpha 255; the rest is
  // converted to 8-bit RGBA).
  Result<void> upload_standard_image(GpuDevice& device, const raster::DynamicImage& image);
  Result<void> upload_rgba(GpuDevice& device, const raster::Rgba8Buffer& image);
  Result<void> upload_packed_luma8(GpuDevice& device, const raster::Luma8Buffer& image);
  // "I;16B" and "I;16N" samples are byte-exchanged into the low half.
  Result<void> upload_luma16(GpuDevice& device, const raster::Luma16Buffer& image,
                             std::optional<Mode> mode);
  Result<void> upload_luma16_numeric(GpuDevice& device, const raster::Luma16Buffer& image);
  // The image's own interleaved bytes; the patch replaces the two bytes of
  // one LA pixel at its byte offset.
  struct LaPatch {
    std::uint64_t offset = 0;
    std::uint8_t bytes[2] = {0, 0};
  };
  Result<void> upload_native_channel_bytes_with_la_patch(GpuDevice& device, std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::uint8_t channels,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::optional<LaPatch> patch);
  Result<void> upload_packed_rgb(GpuDevice& device, std::span<const std::uint8_t> rgb,
                                 std::uint64_t expected_bytes, std::uint64_t rounded_bytes);
};

struct StagingBuffer {
  BufferPtr buffer;
  std::uint64_t size = 0;
};

// Where a result is read from: the result buffer itself when it can be
// mapped, else a staging buffer the result is copied into first.
struct ReadbackTarget {
  GpuBuffer* direct = nullptr;  // set when there is no staging buffer
  std::optional<StagingBuffer> staging;

  GpuBuffer& buffer() { return staging ? *staging->buffer : *direct; }
};

}  // namespace quarne::compute::pool_gpu
