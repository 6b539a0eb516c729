// The work token threaded through codec loops: an optional budget of work
// checks plus cancellation. Entry points that set no work limit pass none.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kestrine/codecs/error.h"
#include "kestrine/types/error.h"

namespace kestrine {

struct WorkToken {
  struct Cells {
    bool cancelled = false;
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
    // Empty means the budget is unlimited and is not counted.
    std::optional<ResourceLimit> resource;
    std::uint64_t steps = 0;
    std::function<bool(std::uint64_t)> callback;
  };
  // Shared by the entry point and the codec code on one thread.
  std::shared_ptr<Cells> cells = std::make_shared<Cells>();
};

// No limit gives no token; the largest limit gives an uncounted budget.
std::optional<WorkToken> work_budget_token(std::optional<std::uint64_t> limit,
                                           ResourceLimit resource);

// One unit of work: fails when cancelled or when the budget is spent.
CodecResult<void> check_cancelled(const WorkToken* token);

}  // namespace kestrine
