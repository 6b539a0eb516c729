#include "kestrine/decode_policy.h"

#include <limits>

namespace kestrine {

std::optional<WorkToken> work_budget_token(std::optional<std::uint64_t> limit,
                                           ResourceLimit resource) {
  if (!limit) return std::nullopt;
  WorkToken t;
  t.cells->limit = *limit;
  if (*limit != std::numeric_limits<std::uint64_t>::max()) t.cells->resource = resource;
  return t;
}

CodecResult<void> check_cancelled(const WorkToken* token) {
  if (token == nullptr) return {};
  WorkToken::Cells& c = *token->cells;
  if (c.cancelled) return std::unexpected(CodecError::cancelled());
  if (c.resource) {
    if (c.used >= c.limit) {
      std::uint64_t observed =
          c.used == std::numeric_limits<std::uint64_t>::max() ? c.used : c.used + 1;
      return std::unexpected(CodecError::work_budget_exceeded(c.limit, observed, *c.resource));
    }
    c.used += 1;
  }
  if (c.steps != std::numeric_limits<std::uint64_t>::max()) c.steps += 1;
  if (c.callback && c.callback(c.steps)) {
    c.cancelled = true;
    return std::unexpected(CodecError::cancelled());
  }
  return {};
}

}  // namespace kestrine
