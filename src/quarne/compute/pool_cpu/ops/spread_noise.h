// The two random effects, spread and gaussian noise, and the process-wide
// minimal-standard generator every back end draws them from.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/fork.h"
#include "quarne/compute/pool_cpu/ops/entry.h"

namespace quarne::compute::pool_cpu::ops::effects {

// The generator, held for one call: every draw of a call is consecutive in
// the sequence. Leaving while an exception unwinds poisons the generator for
// the rest of the process. A call that replays the draws of an operation run
// before draws from a private copy of the state they began at instead, and
// holds nothing.
class RngGuard {
 public:
  RngGuard(std::unique_lock<common::ForkMutex> lock, std::uint32_t& state);
  RngGuard(std::uint32_t replayed, common::Samples<std::uint8_t> kept);
  RngGuard(RngGuard&&) noexcept = default;
  ~RngGuard();
  std::uint32_t& state() { return state_ ? *state_ : replayed_; }
  // The next value: state <- state × 16807 mod (2^31 − 1).
  std::uint32_t draw();
  // The values the record kept for its first run (DrawStart::kept), if any.
  common::Samples<std::uint8_t> take_kept() { return std::move(kept_); }

 private:
  std::unique_lock<common::ForkMutex> lock_;
  std::uint32_t* state_ = nullptr;
  std::uint32_t replayed_ = 0;
  common::Samples<std::uint8_t> kept_;
  int uncaught_ = 0;
};

// The generator for the draws of one call. With `start` (the operation's
// record, see DrawStart): on its first use the call notes where its draws
// begin and draws from the process-wide sequence; on every later use, and
// once an evaluation laid them out, it replays those draws (handing over the
// values kept for it) and the process-wide sequence stays where it is.
// Either way the record has run. InternalError "effect RNG lock poisoned"
// once the generator is poisoned.
Result<RngGuard> effect_rng_lock(DrawStart* start = nullptr);

// The source pixel of every output pixel, row-major.
Result<std::vector<std::uint32_t>> effect_spread_mapping(std::uint32_t width,
                                                         std::uint32_t height,
                                                         std::uint32_t distance,
                                                         DrawStart* start = nullptr);
// Advances the generator by 2 × width × height draws at logarithmic cost.
Result<void> effect_spread_advance_identity_rng(std::uint32_t width, std::uint32_t height,
                                                DrawStart* start = nullptr);
// width × height bytes of gaussian noise around 128.
Result<raster::ByteSamples> effect_noise_values(std::uint32_t width, std::uint32_t height,
                                                double sigma, DrawStart* start = nullptr);

// A random operation about to run in an evaluation that runs others, with
// the size of the image it will run on, when known without computing it.
struct PendingDraw {
  const PipelineOp* op;
  DrawStart* start;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

// The draws one evaluation laid out ahead of its random operations' runs.
class DrawReservation {
 public:
  // The operations of a node that failed: those laid out here that never
  // ran give their draws back. The ones laid out after them move up, and
  // the generator with them, so it ends where it would had the failed
  // operations never been made. Nothing moves once one of those after has
  // run or something else has drawn since: their draws stand.
  void give_back(std::span<const DrawStart* const> failed);
  bool empty() const { return laid_.empty(); }

 private:
  friend Result<DrawReservation> effect_rng_reserve(std::vector<PendingDraw> pending);
  struct Laid {
    const PipelineOp* op;
    DrawStart* start;
    std::pair<std::uint32_t, std::uint32_t> size;
    // The state after its draws.
    std::uint32_t end = 0;
  };
  // Notes where the draws of `laid` begin and works out where they end.
  static void lay_out(Laid& laid, std::uint32_t state);
  std::vector<Laid> laid_;  // in the order they draw
  std::uint32_t end_ = 0;
};

// Fixes where the draws of those not drawn yet begin, in the order their
// records were made, and moves the generator past them: each then draws
// (replays) its own values whenever it runs. So an evaluation that runs one
// random image's operation before another's (an operand first) draws them
// as a caller who loaded each as it made it. The last one is left to draw
// in its turn, from where the others end; so are those after one whose size
// only its pixels tell.
Result<DrawReservation> effect_rng_reserve(std::vector<PendingDraw> pending);

EntryResult effect_spread(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult effect_noise(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

namespace testing {
// The generator's state (under its lock), and setting it; for tests that need
// a known start. Both fail like every other use once it is poisoned.
Result<std::uint32_t> effect_rng_state();
Result<void> set_effect_rng_state(std::uint32_t state);
}  // namespace testing

}  // namespace quarne::compute::pool_cpu::ops::effects
