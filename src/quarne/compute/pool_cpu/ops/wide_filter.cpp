#include "quarne/compute/pool_cpu/ops/wide_filter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "common/checked.h"
#include "quarne/color/kernel_support.h"
#include "quarne/compute/pool_cpu/ops/blur.h"
#include "quarne/parallel.h"

namespace quarne::compute::pool_cpu::ops::filter {

namespace {

using sliding::clampi;
using sliding::Window;

// The samples of a wide grey image as one value per pixel.
struct Plane {
  std::uint32_t w = 0, h = 0;
  common::Samples<std::int64_t> v;
};

bool is_luma16_mode(const ModeArg& mode) {
  return mode_in(mode, {Mode::I16, Mode::I16L, Mode::I16B, Mode::I16N});
}

Result<Plane> read_plane(const DynamicImage& image, WideGrey kind) {
  const auto [w, h] = image.dimensions();
  const auto n = common::checked_mul<std::uint64_t>(w, h);
  if (!n) return fail(ZudError::memory("image too large"));
  auto v = raster::zeroed_samples<std::int64_t>(static_cast<std::size_t>(*n));
  if (!v) return fail(std::move(v.error()));
  Plane p{w, h, std::move(*v)};
  if (kind == WideGrey::U16) {
    const auto* buf = image.get_if<raster::Luma16Buffer>();
    if (!buf || buf->samples().size() != *n) return fail(ZudError::value("image has wrong mode"));
    std::copy(buf->samples().begin(), buf->samples().end(), p.v.begin());
    return p;
  }
  std::optional<raster::Rgba8Buffer> converted;
  auto bytes = color::detail::samples_as(image, converted);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() != *n * 4) return fail(ZudError::value("image has wrong mode"));
  for (std::size_t i = 0; i < p.v.size(); ++i) {
    std::int32_t s;
    std::memcpy(&s, bytes->data() + 4 * i, 4);
    p.v[i] = s;
  }
  return p;
}

// Values outside the kind's range are clamped to it.
EntryResult write_plane(WideGrey kind, std::uint32_t w, std::uint32_t h,
                        std::span<const std::int64_t> values) {
  if (kind == WideGrey::U16) {
    auto out = raster::zeroed_samples<std::uint16_t>(values.size());
    if (!out) return fail(std::move(out.error()));
    for (std::size_t i = 0; i < values.size(); ++i)
      (*out)[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(values[i], 0, 65535));
    auto buf = raster::Luma16Buffer::from_raw(w, h, std::move(*out));
    if (!buf) return fail(ZudError::internal("16-bit output buffer shape mismatch"));
    return DynamicImage(std::move(*buf));
  }
  auto out = zeroed_bytes(values.size() * 4);
  if (!out) return fail(std::move(out.error()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto s = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(values[i], INT32_MIN, INT32_MAX));
    std::memcpy(out->data() + 4 * i, &s, 4);
  }
  return wrap_bytes(w, h, std::move(*out), 4, true);
}

// Each pixel's place among the image's distinct values, ascending, and those
// values: ranks and counts then work on small keys in the values' order.
struct Keys {
  std::vector<std::uint32_t> key;
  std::vector<std::int64_t> value;
};

Keys distinct_keys(std::span<const std::int64_t> v) {
  Keys k;
  k.value.assign(v.begin(), v.end());
  std::sort(k.value.begin(), k.value.end());
  k.value.erase(std::unique(k.value.begin(), k.value.end()), k.value.end());
  k.key.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    k.key[i] = static_cast<std::uint32_t>(
        std::lower_bound(k.value.begin(), k.value.end(), v[i]) - k.value.begin());
  return k;
}

// Windows of up to this many samples are gathered instead of counted.
constexpr std::size_t SMALL_WINDOW = 49;

// Bands of rows, one per worker: each band keeps counts over every distinct
// value, so few large bands cost less than many small ones.
std::size_t worker_band(std::uint32_t h) {
  const std::size_t workers = std::max<std::size_t>(parallel::worker_count(), 1);
  return (std::size_t{h} + workers - 1) / workers;
}

// The divisor of a box pass's weighted sums. The 8-bit pass shifts by 24
// bits, a total its weights may miss by one: below 2^23 that never moves a
// constant, so 16-bit samples keep it, but "I" values reach 2^31 and would
// drift, so they divide by the weights' own total.
__int128 box_divisor(WideGrey kind, const BoxParams& p) {
  if (kind == WideGrey::U16) return __int128{1} << 24;
  return __int128{2 * p.r + 1} * p.w + __int128{2} * p.e;
}

// v / t rounded half up, for t > 0.
__int128 round_half_up(__int128 v, __int128 t) {
  const __int128 n = 2 * v + t, q = n / (2 * t);
  return q - (n % (2 * t) < 0 ? 1 : 0);
}

// One box pass along a line of `count` values `stride` apart: the running
// sum and the weights of the 8-bit pass, without its 32-bit lanes, each
// weighted sum divided by t and rounded half up (as the 8-bit pass rounds).
void box_line(const std::int64_t* s, std::int64_t* d, std::size_t count, std::size_t stride,
              const BoxParams& p, __int128 t) {
  using Wide = __int128;
  const std::int64_t last = static_cast<std::int64_t>(count) - 1;
  const std::int64_t r = p.r;
  auto at = [&](std::int64_t k) { return s[std::clamp<std::int64_t>(k, 0, last) * stride]; };
  const std::int64_t m = std::min<std::int64_t>(static_cast<std::int64_t>(count), r + 1);
  Wide acc = Wide{r + 1} * s[0] + Wide{r + 1 - m} * at(last);
  for (std::int64_t k = 0; k + 1 < m; ++k) acc += at(k);
  const bool shift = t == Wide{1} << 24;
  for (std::int64_t x = 0; x <= last; ++x) {
    const std::int64_t out_of = at(x - r - 1), in = at(x + r), next = at(x + r + 1);
    acc += in - out_of;
    const Wide v = acc * p.w + Wide{out_of + next} * p.e;
    d[x * static_cast<std::int64_t>(stride)] =
        static_cast<std::int64_t>(shift ? (v + 8388608) >> 24 : round_half_up(v, t));
  }
}

}  // namespace

std::optional<WideGrey> wide_grey(const DynamicImage& image, const ModeArg& mode) {
  if (image.variant() == DynamicVariant::ImageLuma16 && (!mode || is_luma16_mode(mode)))
    return WideGrey::U16;
  if (mode_is(mode, Mode::I)) return WideGrey::I32;
  return std::nullopt;
}

EntryResult wide_rank(const DynamicImage& image, WideGrey kind, const Window& win) {
  auto plane = read_plane(image, kind);
  if (!plane) return fail(std::move(plane.error()));
  const std::uint32_t w = plane->w, h = plane->h;
  if (w == 0 || h == 0 || win.n == 1) return write_plane(kind, w, h, plane->v);
  auto out = raster::zeroed_samples<std::int64_t>(plane->v.size());
  if (!out) return fail(std::move(out.error()));
  if (win.n <= SMALL_WINDOW) {
    // Small windows are gathered and the rank selected directly.
    const std::int64_t half = win.half;
    parallel::for_each_band(h, 16, [&](std::size_t a, std::size_t b) {
      std::array<std::int64_t, SMALL_WINDOW> v{};
      for (std::size_t y = a; y < b; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          std::size_t k = 0;
          for (std::int64_t dy = -half; dy <= half; ++dy) {
            const std::int64_t* row = plane->v.data() + clampi(static_cast<std::int64_t>(y) + dy, h) * w;
            for (std::int64_t dx = -half; dx <= half; ++dx)
              v[k++] = row[clampi(static_cast<std::int64_t>(x) + dx, w)];
          }
          std::nth_element(v.begin(), v.begin() + win.t, v.begin() + k);
          (*out)[y * w + x] = v[win.t];
        }
    });
    return write_plane(kind, w, h, *out);
  }
  const Keys keys = distinct_keys(plane->v);
  parallel::for_each_band(h, worker_band(h), [&](std::size_t a, std::size_t b) {
    sliding::sliding_rank_rows(
        w, h, win, keys.value.size(), a, b,
        [&](std::size_t x, std::size_t y) { return keys.key[y * w + x]; },
        [&](std::size_t x, std::size_t y, std::uint32_t k) { (*out)[y * w + x] = keys.value[k]; });
  });
  return write_plane(kind, w, h, *out);
}

EntryResult wide_box_blur(const DynamicImage& image, WideGrey kind, std::uint32_t passes,
                          float radius_x, float radius_y) {
  auto plane = read_plane(image, kind);
  if (!plane) return fail(std::move(plane.error()));
  const std::uint32_t w = plane->w, h = plane->h;
  if (w == 0 || h == 0 || passes == 0 || (radius_x == 0.0f && radius_y == 0.0f))
    return write_plane(kind, w, h, plane->v);
  auto spare = raster::zeroed_samples<std::int64_t>(plane->v.size());
  if (!spare) return fail(std::move(spare.error()));
  std::int64_t* from = plane->v.data();
  std::int64_t* to = spare->data();
  const BoxParams px = box_params(radius_x), py = box_params(radius_y);
  const __int128 tx = box_divisor(kind, px), ty = box_divisor(kind, py);
  for (std::uint32_t i = 0; i < passes; ++i) {
    parallel::for_each_band(h, 16, [&](std::size_t a, std::size_t b) {
      for (std::size_t y = a; y < b; ++y) box_line(from + y * w, to + y * w, w, 1, px, tx);
    });
    std::swap(from, to);
  }
  for (std::uint32_t i = 0; i < passes; ++i) {
    parallel::for_each_band(w, 16, [&](std::size_t a, std::size_t b) {
      for (std::size_t x = a; x < b; ++x) box_line(from + x, to + x, h, w, py, ty);
    });
    std::swap(from, to);
  }
  return write_plane(kind, w, h, std::span<const std::int64_t>(from, plane->v.size()));
}

EntryResult wide_mode_filter(const DynamicImage& image, WideGrey kind, std::uint32_t radius) {
  auto plane = read_plane(image, kind);
  if (!plane) return fail(std::move(plane.error()));
  const std::uint32_t w = plane->w, h = plane->h;
  if (w == 0 || h == 0) return write_plane(kind, w, h, plane->v);
  auto out = raster::zeroed_samples<std::int64_t>(plane->v.size());
  if (!out) return fail(std::move(out.error()));
  const std::int64_t r = radius;
  if ((2 * std::uint64_t{radius} + 1) * (2 * std::uint64_t{radius} + 1) <= SMALL_WINDOW) {
    // Small windows are gathered and sorted: the longest run wins, the
    // first (lowest) on ties.
    parallel::for_each_band(h, 16, [&](std::size_t a, std::size_t b) {
      std::array<std::int64_t, SMALL_WINDOW> v{};
      for (std::size_t y = a; y < b; ++y) {
        const std::size_t y0 = clampi(static_cast<std::int64_t>(y) - r, h);
        const std::size_t y1 = clampi(static_cast<std::int64_t>(y) + r, h);
        for (std::size_t x = 0; x < w; ++x) {
          const std::size_t x0 = clampi(static_cast<std::int64_t>(x) - r, w);
          const std::size_t x1 = clampi(static_cast<std::int64_t>(x) + r, w);
          std::size_t n = 0;
          for (std::size_t yy = y0; yy <= y1; ++yy)
            for (std::size_t xx = x0; xx <= x1; ++xx) v[n++] = plane->v[yy * w + xx];
          std::sort(v.begin(), v.begin() + n);
          std::size_t best = 0, run = 0;
          std::int64_t value = 0;
          for (std::size_t i = 0; i < n; ++i) {
            run = (i > 0 && v[i] == v[i - 1]) ? run + 1 : 1;
            if (run > best) best = run, value = v[i];
          }
          (*out)[y * w + x] = best >= 3 ? value : plane->v[y * w + x];
        }
      }
    });
    return write_plane(kind, w, h, *out);
  }
  const Keys keys = distinct_keys(plane->v);
  parallel::for_each_band(h, worker_band(h), [&](std::size_t a, std::size_t b) {
    // Counts by key, and the counted keys ordered by falling count, then by
    // rising key: the first is the window's mode.
    std::vector<std::uint32_t> count(keys.value.size(), 0);
    std::set<std::pair<std::uint32_t, std::uint32_t>> order;
    auto change = [&](std::uint32_t k, bool add) {
      std::uint32_t& c = count[k];
      if (c > 0) order.erase({UINT32_MAX - c, k});
      c = add ? c + 1 : c - 1;
      if (c > 0) order.insert({UINT32_MAX - c, k});
    };
    for (std::size_t y = a; y < b; ++y) {
      const std::size_t y0 = clampi(static_cast<std::int64_t>(y) - r, h);
      const std::size_t y1 = clampi(static_cast<std::int64_t>(y) + r, h);
      auto column = [&](std::size_t x, bool add) {
        for (std::size_t yy = y0; yy <= y1; ++yy) change(keys.key[yy * w + x], add);
      };
      const std::size_t first_last = clampi(r, w);
      for (std::size_t x = 0; x <= first_last; ++x) column(x, true);
      for (std::size_t x = 0; x < w; ++x) {
        const auto& [neg, k] = *order.begin();
        (*out)[y * w + x] = UINT32_MAX - neg >= 3 ? keys.value[k] : plane->v[y * w + x];
        if (static_cast<std::int64_t>(x) >= r) column(x - static_cast<std::size_t>(r), false);
        if (static_cast<std::int64_t>(x) + r + 1 < static_cast<std::int64_t>(w))
          column(x + static_cast<std::size_t>(r) + 1, true);
      }
      // Take the row's last window out again: the columns from w - r on.
      for (std::size_t x = static_cast<std::size_t>(std::max<std::int64_t>(w - r, 0)); x < w; ++x)
        column(x, false);
    }
  });
  return write_plane(kind, w, h, *out);
}

}  // namespace quarne::compute::pool_cpu::ops::filter
