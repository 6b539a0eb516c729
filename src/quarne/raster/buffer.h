// The typed pixel buffer: row-major samples, channels interleaved, no row gaps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/alloc.h"
#include "common/checked.h"
#include "common/format.h"
#include "quarne/error.h"
#include "quarne/raster/color/types.h"

namespace quarne::raster {

// Sample count w × h × channels, or nullopt when it does not fit the address space.
template <class T>
std::optional<std::size_t> sample_count_for(std::uint32_t w, std::uint32_t h, std::size_t channels) {
  auto n = common::checked_mul<std::uint64_t>(w, h, channels, sizeof(T));
  if (!n || *n > SIZE_MAX) return std::nullopt;
  return static_cast<std::size_t>(*n / sizeof(T));
}

inline ZudError allocation_error(std::uint64_t bytes) {
  return ZudError::memory(common::format("memory allocation of {} bytes failed", bytes));
}

using common::Samples;
using ByteSamples = Samples<std::uint8_t>;

// n zero samples from a zeroing allocation (no fill pass), or MemoryError.
// Output buffers that a kernel overwrites whole are made this way too: their
// pages are first touched by the kernel's own writes.
template <class T>
Result<Samples<T>> zeroed_samples(std::size_t n) {
  auto v = common::try_zeroed_samples<T>(n);
  if (!v) return fail(allocation_error(static_cast<std::uint64_t>(n) * sizeof(T)));
  return std::move(*v);
}

inline Result<ByteSamples> zeroed_bytes(std::size_t n) { return zeroed_samples<std::uint8_t>(n); }

// n bytes of unspecified contents for an output a kernel writes whole, or
// MemoryError.
inline Result<ByteSamples> uninit_bytes(std::size_t n) {
  auto v = common::try_uninit_samples<std::uint8_t>(n);
  if (!v) return fail(allocation_error(n));
  return std::move(*v);
}

// Iterates over fixed-size chunks of a contiguous range.
template <class T, std::size_t Extent>
class ChunkRange {
 public:
  using Chunk = std::span<T, Extent>;
  class iterator {
   public:
    using value_type = Chunk;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(T* p, std::size_t len) : p_(p), len_(len) {}
    Chunk operator*() const { return Chunk(p_, len_); }
    iterator& operator++() { p_ += len_; return *this; }
    iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const iterator& o) const { return p_ == o.p_; }
   private:
    T* p_ = nullptr;
    std::size_t len_ = 0;
  };
  ChunkRange(T* p, std::size_t chunk_len, std::size_t count)
      : begin_(p), chunk_(chunk_len), count_(chunk_len == 0 ? 0 : count) {}
  iterator begin() const { return iterator(begin_, chunk_); }
  iterator end() const { return iterator(begin_ + chunk_ * count_, chunk_); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
 private:
  T* begin_;
  std::size_t chunk_;
  std::size_t count_;
};

// Owns exactly width × height × channels samples. Copies are explicit
// (clone) because they allocate and may fail.
template <class P>
  requires traits::Pixel<P>
class ImageBuffer {
 public:
  using Pixel = P;
  using Subpixel = typename P::Subpixel;
  static constexpr std::size_t CHANNELS = P::CHANNEL_COUNT;

  ImageBuffer() = default;
  ImageBuffer(ImageBuffer&&) noexcept = default;
  ImageBuffer& operator=(ImageBuffer&&) noexcept = default;
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

  // All samples zero, from a zeroing allocation.
  static Result<ImageBuffer> create(std::uint32_t width, std::uint32_t height) {
    auto n = sample_count_for<Subpixel>(width, height, CHANNELS);
    if (!n) return fail(too_large(width, height));
    auto v = zeroed_samples<Subpixel>(*n);
    if (!v) return fail(std::move(v.error()));
    return ImageBuffer(width, height, std::move(*v));
  }

  static Result<ImageBuffer> from_pixel(std::uint32_t width, std::uint32_t height, const P& px) {
    auto b = create(width, height);
    if (!b) return b;
    // The allocation reads as zero already: a pixel of zero bits needs no pass.
    bool zero = true;
    for (std::size_t c = 0; c < CHANNELS; ++c) {
      const Subpixel v = px[c];
      unsigned char bytes[sizeof(Subpixel)];
      std::memcpy(bytes, &v, sizeof v);
      for (unsigned char x : bytes) zero = zero && x == 0;
    }
    if (zero) return b;
    Subpixel* d = b->samples_.data();
    const std::size_t n = b->pixel_count();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < CHANNELS; ++c) d[i * CHANNELS + c] = px[c];
    return b;
  }

  // f(x, y) is called once per pixel, x fastest.
  template <class F>
  static Result<ImageBuffer> from_fn(std::uint32_t width, std::uint32_t height, F&& f) {
    auto b = create(width, height);
    if (!b) return b;
    Subpixel* d = b->samples_.data();
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const P px = f(x, y);
        for (std::size_t c = 0; c < CHANNELS; ++c) *d++ = px[c];
      }
    return b;
  }

  // Takes a sample vector as storage; surplus samples are dropped without a copy.
  // nullopt when the vector is too short.
  static std::optional<ImageBuffer> from_raw(std::uint32_t width, std::uint32_t height,
                                             Samples<Subpixel>&& samples) {
    auto n = sample_count_for<Subpixel>(width, height, CHANNELS);
    if (!n || samples.size() < *n) return std::nullopt;
    samples.resize(*n);
    return ImageBuffer(width, height, std::move(samples));
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::pair<std::uint32_t, std::uint32_t> dimensions() const { return {width_, height_}; }
  std::size_t pixel_count() const { return static_cast<std::size_t>(width_) * height_; }

  // Precondition: x < width, y < height.
  std::span<const Subpixel, CHANNELS> get_pixel(std::uint32_t x, std::uint32_t y) const {
    return std::span<const Subpixel, CHANNELS>(samples_.data() + offset(x, y), CHANNELS);
  }
  std::span<Subpixel, CHANNELS> get_pixel_mut(std::uint32_t x, std::uint32_t y) {
    return std::span<Subpixel, CHANNELS>(samples_.data() + offset(x, y), CHANNELS);
  }
  void put_pixel(std::uint32_t x, std::uint32_t y, const P& p) {
    auto s = get_pixel_mut(x, y);
    for (std::size_t c = 0; c < CHANNELS; ++c) s[c] = p[c];
  }

  ChunkRange<const Subpixel, CHANNELS> pixels() const {
    return {samples_.data(), CHANNELS, pixel_count()};
  }
  // A buffer of width 0 has no rows.
  ChunkRange<const Subpixel, std::dynamic_extent> rows() const {
    return {samples_.data(), static_cast<std::size_t>(width_) * CHANNELS, height_};
  }

  std::span<Subpixel> inner_pixels_mut() { return samples_; }
  std::span<const Subpixel> samples() const { return samples_; }
  Samples<Subpixel> into_raw() && {
    width_ = height_ = 0;
    return std::move(samples_);
  }

  Result<ImageBuffer> clone() const {
    Samples<Subpixel> v;
    if (!common::try_reserve(v, samples_.size()))
      return fail(allocation_error(samples_.size() * sizeof(Subpixel)));
    v.assign(samples_.begin(), samples_.end());
    return ImageBuffer(width_, height_, std::move(v));
  }

  // Sample-wise equality (a NaN sample never compares equal).
  bool operator==(const ImageBuffer& o) const {
    return width_ == o.width_ && height_ == o.height_ && samples_ == o.samples_;
  }

 private:
  ImageBuffer(std::uint32_t w, std::uint32_t h, Samples<Subpixel>&& s)
      : width_(w), height_(h), samples_(std::move(s)) {}
  std::size_t offset(std::uint32_t x, std::uint32_t y) const {
    return (static_cast<std::size_t>(y) * width_ + x) * CHANNELS;
  }
  static ZudError too_large(std::uint32_t w, std::uint32_t h) {
    return ZudError::memory(
        common::format("image buffer of {}×{}×{} samples is too large", w, h, CHANNELS));
  }

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  Samples<Subpixel> samples_;
};

using Luma8Buffer = ImageBuffer<color::Luma<std::uint8_t>>;
using LumaA8Buffer = ImageBuffer<color::LumaA<std::uint8_t>>;
using Rgb8Buffer = ImageBuffer<color::Rgb<std::uint8_t>>;
using Rgba8Buffer = ImageBuffer<color::Rgba<std::uint8_t>>;
using Luma16Buffer = ImageBuffer<color::Luma<std::uint16_t>>;
using LumaA16Buffer = ImageBuffer<color::LumaA<std::uint16_t>>;
using Rgb16Buffer = ImageBuffer<color::Rgb<std::uint16_t>>;
using Rgba16Buffer = ImageBuffer<color::Rgba<std::uint16_t>>;
using Rgb32FBuffer = ImageBuffer<color::Rgb<float>>;
using Rgba32FBuffer = ImageBuffer<color::Rgba<float>>;

}  // namespace quarne::raster
