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
// once an evaluation laid them out (effect_rng_lay_out), it replays those
// draws (handing over the values kept for it) and the process-wide sequence
// stays where it is. InternalError "effect RNG lock poisoned"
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

// Fixes the draws of a random operation that has not drawn yet: they begin
// where the generator stands and are those of its run on an image of
// `size`. The generator moves past them, and the operation replays them
// whenever it runs (a noise image takes the values worked out here). One
// that has drawn, or whose draws are fixed already, is left as it is.
Result<void> effect_rng_lay_out(const PipelineOp& op, DrawStart& start,
                                std::pair<std::uint32_t, std::uint32_t> size);

EntryResult effect_spread(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);
EntryResult effect_noise(const DynamicImage& image, const PipelineOp& op, const ModeArg& mode);

namespace testing {
// The generator's state (under its lock), and setting it; for tests that need
// a known start. Both fail like every other use once it is poisoned.
Result<std::uint32_t> effect_rng_state();
Result<void> set_effect_rng_state(std::uint32_t state);
}  // namespace testing

}  // namespace quarne::compute::pool_cpu::ops::effects
