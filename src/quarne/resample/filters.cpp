#include "quarne/resample/filters.h"

#include <bit>
#include <cmath>
#include <deque>
#include <mutex>
#include <new>

#include "common/checked.h"
#include "common/fork.h"
#include "common/no_destructor.h"
#include "quarne/raster/buffer.h"
#include "quarne/telemetry_counters.h"

namespace quarne::resample {

namespace {
constexpr double PI = 3.141592653589793;
}

double kernel_box(double x) { return (-0.5 < x && x <= 0.5) ? 1.0 : 0.0; }

double kernel_triangle(double x) {
  const double a = std::fabs(x);
  return a < 1.0 ? 1.0 - a : 0.0;
}

double kernel_catrom(double x) {
  const double a = std::fabs(x);
  if (a < 1.0) return std::fma(a, std::fma(a, 1.5, -2.5) * a, 1.0);
  if (a < 2.0) return -0.5 * std::fma(a, std::fma(a - 5.0, a, 8.0), -4.0);
  return 0.0;
}

double kernel_lanczos3(double x) {
  if (std::fabs(x) >= 3.0) return 0.0;
  if (std::fabs(x) < 1e-10) return 1.0;
  const double t1 = x * PI;
  const double t2 = (x / 3.0) * PI;
  return (std::sin(t2) / t2) * (std::sin(t1) / t1);
}

double kernel_hamming(double x) {
  if (x == 0.0) return 1.0;
  if (std::fabs(x) >= 1.0) return 0.0;
  const double t = std::fabs(x) * PI;
  // The single-precision constants, widened.
  return (std::sin(t) / t) * std::fma(std::cos(t), double{0.46f}, double{0.54f});
}

FilterSpec filter_spec(ResampleFilter f) {
  switch (f) {
    case ResampleFilter::Nearest: return {kernel_box, 0.5};
    case ResampleFilter::Bilinear: return {kernel_triangle, 1.0};
    case ResampleFilter::Bicubic: return {kernel_catrom, 2.0};
    case ResampleFilter::Lanczos: return {kernel_lanczos3, 3.0};
    case ResampleFilter::Box: return {kernel_box, 0.5};
    case ResampleFilter::Hamming: return {kernel_hamming, 1.0};
  }
  return {kernel_box, 0.5};
}

namespace {

// Where the taps of one axis come from: a scale and offset, whole axis or box.
struct AxisGeometry {
  double scale;
  double offset;
};

AxisGeometry whole_axis(std::uint32_t out, std::uint32_t in) {
  return {static_cast<double>(in) / static_cast<double>(out), 0.0};
}

AxisGeometry boxed_axis(std::uint32_t out, double low, double high) {
  const float lo = static_cast<float>(low);
  const float hi = static_cast<float>(high);
  return {static_cast<double>(hi - lo) / static_cast<double>(out), static_cast<double>(lo)};
}

// Visits every output's window and normalised weights; `fixed_order` picks the
// argument order of the fixed-point records (the last bits differ).
template <class Sink>
void for_each_window(std::uint32_t out, std::uint32_t in, Kernel kernel, double radius,
                     AxisGeometry g, bool fixed_order, std::vector<double>& raw, Sink&& sink) {
  const double filter_scale = std::max(g.scale, 1.0);
  const double support = radius * filter_scale;
  const double inverse = 1.0 / filter_scale;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * g.scale + g.offset;
    std::int64_t first = common::saturating_cast<std::int64_t>(std::trunc((centre - support) + 0.5));
    if (first < 0) first = 0;
    std::int64_t last = common::saturating_cast<std::int64_t>(std::trunc((support + centre) + 0.5));
    if (last > static_cast<std::int64_t>(in)) last = in;
    // A window past the source end (boxes only) has no taps and starts at the end.
    if (first > static_cast<std::int64_t>(in)) first = in;
    const std::int64_t count = last > first ? last - first : 0;
    raw.resize(static_cast<std::size_t>(count));
    double total = 0.0;
    for (std::int64_t k = 0; k < count; ++k) {
      const double s = static_cast<double>(first + k);
      const double arg = fixed_order ? (s + 0.5 - centre) * inverse : (s - centre + 0.5) * inverse;
      raw[k] = kernel(arg);
      total += raw[k];
    }
    if (!(total == 0.0))
      for (double& w : raw) w /= total;
    sink(static_cast<std::size_t>(first), static_cast<std::size_t>(count), raw);
  }
}

std::int64_t to_fixed(double w) {
  const double h = (w < 0.0 || std::isnan(w)) ? -0.5 : 0.5;
  return common::saturating_cast<std::int64_t>(std::trunc(w * double(1 << PRECISION_BITS) + h));
}

FilterCoeffs build_fixed(std::uint32_t out, std::uint32_t in, Kernel kernel, double radius,
                         AxisGeometry g) {
  FilterCoeffs c;
  c.first_tap.reserve(out);
  c.tap_count.reserve(out);
  c.weight_offset.reserve(out);
  c.weights.reserve(static_cast<std::size_t>(out) * static_cast<std::size_t>(std::ceil(radius)));
  std::vector<double> raw;
  for_each_window(out, in, kernel, radius, g, true, raw,
                  [&](std::size_t first, std::size_t count, const std::vector<double>& w) {
                    c.first_tap.push_back(first);
                    c.tap_count.push_back(count);
                    c.weight_offset.push_back(c.weights.size());
                    for (double x : w) c.weights.push_back(to_fixed(x));
                  });
  return c;
}

FilterCoeffsF64 build_f64(std::uint32_t out, std::uint32_t in, Kernel kernel, double radius,
                          AxisGeometry g) {
  FilterCoeffsF64 c;
  c.first_tap.reserve(out);
  c.tap_count.reserve(out);
  c.weights.reserve(out);
  std::vector<double> raw;
  for_each_window(out, in, kernel, radius, g, false, raw,
                  [&](std::size_t first, std::size_t count, const std::vector<double>& w) {
                    c.first_tap.push_back(first);
                    c.tap_count.push_back(count);
                    c.weights.push_back(w);
                  });
  return c;
}

// Records are sized by the caller's axes; a failed allocation is a value.
template <class F>
auto guarded(F&& build) -> Result<decltype(build())> {
  try {
    return build();
  } catch (const std::bad_alloc&) {
    return fail(raster::allocation_error(0));
  } catch (const std::length_error&) {
    return fail(raster::allocation_error(0));
  }
}

std::uint64_t cost_of(const FilterCoeffs& c, std::uint32_t out) {
  std::uint64_t a = 0, b = 0;
  if (__builtin_mul_overflow(std::uint64_t{8}, c.weights.size(), &a)) a = UINT64_MAX;
  b = std::uint64_t{24} * out;
  return common::saturating_add(a, b);
}

std::uint64_t cost_of(const FilterCoeffsF64& c, std::uint32_t out) {
  std::uint64_t n = 0;
  for (const auto& w : c.weights) n = common::saturating_add<std::uint64_t>(n, w.size());
  std::uint64_t a = 0;
  if (__builtin_mul_overflow(std::uint64_t{8}, n, &a)) a = UINT64_MAX;
  return common::saturating_add(a, std::uint64_t{16} * out);
}

// Most recently used first; at most 16 entries and 8 MiB of cost. The lock is
// held for the lookup and the insertion only, never while computing.
template <class Key, class Record>
class CoeffCache {
 public:
  template <class Build>
  Result<std::shared_ptr<const Record>> get(const Key& key, std::uint32_t out, Build&& build) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!(it->key == key)) continue;
        Entry e = std::move(*it);
        entries_.erase(it);
        auto rec = e.record;
        entries_.push_front(std::move(e));
        record_resize_coeff_cache_hit();
        return rec;
      }
    }
    record_resize_coeff_cache_miss();
    auto built = guarded([&] { return std::make_shared<const Record>(build()); });
    if (!built) return fail(std::move(built.error()));
    std::shared_ptr<const Record> rec = std::move(*built);
    const std::uint64_t cost = cost_of(*rec, out);
    if (cost > COEFF_CACHE_COST) return rec;
    std::lock_guard lock(mutex_);
    while (!entries_.empty() &&
           (entries_.size() >= COEFF_CACHE_ENTRIES || total_ + cost > COEFF_CACHE_COST)) {
      total_ -= std::min(total_, entries_.back().cost);
      entries_.pop_back();
    }
    total_ = common::saturating_add(total_, cost);
    try {
      entries_.push_front(Entry{key, rec, cost});
    } catch (const std::bad_alloc&) {
      total_ -= std::min(total_, cost);  // not cached, still returned
    }
    return rec;
  }

 private:
  struct Entry {
    Key key;
    std::shared_ptr<const Record> record;
    std::uint64_t cost;
  };
  common::ForkMutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t total_ = 0;
};

struct FixedKey {
  std::uint32_t in, out;
  ResampleFilter filter;
  bool operator==(const FixedKey&) const = default;
};

struct F64Key {
  std::uint32_t in, out;
  std::uint64_t support_bits;
  Kernel kernel;
  bool operator==(const F64Key&) const = default;
};

// Made at load, before any thread can fork.
common::NoDestructor<CoeffCache<FixedKey, FilterCoeffs>> fixed_coeffs;
common::NoDestructor<CoeffCache<F64Key, FilterCoeffsF64>> f64_coeffs;

CoeffCache<FixedKey, FilterCoeffs>& fixed_cache() { return *fixed_coeffs; }
CoeffCache<F64Key, FilterCoeffsF64>& f64_cache() { return *f64_coeffs; }

}  // namespace

Result<SharedCoeffs> precompute_coeffs(std::uint32_t out_size, std::uint32_t in_size,
                                       ResampleFilter filter) {
  const FilterSpec s = filter_spec(filter);
  return fixed_cache().get(FixedKey{in_size, out_size, filter}, out_size, [&] {
    return build_fixed(out_size, in_size, s.kernel, s.support, whole_axis(out_size, in_size));
  });
}

Result<SharedCoeffsF64> precompute_coeffs_f64(std::uint32_t out_size, std::uint32_t in_size,
                                              Kernel kernel, double support) {
  const F64Key key{in_size, out_size, std::bit_cast<std::uint64_t>(support), kernel};
  return f64_cache().get(key, out_size, [&] {
    return build_f64(out_size, in_size, kernel, support, whole_axis(out_size, in_size));
  });
}

Result<FilterCoeffs> precompute_coeffs_boxed(std::uint32_t out_size, std::uint32_t in_size,
                                             Kernel kernel, double low, double high,
                                             double support) {
  return guarded([&] {
    return build_fixed(out_size, in_size, kernel, support, boxed_axis(out_size, low, high));
  });
}

Result<FilterCoeffsF64> precompute_coeffs_f64_boxed(std::uint32_t out_size,
                                                    std::uint32_t in_size, ResampleFilter filter,
                                                    double low, double high) {
  const FilterSpec s = filter_spec(filter);
  return guarded([&] {
    return build_f64(out_size, in_size, s.kernel, s.support, boxed_axis(out_size, low, high));
  });
}

}  // namespace quarne::resample
