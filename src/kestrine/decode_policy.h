// Work budgets, cancellation and the per-sequence pixel budget that codec
// loops consult, and the metadata-byte policy checked before decoding.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/types/error.h"
#include "kestrine/types/format.h"

namespace kestrine {

// Shared between an entry point and the codec code that checks it; copies
// share the same cells. Used on one thread only, so the cells are plain.
struct WorkToken {
  struct Cells {
    bool cancelled = false;
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
    // Empty means the budget is unlimited and is not counted.
    std::optional<ResourceLimit> resource;
    std::uint64_t steps = 0;
    std::function<bool(std::uint64_t)> callback;  // true asks for cancellation
  };
  std::shared_ptr<Cells> cells = std::make_shared<Cells>();

  static WorkToken limited(std::uint64_t limit, ResourceLimit resource);
  static WorkToken unlimited();
  void cancel() const { cells->cancelled = true; }
};

// No limit gives no token; the largest limit gives an uncounted budget.
std::optional<WorkToken> work_budget_token(std::optional<std::uint64_t> limit,
                                           ResourceLimit resource);

// The one work check of every codec loop. A null token always passes.
CodecResult<void> check_cancelled(const WorkToken* token);

// Checks the token before element k for every non-zero multiple of 1,024.
inline CodecResult<void> check_every_1024(const WorkToken* token, std::size_t k) {
  if (token && k != 0 && k % 1024 == 0) return check_cancelled(token);
  return {};
}

struct SequenceDecodeBudget {
  std::optional<std::uint64_t> frame_limit;
  std::optional<std::uint64_t> remaining;
  std::optional<std::uint64_t> sequence_limit;
  ImageFormat format = ImageFormat::Gif;

  // Charges one frame after the first against the budget.
  ImageResult<void> reserve_later_frame(std::uint32_t width, std::uint32_t height);
};

struct DecodePolicy {
  std::optional<std::uint64_t> metadata_limit;

  // Refuses input whose non-image bytes exceed the limit; without a limit
  // nothing is read.
  static ImageResult<void> check_metadata_bytes(std::optional<std::uint64_t> limit,
                                                std::span<const std::uint8_t> input,
                                                ImageFormat format, CodecOperation operation);
};

}  // namespace kestrine
