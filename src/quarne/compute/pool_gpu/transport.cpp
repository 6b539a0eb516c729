#include "quarne/compute/pool_gpu/transport.h"

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "common/format.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/pools.h"
#include "quarne/raw_bytes.h"

namespace quarne::compute::pool_gpu {

namespace {

using raster::DynamicVariant;

std::uint64_t round_up(std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; }
std::uint64_t words_for(std::uint64_t bytes) { return (bytes + 3) / 4; }
std::uint64_t alignment_words(std::uint64_t alignment) {
  return alignment <= 4 ? 1 : (alignment + 3) / 4;
}

std::span<const std::uint8_t> word_bytes(std::span<const std::uint32_t> words) {
  return {reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4};
}

ZudError no_memory(std::uint64_t bytes) {
  return ZudError::memory(common::format("GPU upload: cannot allocate {} bytes", bytes));
}

}  // namespace

std::uint32_t execution_mode_code(DynamicVariant storage, std::optional<Mode> mode) {
  if (const auto m = mode)
    if (const auto code = gpu_mode_of(*m)) return *code;
  switch (storage) {
    case DynamicVariant::ImageLuma8: return gpu_mode::L;
    case DynamicVariant::ImageLumaA8: return gpu_mode::LA;
    case DynamicVariant::ImageRgb8: return gpu_mode::RGB;
    case DynamicVariant::ImageLuma16: return gpu_mode::I16;
    default: return gpu_mode::RGBA;
  }
}

std::optional<DynamicVariant> gpu_code_storage(std::uint32_t code) {
  switch (code) {
    case gpu_mode::L: return DynamicVariant::ImageLuma8;
    case gpu_mode::LA: return DynamicVariant::ImageLumaA8;
    case gpu_mode::RGB: return DynamicVariant::ImageRgb8;
    case gpu_mode::RGBA:
    case gpu_mode::CMYK:
    case gpu_mode::RGBX:
    case gpu_mode::I:
    case gpu_mode::F: return DynamicVariant::ImageRgba8;
    case gpu_mode::I16: return DynamicVariant::ImageLuma16;
    default: return std::nullopt;
  }
}

bool luma16_travels_swapped(std::optional<Mode> mode) {
  return mode_in(mode, {Mode::I16B, Mode::I16N});
}

Result<CheckedDims> transport_image_checks(std::uint32_t width, std::uint32_t height,
                                           std::optional<std::uint64_t> capacity) {
  auto dims = CheckedDims::create(width, height, 1);
  if (!dims) return dims;
  if (capacity && dims->pixel_count > *capacity)
    return fail(ZudError::value(
        common::format("GPU buffer capacity {} < image size {}", *capacity, dims->pixel_count)));
  return dims;
}

// ---- arenas ------------------------------------------------------------------------

ArenaSlice append_arena_slice(WordArena& arena, std::span<const std::uint32_t> words,
                              std::uint64_t alignment) {
  const std::uint64_t a = alignment_words(alignment);
  std::uint64_t n = std::max<std::uint64_t>(words.size(), 1);
  std::uint64_t start = arena.size();
  if (a > 1) {
    start = round_up(start, a);
    n = round_up(n, a);
  }
  arena.resize(start + n, 0);
  std::copy(words.begin(), words.end(), arena.begin() + static_cast<std::ptrdiff_t>(start));
  return {4 * start, 4 * n};
}

Result<ArenaSlice> append_rgba_to_arena(WordArena& arena, const raster::Rgba8Buffer& image,
                                        std::uint64_t capacity, std::uint64_t alignment) {
  auto dims = transport_image_checks(image.width(), image.height(), capacity);
  if (!dims) return fail(dims.error());
  const std::uint64_t a = alignment_words(alignment);
  const std::uint64_t start = round_up(arena.size(), a);
  const std::uint64_t n = round_up(std::max<std::uint64_t>(dims->pixel_count, 1), a);
  if (!common::try_reserve(arena, static_cast<std::size_t>(start + n)))
    return fail(no_memory(4 * (start + n)));
  arena.resize(start + n, 0);
  std::memcpy(arena.data() + start, image.samples().data(), 4 * dims->pixel_count);
  return ArenaSlice{4 * start, 4 * n};
}

Result<ArenaSlice> append_dynamic_rgba(WordArena& arena, const raster::DynamicImage& image,
                                       std::uint64_t capacity, std::uint64_t alignment) {
  if (const auto* rgba = image.get_if<raster::Rgba8Buffer>())
    return append_rgba_to_arena(arena, *rgba, capacity, alignment);
  auto converted = image.to_rgba8();
  if (!converted) return fail(converted.error());
  return append_rgba_to_arena(arena, *converted, capacity, alignment);
}

Result<std::vector<std::uint32_t>> pack_rgba(const raster::Rgba8Buffer& image,
                                             std::uint64_t capacity) {
  auto dims = transport_image_checks(image.width(), image.height(), capacity);
  if (!dims) return fail(dims.error());
  std::vector<std::uint32_t> words;
  if (!common::try_reserve(words, dims->pixel_count)) return fail(no_memory(4 * dims->pixel_count));
  words.resize(dims->pixel_count);
  std::memcpy(words.data(), image.samples().data(), 4 * dims->pixel_count);
  return words;
}

Result<std::vector<std::uint32_t>> pack_luma16_numeric(const raster::Luma16Buffer& image,
                                                       std::uint64_t capacity) {
  auto dims = transport_image_checks(image.width(), image.height(), capacity);
  if (!dims) return fail(dims.error());
  std::vector<std::uint32_t> words;
  if (!common::try_reserve(words, dims->pixel_count)) return fail(no_memory(4 * dims->pixel_count));
  const auto s = image.samples();
  words.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(dims->pixel_count));
  return words;
}

// ---- uploads -----------------------------------------------------------------------

Result<void> BufferPool::upload_rgba(GpuDevice& device, const raster::Rgba8Buffer& image) {
  auto dims = transport_image_checks(image.width(), image.height(), capacity);
  if (!dims) return fail(dims.error());
  device.write_buffer(*buf_a, 0, image.samples().first(4 * dims->pixel_count));
  return {};
}

Result<void> BufferPool::upload_standard_image(GpuDevice& device,
                                               const raster::DynamicImage& image) {
  if (const auto* rgba = image.get_if<raster::Rgba8Buffer>()) return upload_rgba(device, *rgba);
  if (const auto* rgb = image.get_if<raster::Rgb8Buffer>()) {
    auto dims = transport_image_checks(rgb->width(), rgb->height(), capacity);
    if (!dims) return fail(dims.error());
    const std::uint64_t expected = 4 * dims->pixel_count;
    auto view = device.write_buffer_view(*buf_a, 0, expected);
    if (!view) return fail(ZudError::internal("GPU RGB staging allocation failed"));
    auto out = view->bytes();
    if (out.size() != expected)
      return fail(ZudError::internal(common::format(
          "GPU RGB staging length {} does not match expected {}", out.size(), expected)));
    const std::uint8_t* s = rgb->samples().data();
    for (std::uint64_t i = 0; i < dims->pixel_count; ++i) {
      out[4 * i] = s[3 * i];
      out[4 * i + 1] = s[3 * i + 1];
      out[4 * i + 2] = s[3 * i + 2];
      out[4 * i + 3] = 255;
    }
    return {};
  }
  auto converted = image.to_rgba8();
  if (!converted) return fail(converted.error());
  return upload_rgba(device, *converted);
}

Result<void> BufferPool::upload_packed_luma8(GpuDevice& device, const raster::Luma8Buffer& image) {
  auto dims = transport_image_checks(image.width(), image.height());
  if (!dims) return fail(dims.error());
  const std::uint64_t bytes = round_up(dims->pixel_count, 4);
  if (bytes > 4 * std::uint64_t{capacity})
    return fail(ZudError::value("GPU packed-luma input does not fit its checked buffer"));
  auto view = device.write_buffer_view(*buf_a, 0, bytes);
  if (!view) return fail(ZudError::internal("GPU packed-luma staging allocation failed"));
  auto out = view->bytes();
  std::fill(out.begin(), out.end(), 0);
  std::memcpy(out.data(), image.samples().data(), dims->pixel_count);
  return {};
}

Result<void> BufferPool::upload_luma16(GpuDevice& device, const raster::Luma16Buffer& image,
                                       std::optional<Mode> mode) {
  auto words = pack_luma16_numeric(image, capacity);
  if (!words) return fail(words.error());
  if (luma16_travels_swapped(mode)) {
    for (std::uint32_t& w : *words) w = ((w & 0xff) << 8) | (w >> 8);
  }
  device.write_buffer(*buf_a, 0, word_bytes(*words));
  return {};
}

Result<void> BufferPool::upload_luma16_numeric(GpuDevice& device,
                                               const raster::Luma16Buffer& image) {
  auto words = pack_luma16_numeric(image, capacity);
  if (!words) return fail(words.error());
  device.write_buffer(*buf_a, 0, word_bytes(*words));
  return {};
}

Result<void> BufferPool::upload_native_channel_bytes_with_la_patch(
    GpuDevice& device, std::uint32_t width, std::uint32_t height, std::uint8_t channels,
    std::span<const std::uint8_t> bytes, std::optional<LaPatch> patch) {
  auto dims = CheckedDims::create(width, height, channels);
  if (!dims) return fail(dims.error());
  if (bytes.size() != dims->byte_len)
    return fail(ZudError::value("GPU native channel input does not match its checked dimensions"));
  if (patch && (channels != 2 || patch->offset > bytes.size() || bytes.size() - patch->offset < 2))
    return fail(ZudError::value("GPU native LA patch does not match its checked dimensions"));
  if (words_for(bytes.size()) > capacity)
    return fail(ZudError::value("GPU native channel input exceeds its checked buffer"));
  auto view = device.write_buffer_view(*buf_a, 0, 4 * words_for(bytes.size()));
  if (!view) return fail(ZudError::internal("GPU native channel staging allocation failed"));
  auto out = view->bytes();
  std::fill(out.begin(), out.end(), 0);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  if (patch) std::memcpy(out.data() + patch->offset, patch->bytes, 2);
  return {};
}

Result<void> BufferPool::upload_packed_rgb(GpuDevice& device, std::span<const std::uint8_t> rgb,
                                           std::uint64_t expected_bytes,
                                           std::uint64_t rounded_bytes) {
  if (rgb.size() != expected_bytes || rounded_bytes > 4 * std::uint64_t{capacity} ||
      rounded_bytes < rgb.size())
    return fail(ZudError::internal("GPU packed RGB upload does not fit its checked working set"));
  if (rounded_bytes == 0) return fail(ZudError::internal("GPU packed RGB upload is empty"));
  auto view = device.write_buffer_view(*buf_a, 0, rounded_bytes);
  if (!view) return fail(ZudError::internal("GPU RGB staging allocation failed"));
  auto out = view->bytes();
  std::memcpy(out.data(), rgb.data(), rgb.size());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(rgb.size()), out.end(), 0);
  return {};
}

// ---- readback sizes and shaping ------------------------------------------------------

Result<std::uint64_t> compact_luma8_transfer_bytes(std::uint32_t width, std::uint32_t height) {
  auto dims = transport_image_checks(width, height);
  if (!dims) return fail(dims.error());
  return round_up(dims->pixel_count, 4);
}

Result<std::uint64_t> compact_native_channel_transfer_bytes(std::uint32_t width,
                                                            std::uint32_t height) {
  auto dims = transport_image_checks(width, height);
  if (!dims) return fail(dims.error());
  return 4 * ((dims->pixel_count + 1) / 2);
}

Result<raster::DynamicImage> narrow_rgba_transport(std::span<const std::uint8_t> rgba,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::size_t channels) {
  const std::size_t pixels = rgba.size() / 4;
  const std::uint8_t* s = rgba.data();
  raster::ByteSamples out;
  if (!common::try_reserve(out, pixels * channels)) return fail(no_memory(pixels * channels));
  for (std::size_t i = 0; i < pixels; ++i) {
    out.push_back(s[4 * i]);
    if (channels == 2) out.push_back(s[4 * i + 3]);
  }
  return image_utils::raw_bytes_to_image_with_empty(width, height, std::move(out), channels,
                                                    true);
}

Result<raster::DynamicImage> gpu_result_as_color_type(raster::DynamicImage image,
                                                      std::uint8_t color_type) {
  auto rgba = std::move(image).into_rgba8();
  if (!rgba) return fail(rgba.error());
  if (color_type > 3) return fail(ZudError::internal("unsupported GPU output color type"));
  const auto [w, h] = rgba->dimensions();
  if (color_type == 0 || color_type == 1)
    return narrow_rgba_transport(rgba->samples(), w, h, color_type == 0 ? 1 : 2);
  if (color_type == 2) {
    auto rgb = raster::DynamicImage(std::move(*rgba)).to_rgb8();
    if (!rgb) return fail(rgb.error());
    return raster::DynamicImage(std::move(*rgb));
  }
  return raster::DynamicImage(std::move(*rgba));
}

}  // namespace quarne::compute::pool_gpu
