#include "quarne/compute/pool_gpu/throughput.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "common/checked.h"
#include "common/fork.h"
#include "common/format.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/telemetry.h"
#include "quarne/resample/filters.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr double DEFAULT_WAIT_SECONDS = static_cast<double>(MAPPING_TIMEOUT_SECONDS);

// A setting tests may change: the bits of a double, 0 for the default.
class Setting {
 public:
  explicit constexpr Setting(double fallback) : fallback_(fallback) {}
  double get() const {
    const std::uint64_t b = bits_.load(std::memory_order_relaxed);
    return b == 0 ? fallback_ : std::bit_cast<double>(b);
  }
  bool overridden() const { return bits_.load(std::memory_order_relaxed) != 0; }
  void set(double v, bool usable) {
    bits_.store(usable ? std::bit_cast<std::uint64_t>(v) : 0, std::memory_order_relaxed);
  }

 private:
  double fallback_;
  std::atomic<std::uint64_t> bits_{0};
};

Setting wait_limit{DEFAULT_WAIT_SECONDS};
Setting unmeasured_rate{UNMEASURED_NS_PER_WORK};

std::atomic<bool> guard{true};

// The fastest time seen for each size of batch of one kind, by its work,
// kept as a staircase: a larger batch is listed only when it took longer,
// so the first entry is the kind's fixed cost.
class Times {
 public:
  bool empty() const { return steps_.empty(); }

  void add(std::uint64_t work, std::uint64_t ns) {
    const auto at = std::ranges::lower_bound(steps_, work, {}, &Step::work);
    if (at != steps_.end() && at->ns <= ns) return;
    // The entries no larger and no faster say nothing more.
    auto first = at;
    while (first != steps_.begin() && std::prev(first)->ns >= ns) --first;
    const auto last = at != steps_.end() && at->work == work ? std::next(at) : at;
    steps_.insert(steps_.erase(first, last), Step{work, ns});
    if (steps_.size() > MAX_STEPS) drop_densest();
  }

  std::uint64_t fixed_ns() const { return steps_.front().ns; }

  // From the batches whose work outweighs the fixed cost and that are near
  // the size asked about (at least a sixteenth of it, or of the largest
  // measured): the fastest time per unit of work past that cost. Rates of
  // small batches understate those of large ones, so without one near, the
  // largest batch's stands.
  std::optional<double> rate(std::uint64_t work) const {
    const Step f = steps_.front();
    const std::uint64_t near = std::min(work, steps_.back().work) / NEAR;
    std::optional<double> best, largest;
    for (const Step& s : steps_) {
      if (!outweighs(s.ns)) continue;
      const double r = static_cast<double>(s.ns - f.ns) / static_cast<double>(s.work - f.work);
      largest = r;
      if (s.work >= near) best = std::min(best.value_or(r), r);
    }
    return best ? best : largest;
  }

  // Whether a batch measured with at least this work outweighed the fixed cost.
  bool tells_rate(std::uint64_t work) const {
    const auto at = std::ranges::lower_bound(steps_, work, {}, &Step::work);
    return at != steps_.end() && outweighs(at->ns);
  }

  bool outweighs(std::uint64_t ns) const {
    return static_cast<double>(ns) >= SAMPLE_OUTWEIGHS * static_cast<double>(fixed_ns());
  }

  // The least of what bounds the time: the batch measured with at least as
  // much work; the fixed cost plus the rate; and past every measure, the
  // largest one scaled up, or the fixed cost plus the pessimistic rate.
  double estimate_ns(std::uint64_t work) const {
    const Step f = steps_.front(), l = steps_.back();
    const double w = static_cast<double>(work);
    double ns = static_cast<double>(f.ns) + w * UNMEASURED_NS_PER_WORK;
    const auto at = std::ranges::lower_bound(steps_, work, {}, &Step::work);
    if (at != steps_.end()) ns = std::min(ns, static_cast<double>(at->ns));
    else ns = std::min(ns, static_cast<double>(l.ns) * w / static_cast<double>(l.work));
    if (const auto r = rate(work); r && work > f.work)
      ns = std::min(ns, static_cast<double>(f.ns) + *r * static_cast<double>(work - f.work));
    return ns;
  }

 private:
  struct Step {
    std::uint64_t work, ns;
  };
  static constexpr std::size_t MAX_STEPS = 32;
  static constexpr std::uint64_t NEAR = GPU_SAMPLE_SPAN;

  // Drops the inner entry whose neighbours are closest in size: the
  // estimate between them then rounds up to the larger.
  void drop_densest() {
    std::size_t drop = 1;
    double closest = HUGE_VAL;
    for (std::size_t i = 1; i + 1 < steps_.size(); ++i) {
      const double span =
          static_cast<double>(steps_[i + 1].work) / static_cast<double>(steps_[i - 1].work);
      if (span < closest) {
        closest = span;
        drop = i;
      }
    }
    steps_.erase(steps_.begin() + static_cast<std::ptrdiff_t>(drop));
  }

  std::vector<Step> steps_;
};

// The most refusals between two samples of a refused kind.
constexpr std::uint32_t MAX_SAMPLE_GAP = 64;

// When samples are due: refusals by estimate since the last sample, and how
// many the next sample waits for.
struct Claims {
  bool sampled = false;
  std::uint32_t refusals = 0, gap = 1;

  GpuSample next() {
    if (!std::exchange(sampled, true)) return GpuSample::First;
    if (++refusals < gap) return GpuSample::None;
    refusals = 0;
    gap = std::min(2 * gap, MAX_SAMPLE_GAP);
    return GpuSample::Again;
  }
};

struct Kind {
  Times times;
  // The first batch of a kind also builds its shaders, so it is not a measure.
  bool seen = false;
  // The least work of a batch of the kind whose wait expired; 0 for none.
  std::uint64_t expired = 0;
  Claims claims;
};

// The batches of some operations on one layout, whatever their road.
struct Family {
  // Of those refused before their road was known.
  Claims claims;
  // The roads the last batches of one work were found to take, the latest
  // last: batches of that work are judged by the fastest of them.
  std::uint64_t work = 0;
  std::vector<std::string> roads;
};
// The roads a family remembers.
constexpr std::size_t FAMILY_ROADS = 4;

// Records by their key, the most recently used first; past the bound the
// least recently used is forgotten.
template <class Record>
class Recent {
 public:
  // The record, if remembered; a lookup counts as a use.
  Record* find(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The record, made when it is not remembered.
  Record& get(std::string key) {
    if (Record* k = find(key)) return *k;
    if (order_.size() >= GPU_ESTIMATE_MAX_KINDS) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::move(key), Record{});
    index_.emplace(order_.front().first, order_.begin());
    return order_.front().second;
  }

  std::size_t size() const { return order_.size(); }

  // Each record whose key starts with `prefix`, without counting a use.
  template <class F>
  void each_starting_with(std::string_view prefix, F&& f) const {
    for (auto it = index_.lower_bound(prefix);
         it != index_.end() && it->first.starts_with(prefix); ++it)
      f(it->first, it->second->second);
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  using Order = std::list<std::pair<std::string, Record>>;
  Order order_;
  // Keys view the strings of `order_`, whose nodes never move.
  std::map<std::string_view, typename Order::iterator, std::less<>> index_;
};

struct Measures {
  common::ForkMutex mutex;
  // The kinds by their key: the batch's road, then its operations and
  // their filters, in order.
  Recent<Kind> kinds;
  // The families by the layout and the operations.
  Recent<Family> families;
};

// Made at load, before any thread can fork.
common::NoDestructor<Measures> all_measures;
Measures& measures() { return *all_measures; }

// The filter an operation samples with; none for operations without one.
std::optional<ResampleFilter> filter_of(const PipelineOp& op) {
  if (const auto* r = op.get_if<op::Rotate>())
    return r->nearest ? ResampleFilter::Nearest : r->filter;
  return op.visit([](const auto& r) -> std::optional<ResampleFilter> {
    if constexpr (requires { r.filter; }) return r.filter;
    else return std::nullopt;
  });
}

std::string kind_of(std::span<const PipelineOp> ops, std::string_view road) {
  std::string k(road);
  k += '|';
  for (const PipelineOp& op : ops) {
    k += variant_key(op);
    if (const auto f = filter_of(op)) k += common::format("/{}", static_cast<int>(*f));
    k += ' ';
  }
  return k;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return common::checked_mul(a, b).value_or(UINT64_MAX);
}

// The side of a blur window of radius r on an axis of `side` samples: past
// the image's own extent a window reads nothing new.
std::uint64_t window(double r, std::uint32_t side) {
  const double limit = 2.0 * side + 1;
  if (!(r > 0)) return 1;
  return static_cast<std::uint64_t>(std::min(2 * std::ceil(r) + 1, limit));
}

// The source samples a filter reads along one axis for each sample of a
// resize from `in` to `out` samples: its support, widened by the reduction.
std::uint64_t axis_taps(ResampleFilter f, double in, std::uint32_t out) {
  const double scale = out == 0 || !(in > out) ? 1.0 : in / out;
  const double taps = std::ceil(2 * resample::filter_spec(f).support * scale);
  return taps < 1 ? 1 : taps >= 0x1p63 ? UINT64_MAX : static_cast<std::uint64_t>(taps);
}

// The work of one operation from a w × h input to an nw × nh output.
std::uint64_t op_work(const PipelineOp& op, std::uint32_t w, std::uint32_t h, std::uint32_t nw,
                      std::uint32_t nh) {
  const std::uint64_t out = std::uint64_t{nw} * nh;
  const std::uint64_t pixels = std::max(std::uint64_t{w} * h, out);
  const auto filter = filter_of(op);
  if (filter && *filter != ResampleFilter::Nearest) {
    // Rotations and transforms read the filter's square around one point.
    if (op.is<op::Rotate>() || op.is<op::Transform>()) {
      const std::uint64_t side = axis_taps(*filter, 1, 1);
      return sat_mul(out, side * side);
    }
    // The resizes run a horizontal pass, then a vertical one.
    double in_w = w, in_h = h;
    if (const auto* r = op.get_if<op::ResizeBox>()) {
      in_w = r->box.right - r->box.left;
      in_h = r->box.lower - r->box.upper;
    }
    return sat_add(sat_mul(std::uint64_t{nw} * h, axis_taps(*filter, in_w, nw)),
                   sat_mul(out, axis_taps(*filter, in_h, nh)));
  }
  auto square = [&](std::uint64_t side) { return sat_mul(pixels, sat_mul(side, side)); };
  if (op.is<op::Filter3x3>()) return square(3);
  if (op.is<op::Filter5x5>()) return square(5);
  if (const auto* r = op.get_if<op::MedianFilter>()) return square(r->size);
  if (const auto* r = op.get_if<op::MaxFilter>()) return square(r->size);
  if (const auto* r = op.get_if<op::MinFilter>()) return square(r->size);
  if (const auto* r = op.get_if<op::RankFilter>()) return square(r->size);
  if (const auto* r = op.get_if<op::BoxBlur>())
    return sat_mul(pixels, sat_mul(window(r->radius, w), window(r->radius, h)));
  if (const auto* r = op.get_if<op::BoxBlurSeparable>())
    return sat_mul(pixels, sat_mul(std::max<std::uint32_t>(r->passes, 1),
                                   window(r->radius_x, w) + window(r->radius_y, h)));
  // Batches blur with three box passes over each axis.
  if (const auto* r = op.get_if<op::GaussianBlur>())
    return sat_mul(pixels, 3 * (window(r->radius, w) + window(r->radius, h)));
  return pixels;
}

}  // namespace

std::uint64_t gpu_batch_work(std::span<const PipelineOp> ops, std::uint32_t w, std::uint32_t h) {
  std::uint64_t total = 0;
  for (const PipelineOp& op : ops) {
    const auto [nw, nh] = op_output_dims(op, w, h).value_or(Dims{w, h});
    total = sat_add(total, op_work(op, w, h, nw, nh));
    w = nw;
    h = nh;
  }
  return std::max<std::uint64_t>(total, 1);
}

double gpu_wait_limit_seconds() { return wait_limit.get(); }

std::uint64_t gpu_wait_limit_ns() {
  return static_cast<std::uint64_t>(gpu_wait_limit_seconds() * 1e9);
}

void set_gpu_wait_limit_seconds(double seconds) {
  wait_limit.set(seconds, seconds > 0.0 && seconds <= DEFAULT_WAIT_SECONDS);
}

void set_gpu_unmeasured_rate(double ns_per_work) {
  unmeasured_rate.set(ns_per_work, ns_per_work > 0.0 && std::isfinite(ns_per_work));
}

void set_gpu_throughput_guard(bool on) { guard.store(on, std::memory_order_relaxed); }

namespace {

bool guard_on() { return guard.load(std::memory_order_relaxed); }

// A rate a test sets for kinds never measured stands for them, unsampled.
bool samples_claimed() { return guard_on() && !unmeasured_rate.overridden(); }

// The estimate of a batch of a kind, in nanoseconds; the caller holds the lock.
double estimate_ns(const Kind* k, std::uint64_t work) {
  if (k == nullptr || k->times.empty()) return static_cast<double>(work) * unmeasured_rate.get();
  return k->times.estimate_ns(work);
}

bool outlasted(const Kind* k, std::uint64_t work) {
  return k != nullptr && k->expired != 0 && work >= k->expired;
}


struct Judgement {
  bool outlasted;
  double seconds;
};

// Each kind of the operations on a road starting with `layout`, whose keys
// read "<layout>[ ...]|<operations>"; the caller holds the lock.
template <class F>
void each_road_of(const Recent<Kind>& kinds, std::span<const PipelineOp> ops,
                  std::string_view layout, F&& f) {
  const std::string tail = kind_of(ops, "");
  kinds.each_starting_with(layout, [&](std::string_view key, const Kind& k) {
    const std::size_t bar = key.find('|');
    if (bar != std::string_view::npos && key.substr(bar) == tail &&
        (bar == layout.size() || key[layout.size()] == ' '))
      f(k);
  });
}

std::string outlasted_reason(double limit) {
  return common::format(
      "GPU device throughput: a batch of this kind outlasted the {}s wait limit", limit);
}

std::string would_take(double seconds, double limit, bool or_more) {
  return common::format(
      "GPU device throughput: the batch would take about {}s{} of the {}s wait limit",
      std::round(seconds * 10) / 10, or_more ? " or more" : "", limit);
}

Judgement judge(std::span<const PipelineOp> ops, std::string_view road, std::uint32_t width,
                std::uint32_t height) {
  const std::uint64_t work = gpu_batch_work(ops, width, height);
  const std::string kind = kind_of(ops, road);
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  const Kind* k = m.kinds.find(kind);
  return {outlasted(k, work), estimate_ns(k, work) / 1e9};
}

}  // namespace

void record_gpu_batch_time(std::span<const PipelineOp> ops, std::string_view road,
                           std::uint32_t width, std::uint32_t height, std::uint64_t ns) {
  const std::uint64_t work = gpu_batch_work(ops, width, height);
  std::string kind = kind_of(ops, road);
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  Kind& k = m.kinds.get(std::move(kind));
  if (!std::exchange(k.seen, true)) return;
  k.times.add(work, std::max<std::uint64_t>(ns, 1));
}

void record_gpu_batch_expired(std::span<const PipelineOp> ops, std::string_view road,
                              std::uint32_t width, std::uint32_t height) {
  const std::uint64_t work = gpu_batch_work(ops, width, height);
  std::string kind = kind_of(ops, road);
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  Kind& k = m.kinds.get(std::move(kind));
  k.seen = true;
  k.expired = k.expired == 0 ? work : std::min(k.expired, work);
}

GpuSample claim_gpu_sample(std::span<const PipelineOp> ops, std::string_view road,
                           std::uint32_t width, std::uint32_t height) {
  if (!samples_claimed()) return GpuSample::None;
  const std::uint64_t work = gpu_batch_work(ops, width, height);
  const double share = WAIT_LIMIT_SHARE * gpu_wait_limit_seconds();
  std::string kind = kind_of(ops, road);
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  const Kind* found = m.kinds.find(kind);
  if (outlasted(found, work) || estimate_ns(found, work) / 1e9 < share) return GpuSample::None;
  return m.kinds.get(std::move(kind)).claims.next();
}

GpuSample claim_gpu_sample_before_road(std::span<const PipelineOp> ops,
                                       std::string_view layout) {
  if (!samples_claimed()) return GpuSample::None;
  std::string family = kind_of(ops, layout);
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  return m.families.get(std::move(family)).claims.next();
}

bool gpu_kind_seen(std::span<const PipelineOp> ops, std::string_view road) {
  const std::string kind = kind_of(ops, road);
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  const Kind* k = m.kinds.find(kind);
  return k != nullptr && k->seen;
}

bool gpu_measures_tell_rate(std::span<const PipelineOp> ops, std::string_view road,
                            std::uint32_t width, std::uint32_t height) {
  const std::uint64_t work = gpu_batch_work(ops, width, height);
  const std::string kind = kind_of(ops, road);
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  const Kind* k = m.kinds.find(kind);
  return k != nullptr && !k->times.empty() && k->times.tells_rate(work);
}

double gpu_estimate_seconds(std::span<const PipelineOp> ops, std::string_view road,
                            std::uint32_t width, std::uint32_t height) {
  return judge(ops, road, width, height).seconds;
}

std::optional<std::string> gpu_throughput_refusal(std::span<const PipelineOp> ops,
                                                  std::string_view road, std::uint32_t width,
                                                  std::uint32_t height) {
  if (!guard_on()) return std::nullopt;
  const double limit = gpu_wait_limit_seconds();
  const Judgement j = judge(ops, road, width, height);
  if (j.outlasted) return outlasted_reason(limit);
  if (j.seconds < WAIT_LIMIT_SHARE * limit) {
    ZLOG(Debug, "compute::gpu",
         common::format("[GPU] estimated at {}s of the {}s wait limit", j.seconds, limit));
    return std::nullopt;
  }
  return would_take(j.seconds, limit, false);
}

std::optional<std::string> gpu_throughput_refusal_before_road(std::span<const PipelineOp> ops,
                                                              std::string_view layout,
                                                              std::uint32_t width,
                                                              std::uint32_t height) {
  if (!guard_on()) return std::nullopt;
  const double limit = gpu_wait_limit_seconds();
  const double share = WAIT_LIMIT_SHARE * limit;
  const std::uint64_t work = gpu_batch_work(ops, width, height);
  // On a road never measured: most batches stop here.
  double ns = estimate_ns(nullptr, work);
  if (ns / 1e9 < share) return std::nullopt;
  bool or_more = false;
  Measures& m = measures();
  {
    std::lock_guard lock(m.mutex);
    const Family* f = m.families.find(kind_of(ops, layout));
    if (f != nullptr && f->work == work && !f->roads.empty()) {
      // The roads batches of its work took lately.
      bool any = false;
      for (const std::string& road : f->roads) {
        const Kind* k = m.kinds.find(kind_of(ops, road));
        if (outlasted(k, work)) continue;
        ns = any ? std::min(ns, estimate_ns(k, work)) : estimate_ns(k, work);
        any = true;
      }
      if (!any) return outlasted_reason(limit);
      or_more = f->roads.size() > 1;
    } else {
      // Every road its operations were measured on, or one never measured.
      each_road_of(m.kinds, ops, layout, [&](const Kind& k) {
        if (k.times.empty()) return;
        or_more = true;
        if (!outlasted(&k, work)) ns = std::min(ns, k.times.estimate_ns(work));
      });
    }
  }
  if (ns / 1e9 < share) return std::nullopt;
  return would_take(ns / 1e9, limit, or_more);
}

void remember_gpu_batch_road(std::span<const PipelineOp> ops, std::string_view layout,
                             std::uint32_t width, std::uint32_t height, std::string_view road) {
  if (!guard_on()) return;
  const std::uint64_t work = gpu_batch_work(ops, width, height);
  // Only batches that reach the families are judged by them.
  if (estimate_ns(nullptr, work) / 1e9 < WAIT_LIMIT_SHARE * gpu_wait_limit_seconds()) return;
  std::string family = kind_of(ops, layout);
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  Family& f = m.families.get(std::move(family));
  if (f.work != work) {
    f.work = work;
    f.roads.clear();
  }
  std::erase(f.roads, road);
  f.roads.emplace_back(road);
  if (f.roads.size() > FAMILY_ROADS) f.roads.erase(f.roads.begin());
}

std::size_t gpu_estimate_kind_count() {
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  return m.kinds.size();
}

void reset_gpu_throughput() {
  Measures& m = measures();
  std::lock_guard lock(m.mutex);
  m.kinds.clear();
  m.families.clear();
}

}  // namespace quarne::compute::pool_gpu
