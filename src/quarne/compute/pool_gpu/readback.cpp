// Reading results back from the GPU and shaping them into images.
#include <cstring>

#include "common/alloc.h"
#include "common/format.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/telemetry.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_gpu {

namespace {

// Passed to the mapping wait by with_mapped_view, which every readback below goes through.
constexpr std::string_view STEP = "GPU readback";

// The received length comes first, then the expected one. Used by the readbacks that transfer four
// bytes a pixel.
ZudError length_mismatch(std::uint64_t got, std::uint64_t want) {
  return ZudError::value(
      common::format("GPU readback byte length {} does not match image size {}", got, want));
}

// `bytes` zeroed output bytes, counted like a checked pixel buffer.
Result<raster::ByteSamples> counted_bytes(std::uint64_t bytes) {
  // Only an allocation that succeeded is recorded, so a failed one leaves the telemetry unchanged.
  auto v = raster::zeroed_bytes(static_cast<std::size_t>(bytes));
  if (v) record_pipeline_allocation(bytes);
  return v;
}

// Maps bytes 0..n, gives the view to f and unmaps whatever f returns.
template <class F>
auto with_mapped_view(GpuInner& g, GpuDevice& device, std::uint64_t n, GpuBuffer& buffer, F&& f)
    -> decltype(f(std::span<const std::uint8_t>{})) {
  // When mapping fails, f is never called and there is nothing to unmap. The return type of f must
  // therefore be one that can also hold an error.
  if (auto r = g.wait_for_buffer_mapping(n, buffer, MapMode::Read, STEP); !r)
    return fail(r.error());
  // The result is held until after the unmap, so an error returned by f still releases the
  // mapping. The view ends with that unmap: f has to copy what it needs and must not return
  // anything that points into it.
  auto result = f(device.mapped_view(buffer, n));
  device.unmap(buffer);
  return result;
}

}  // namespace

// Both branches transfer four bytes a pixel. Without `rgb` the bytes are copied whole into an RGBA
// image; with it the fourth byte of each pixel is dropped on the host.
Result<raster::DynamicImage> GpuInner::readback_to_image(std::uint32_t width,
                                                         std::uint32_t height, GpuBuffer& buffer,
                                                         bool rgb) {
  auto dims = transport_image_checks(width, height);
  if (!dims) return fail(dims.error());
  const std::uint64_t n = 4 * dims->pixel_count;
  if (!rgb) {
    return with_mapped_view(*this, *device_, n, buffer,
                            [&](std::span<const std::uint8_t> view) -> Result<raster::DynamicImage> {
      // The copy below reads n bytes, so a view of another length has to be turned away first.
      if (view.size() != n) return fail(length_mismatch(view.size(), n));
      auto b = raster::Rgba8Buffer::create(width, height);
      if (!b) return fail(b.error());
      std::memcpy(b->inner_pixels_mut().data(), view.data(), n);
      return raster::DynamicImage(std::move(*b));
    });
  }
  return with_mapped_view(*this, *device_, n, buffer,
                          [&](std::span<const std::uint8_t> view) -> Result<raster::DynamicImage> {
    if (view.size() != n) return fail(length_mismatch(view.size(), n));
    auto out = counted_bytes(3 * dims->pixel_count);
    if (!out) return fail(out.error());
    std::uint8_t* d = out->data();
    // Pixel 1, for example, is read from bytes 4 to 6 and written to bytes 3 to 5; byte 7 is
    // skipped.
    for (std::uint64_t i = 0; i < dims->pixel_count; ++i) {
      d[3 * i] = view[4 * i];
      d[3 * i + 1] = view[4 * i + 1];
      d[3 * i + 2] = view[4 * i + 2];
    }
    auto b = raster::Rgb8Buffer::from_raw(width, height, std::move(*out));
    // The buffer was sized as 3 bytes a pixel from the same checked dimensions, so a refusal here
    // is reported as an internal error and not as a bad value.
    if (!b) return fail(ZudError::internal("GPU readback buffer does not hold the image"));
    return raster::DynamicImage(std::move(*b));
  });
}

// Reads one byte a pixel. The transfer length and the pixel count are kept apart: the view is
// checked against the first, but only the second is copied, so bytes after the last pixel are
// ignored.
Result<raster::DynamicImage> GpuInner::readback_to_luma8(std::uint32_t width,
                                                         std::uint32_t height, GpuBuffer& buffer) {
  auto n = compact_luma8_transfer_bytes(width, height);
  if (!n) return fail(n.error());
  // Widened before multiplying, because the product of two 32-bit sides can exceed 32 bits: 70,000
  // × 70,000 is 4.9 billion.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  return with_mapped_view(*this, *device_, *n, buffer,
                          [&](std::span<const std::uint8_t> view) -> Result<raster::DynamicImage> {
    if (view.size() != *n)
      return fail(ZudError::value(common::format(
          "GPU packed-luma readback byte length {} does not match expected size {}", view.size(),
          *n)));
    auto out = raster::zeroed_bytes(static_cast<std::size_t>(pixels));
    if (!out) return fail(out.error());
    std::memcpy(out->data(), view.data(), pixels);
    return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*out), 1, false);
  });
}

// Takes luma from the first byte of each four-byte pixel and alpha from the last. Pixel 1 is read
// from bytes 4 and 7 and stored at bytes 2 and 3.
Result<raster::DynamicImage> GpuInner::readback_to_luma_alpha_from_rgba_transport(
    std::uint32_t width, std::uint32_t height, GpuBuffer& buffer) {
  auto dims = transport_image_checks(width, height);
  if (!dims) return fail(dims.error());
  const std::uint64_t n = 4 * dims->pixel_count;
  return with_mapped_view(*this, *device_, n, buffer,
                          [&](std::span<const std::uint8_t> view) -> Result<raster::DynamicImage> {
    if (view.size() != n) return fail(length_mismatch(view.size(), n));
    auto out = counted_bytes(2 * dims->pixel_count);
    if (!out) return fail(out.error());
    std::uint8_t* d = out->data();
    for (std::uint64_t i = 0; i < dims->pixel_count; ++i) {
      d[2 * i] = view[4 * i];
      d[2 * i + 1] = view[4 * i + 3];
    }
    return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*out), 2, false);
  });
}

namespace {

// Each sample sits in the first two bytes of a four-byte group; the other two are ignored. The
// pixel count comes from the byte length, so the caller must already have matched that length to
// width × height, or the loop would not fit the image.
Result<raster::DynamicImage> luma16_from_words(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> bytes, bool swap) {
  const std::size_t pixels = bytes.size() / 4;
  auto b = raster::Luma16Buffer::create(width, height);
  if (!b) return fail(b.error());
  auto out = b->inner_pixels_mut();
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint16_t lo = bytes[4 * i];
    const std::uint16_t hi = bytes[4 * i + 1];
    // With bytes 0x12 then 0x34, swapping gives 0x1234 and not swapping gives 0x3412. The casts
    // bring the result back from int, to which the shifts promote it.
    out[i] = swap ? static_cast<std::uint16_t>((lo << 8) | hi)
                  : static_cast<std::uint16_t>((hi << 8) | lo);
  }
  return raster::DynamicImage(std::move(*b));
}

}  // namespace

Result<raster::DynamicImage> GpuInner::readback_to_luma16(std::uint32_t width,
                                                          std::uint32_t height, GpuBuffer& buffer,
                                                          std::optional<Mode> mode) {
  auto dims = transport_image_checks(width, height);
  if (!dims) return fail(dims.error());
  const std::uint64_t n = 4 * dims->pixel_count;
  // The mode affects only the byte order of the samples; the transfer size is the same for all
  // modes.
  const bool swap = luma16_travels_swapped(mode);
  return with_mapped_view(*this, *device_, n, buffer,
                          [&](std::span<const std::uint8_t> view) -> Result<raster::DynamicImage> {
    if (view.size() != n) return fail(length_mismatch(view.size(), n));
    return luma16_from_words(width, height, view, swap);
  });
}

Result<raster::DynamicImage> GpuInner::readback_to_luma16_numeric(std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  GpuBuffer& buffer) {
  // Passing no mode leaves the byte order to what luma16_travels_swapped answers for an absent
  // one.
  return readback_to_luma16(width, height, buffer, std::nullopt);
}

Result<raster::DynamicImage> GpuInner::readback_to_native_channels(std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   std::uint8_t channels,
                                                                   GpuBuffer& buffer) {
  auto dims = CheckedDims::create(width, height, channels);
  if (!dims) return fail(dims.error());
  const std::uint64_t len = dims->byte_len;
  // Rounds the image up to whole 32-bit words. A 5 × 3 image of 3 channels has 45 bytes, so (45 +
  // 3) / 4 = 12 words and 48 bytes are mapped; the copy below takes 45 and leaves the 3 bytes of
  // padding.
  const std::uint64_t n = 4 * ((len + 3) / 4);
  return with_mapped_view(*this, *device_, n, buffer,
                          [&](std::span<const std::uint8_t> view) -> Result<raster::DynamicImage> {
    if (view.size() != n)
      return fail(ZudError::internal("GPU native image readback has an unexpected byte length"));
    auto out = counted_bytes(len);
    if (!out) return fail(out.error());
    std::memcpy(out->data(), view.data(), len);
    return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*out), channels,
                                                      false);
  });
}

// Rows arrive padded to whole words and leave tightly packed, so they are copied one at a time and
// not as a single block.
Result<raster::DynamicImage> GpuInner::readback_to_cover_native_bytes(std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      const CoverRowLayout& layout,
                                                                      GpuBuffer& buffer) {
  const std::uint64_t t = layout.transfer_bytes;
  return with_mapped_view(*this, *device_, t, buffer,
                          [&](std::span<const std::uint8_t> view) -> Result<raster::DynamicImage> {
    if (view.size() != t) return fail(ZudError::internal("GPU Cover packed readback length mismatch"));
    auto dims = CheckedDims::create(width, height, layout.channels);
    if (!dims) return fail(dims.error());
    const std::uint64_t stride = layout.row_stride_words;
    const std::uint64_t row_bytes = std::uint64_t{width} * layout.channels;
    // These checks bound the row copies: the view must hold exactly `height` strides, and a stride
    // must be at least as long as a row. A 5 × 2 image of 3 channels has rows of 15 bytes, so with
    // a stride of 4 words the layout must state 8 words and 32 bytes.
    if (layout.total_words != stride * height || t != 4 * stride * height || 4 * stride < row_bytes)
      return fail(ZudError::internal("GPU packed Cover readback does not match its row layout"));
    auto out = counted_bytes(dims->byte_len);
    if (!out) return fail(out.error());
    // The source advances by the stride, the output by the row length. In the 5 × 2 example, row 1
    // is read from byte 16 and written at byte 15.
    for (std::uint64_t r = 0; r < height; ++r)
      std::memcpy(out->data() + r * row_bytes, view.data() + 4 * stride * r, row_bytes);
    return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(*out),
                                                      layout.channels, false);
  });
}

}  // namespace quarne::compute::pool_gpu
