// Scriptable pools for routing tests: each accepts a chosen set of operation
// kinds, adds 1 to every sample per operation it runs and logs its batches.
#pragma once
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarne/compute/mod.h"
#include "quarne/compute/telemetry.h"
#include "raster_test_util.h"

namespace quarne::compute::testing {

// The settings are plain fields read without a lock, so a test must finish calling the setters
// before other threads use the pool. mutex_ guards just the log and the batch count.
class FakePool final : public BackendImpl {
 public:
  FakePool(Backend name, std::uint8_t priority, std::set<OpKind> accepts)
      : name_(name), priority_(priority), accepts_(std::move(accepts)) {}

  Backend name() const override { return name_; }
  std::uint8_t priority() const override { return priority_; }
  Result<bool> supports(const PipelineOp& op) const override {
    if (fail_supports_) return fail(ZudError::internal("registry exploded"));
    return accepts_.contains(op.kind());
  }
  // Looks only at the kind: one in both accepts_ and slower_ is supported, yet answers false here
  // whatever the image or mode.
  bool pays_for_image(const PipelineOp& op, const raster::DynamicImage&,
                      const ModeText&) const override {
    return !slower_.contains(op.kind());
  }
  Result<raster::DynamicImage> execute_batch(std::span<const PipelineOp> ops,
                                             const raster::DynamicImage& image,
                                             const ModeText& mode) const override {
    // Entries read name:key1,key2, with @mode appended when a mode is given, so log() shows which
    // operations ran together and in what order.
    std::string entry(name_.display());
    entry += ":";
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (i) entry += ",";
      entry += variant_key(ops[i]);
    }
    if (mode) entry += "@" + std::string(mode_text(*mode));
    int n;
    {
      // One lock covers both changes, so n is this batch's position in the log, counting from 1.
      // It is released before the sleep so that delayed batches can overlap and log() need not
      // wait for them.
      std::lock_guard g(mutex_);
      log_.push_back(entry);
      n = ++batches_;
    }
    if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    // A failing batch is already logged and counted by now; the first one reports "batch failed
    // 1".
    if (fail_batches_) return fail(ZudError::internal("batch failed " + std::to_string(n)));
    auto out = image.clone();
    if (!out) return out;
    for (const PipelineOp& op : ops) {
      begin_pipeline_operation_telemetry(variant_key(op));
      const auto span = *out->as_bytes_mut();
      // The cast wraps past 255: a byte of 254 becomes 0 after two operations.
      for (auto& b : span) b = static_cast<std::uint8_t>(b + 1);
      record_pipeline_operation_path(name_ == Backend::Cpu ? "cpu" : "fake");
      finish_pipeline_operation_telemetry();
    }
    return out;
  }

  // Answers none, like every pool, after dispatch_delay_ms of work.
  std::optional<std::uint64_t> dispatch_count(std::span<const PipelineOp>) const override {
    if (dispatch_delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(dispatch_delay_ms_));
    return std::nullopt;
  }

  std::vector<std::string> log() const {
    std::lock_guard g(mutex_);
    return log_;
  }
  int batches() const {
    std::lock_guard g(mutex_);
    return batches_;
  }
  // Kinds the pool admits but the CPU path runs faster.
  void set_slower(std::set<OpKind> kinds) { slower_ = std::move(kinds); }
  void set_fail_supports(bool f) { fail_supports_ = f; }
  void set_fail_batches(bool f) { fail_batches_ = f; }
  void set_delay_ms(int ms) { delay_ms_ = ms; }
  void set_dispatch_delay_ms(int ms) { dispatch_delay_ms_ = ms; }

 private:
  Backend name_;
  std::uint8_t priority_;
  std::set<OpKind> accepts_;
  std::set<OpKind> slower_;
  bool fail_supports_ = false;
  bool fail_batches_ = false;
  int delay_ms_ = 0;
  int dispatch_delay_ms_ = 0;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> log_;
  mutable int batches_ = 0;
};

// Sets the active set for a test and restores the previous one afterwards.
class ScopedActive {
 public:
  // The guard from active_lock() ends with the constructor, so code under test can take it again.
  // If this throws, no destructor runs, and nothing has changed that would need restoring.
  explicit ScopedActive(std::set<Backend> set) {
    auto g = active_lock();
    if (!g) throw std::runtime_error("active set unavailable");
    saved_ = g->set();
    g->set() = std::move(set);
  }
  // A destructor must not throw, so when the lock can't be had the set is left as it stands.
  ~ScopedActive() {
    auto g = active_lock();
    if (g) g->set() = saved_;
  }

 private:
  std::set<Backend> saved_;
};

// Turns the calling thread's telemetry on for a test.
struct ScopedTelemetry {
  ScopedTelemetry() { set_pipeline_telemetry(true); }
  ~ScopedTelemetry() { set_pipeline_telemetry(false); }
};

// With w left at 0 the samples form a single row, and s must not be empty since its size is then
// the divisor. Six samples with w = 3 give a 3 × 2 image.
inline raster::DynamicImage grey(std::vector<std::uint8_t> s, std::uint32_t w = 0) {
  const auto width = w ? w : static_cast<std::uint32_t>(s.size());
  const auto height = static_cast<std::uint32_t>(s.size() / width);
  return raster::testing::make<raster::Luma8Buffer>(width, height, std::move(s));
}

inline std::vector<std::uint8_t> bytes_of(const raster::DynamicImage& im) {
  auto b = im.as_bytes();
  return {b.begin(), b.end()};
}

}  // namespace quarne::compute::testing
