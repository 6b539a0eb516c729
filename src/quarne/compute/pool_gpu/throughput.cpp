#include "quarne/compute/pool_gpu/throughput.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/format.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr double DEFAULT_WAIT_SECONDS = static_cast<double>(MAPPING_TIMEOUT_SECONDS);

// The limit as the bits of a double, 0 for the default.
std::atomic<std::uint64_t> wait_limit_bits{0};

// The smallest and the largest batch of one kind measured, as pixels of
// work and nanoseconds: the line through them (or through the origin, with
// one size only) is the estimate for a larger batch of that kind.
struct Line {
  std::uint64_t small_pixels = 0, small_ns = 0;
  std::uint64_t large_pixels = 0, large_ns = 0;

  void add(std::uint64_t pixels, std::uint64_t ns) {
    if (large_pixels == 0) {
      *this = {pixels, ns, pixels, ns};
      return;
    }
    if (pixels < small_pixels || (pixels == small_pixels && ns > small_ns)) {
      small_pixels = pixels;
      small_ns = ns;
    }
    if (pixels > large_pixels || (pixels == large_pixels && ns > large_ns)) {
      large_pixels = pixels;
      large_ns = ns;
    }
  }

  double estimate_ns(std::uint64_t pixels) const {
    if (pixels <= large_pixels) return static_cast<double>(large_ns);
    double slope = static_cast<double>(large_ns) / static_cast<double>(large_pixels);
    if (large_pixels > small_pixels && large_ns > small_ns)
      slope = static_cast<double>(large_ns - small_ns) / static_cast<double>(large_pixels - small_pixels);
    return static_cast<double>(large_ns) + slope * static_cast<double>(pixels - large_pixels);
  }
};

struct Measures {
  std::mutex mutex;
  // By the batch's operations, in order.
  std::map<std::string, Line, std::less<>> lines;
  // The kinds run at least once: the first batch of each also compiles its
  // shaders, so it is not a measure.
  std::set<std::string, std::less<>> seen;
};

Measures& measures() {
  static Measures m;
  return m;
}

std::string kind_of(std::span<const PipelineOp> ops) {
  std::string k;
  for (const PipelineOp& op : ops) {
    k += variant_key(op);
    k += ' ';
  }
  return k;
}

// The pixels the operations work on, each counting what it writes (or
// reads, when more) at the size it runs at.
std::uint64_t work_of(std::span<const PipelineOp> ops, std::uint32_t w, std::uint32_t h) {
  std::uint64_t total = 0;
  for (const PipelineOp& op : ops) {
    const auto [nw, nh] = op_output_dims(op, w, h).value_or(Dims{w, h});
    total = sat_add(total, std::max(std::uint64_t{w} * h, std::uint64_t{nw} * nh));
    w = nw;
    h = nh;
  }
  return std::max<std::uint64_t>(total, 1);
}

}  // namespace

double gpu_wait_limit_seconds() {
  const std::uint64_t bits = wait_limit_bits.load(std::memory_order_relaxed);
  return bits == 0 ? DEFAULT_WAIT_SECONDS : std::bit_cast<double>(bits);
}

std::uint64_t gpu_wait_limit_ns() {
  return static_cast<std::uint64_t>(gpu_wait_limit_seconds() * 1e9);
}

void set_gpu_wait_limit_seconds(double seconds) {
  const bool usable = seconds > 0.0 && seconds <= DEFAULT_WAIT_SECONDS;
  wait_limit_bits.store(usable ? std::bit_cast<std::uint64_t>(seconds) : 0,
                        std::memory_order_relaxed);
}

void record_gpu_batch_time(std::span<const PipelineOp> ops, std::uint32_t width,
                           std::uint32_t height, std::uint64_t ns) {
  std::string kind = kind_of(ops);
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  if (m.seen.insert(kind).second) return;
  m.lines[std::move(kind)].add(work_of(ops, width, height), ns);
}

std::optional<std::string> gpu_throughput_refusal(std::span<const PipelineOp> ops,
                                                  std::uint32_t width, std::uint32_t height) {
  double ns = 0;
  {
    Measures& m = measures();
    std::lock_guard lock(m.mutex);
    const auto it = m.lines.find(kind_of(ops));
    if (it == m.lines.end()) return std::nullopt;
    ns = it->second.estimate_ns(work_of(ops, width, height));
  }
  const double seconds = ns / 1e9;
  const double limit = gpu_wait_limit_seconds();
  if (seconds < WAIT_LIMIT_SHARE * limit) return std::nullopt;
  return common::format(
      "GPU device throughput: the batch would take about {}s of the {}s wait limit",
      std::round(seconds * 10) / 10, limit);
}

void reset_gpu_throughput() {
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  m.lines.clear();
  m.seen.clear();
}

}  // namespace quarne::compute::pool_gpu
