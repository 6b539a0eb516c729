#include "kestrine/decode_policy.h"

#include <limits>

#include "common/checked.h"

namespace kestrine {

namespace {
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
}

WorkToken WorkToken::limited(std::uint64_t limit, ResourceLimit resource) {
  WorkToken t;
  t.cells->limit = limit;
  t.cells->resource = resource;
  return t;
}

WorkToken WorkToken::unlimited() {
  WorkToken t;
  t.cells->limit = U64_MAX;
  return t;
}

std::optional<WorkToken> work_budget_token(std::optional<std::uint64_t> limit,
                                           ResourceLimit resource) {
  if (!limit) return std::nullopt;
  if (*limit == U64_MAX) return WorkToken::unlimited();
  return WorkToken::limited(*limit, resource);
}

CodecResult<void> check_cancelled(const WorkToken* token) {
  if (token == nullptr) return {};
  WorkToken::Cells& c = *token->cells;
  if (c.cancelled) return std::unexpected(CodecError::cancelled());
  if (c.resource) {
    if (c.used >= c.limit)
      return std::unexpected(CodecError::work_budget_exceeded(
          c.limit, common::saturating_add<std::uint64_t>(c.used, 1), *c.resource));
    c.used += 1;
  }
  c.steps = common::saturating_add<std::uint64_t>(c.steps, 1);
  if (c.callback && c.callback(c.steps)) {
    c.cancelled = true;
    return std::unexpected(CodecError::cancelled());
  }
  return {};
}

ImageResult<void> SequenceDecodeBudget::reserve_later_frame(std::uint32_t width,
                                                            std::uint32_t height) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (frame_limit && *frame_limit < pixels)
    return std::unexpected(ImageError::limit_exceeded(format, CodecOperation::SequenceDecode,
                                                      ResourceLimit::FrameDecodedBytes,
                                                      *frame_limit, pixels));
  if (!remaining) return {};
  if (*remaining >= pixels) {
    *remaining -= pixels;
    return {};
  }
  const std::uint64_t maximum = sequence_limit.value_or(0);
  const std::uint64_t spent = *remaining > maximum ? 0 : maximum - *remaining;
  return std::unexpected(ImageError::limit_exceeded(format, CodecOperation::SequenceDecode,
                                                    ResourceLimit::SequenceDecodedBytes, maximum,
                                                    common::saturating_add(pixels, spent)));
}

}  // namespace kestrine
