// Back-end pools, the set of active back ends, and the routing and execution
// of an operation list on one of the pools.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/fork.h"
#include "quarne/compute/backend.h"
#include "quarne/pipeline_op.h"
#include "quarne/error.h"
#include "quarne/mode.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute {

// A batch's tracked mode; none where the storage alone names it.
using ModeText = std::optional<Mode>;
using SharedPixels = std::shared_ptr<const raster::DynamicImage>;

// The one interface every pool is reached through.
class BackendImpl {
 public:
  virtual ~BackendImpl() = default;
  virtual Backend name() const = 0;
  virtual std::uint8_t priority() const = 0;
  // Whether the pool can run op at all; an error is a failure to answer.
  virtual Result<bool> supports(const PipelineOp& op) const = 0;
  // Whether the pool can run op on this image and mode.
  virtual Result<bool> supports_for_image(const PipelineOp& op, const raster::DynamicImage& image,
                                          const ModeText& mode) const;
  // Whether automatic routing should give op, which supports_for_image
  // accepted, to this pool rather than the CPU's: false where the pool's
  // kernel costs more processor time than the CPU path.
  virtual bool pays_for_image(const PipelineOp&, const raster::DynamicImage&,
                              const ModeText&) const {
    return true;
  }
  // Runs ops in order on image (only read) as one batch.
  virtual Result<raster::DynamicImage> execute_batch(std::span<const PipelineOp> ops,
                                                     const raster::DynamicImage& image,
                                                     const ModeText& mode) const = 0;
  // The form used when the caller asked for this back end explicitly.
  virtual Result<raster::DynamicImage> execute_batch_strict(std::span<const PipelineOp> ops,
                                                            const raster::DynamicImage& image,
                                                            const ModeText& mode) const;
  virtual std::optional<std::uint64_t> dispatch_count(std::span<const PipelineOp> ops) const;
  // Why the pool refuses every operation just now (a failed device), if so.
  virtual std::optional<std::string> unavailable_reason() const { return std::nullopt; }
  // Whether the pool's device belongs to the process this one was forked
  // from: such a pool is never active here.
  virtual bool left_to_parent() const { return false; }
};

// The pools in descending priority: GPU, SIMD, CPU. Built once.
std::span<const BackendImpl* const> pools();
// The first pool of that name in pools().
const BackendImpl* pool_for(Backend b);

// The locked set of active back ends. Leaving a scope by an exception while
// holding it marks the set failed for good.
class ActiveGuard {
 public:
  ActiveGuard(std::unique_lock<common::ForkMutex> lock, std::set<Backend>& set);
  ActiveGuard(ActiveGuard&&) noexcept = default;
  ~ActiveGuard();
  std::set<Backend>& set() { return *set_; }

 private:
  std::unique_lock<common::ForkMutex> lock_;
  std::set<Backend>* set_;
  int uncaught_;
};

// The active set; a forked child finds the pools left to its parent gone
// from it.
Result<ActiveGuard> active_lock();
// Active back ends sorted by descending value: Simd, Gpu, Cpu.
Result<std::vector<Backend>> active_backends();

struct PreparedExecution {
  std::optional<std::string> reason;
  std::uint64_t route_ns = 0;
  std::uint64_t validation_ns = 0;
  Backend chosen = Backend::Cpu;
  std::optional<Backend> requested;
};

Result<PreparedExecution> prepare_execution(std::span<const PipelineOp> ops,
                                            std::optional<Backend> requested);
Result<raster::DynamicImage> execute_prepared(const PreparedExecution& prepared,
                                              std::span<const PipelineOp> ops,
                                              const raster::DynamicImage& image,
                                              const ModeText& mode);
Result<SharedPixels> execute_prepared_shared(const PreparedExecution& prepared,
                                             std::span<const PipelineOp> ops,
                                             const SharedPixels& image, const ModeText& mode);

std::string simd_host_control_reason(const PipelineOp& op);
// The reason recorded where SIMD admits a step that the CPU path runs faster.
std::string simd_speed_reason(const PipelineOp& op);

namespace testing {
// Replaces the pool list for the lifetime of the object (tests only). The
// pools must outlive it; no routing may run on another thread meanwhile
// other than through the replacement.
class ScopedPools {
 public:
  explicit ScopedPools(std::vector<const BackendImpl*> pools);
  ~ScopedPools();
  ScopedPools(const ScopedPools&) = delete;
  ScopedPools& operator=(const ScopedPools&) = delete;

 private:
  std::vector<const BackendImpl*> pools_;
};
}  // namespace testing

}  // namespace quarne::compute
