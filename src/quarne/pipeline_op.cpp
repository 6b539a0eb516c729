#include "quarne/pipeline_op.h"

#include "quarne/mode.h"

namespace quarne {

PipelineOp::PipelineOp(const PipelineOp&) = default;
PipelineOp::PipelineOp(PipelineOp&&) noexcept = default;
PipelineOp& PipelineOp::operator=(const PipelineOp&) = default;
PipelineOp& PipelineOp::operator=(PipelineOp&&) noexcept = default;
PipelineOp::~PipelineOp() = default;

namespace {

// Each record's KIND must equal its position in the variant, so that
// kind(), the key table and the variant number never disagree.
template <std::size_t... I>
constexpr bool kinds_match_positions(std::index_sequence<I...>) {
  return ((static_cast<std::size_t>(
               std::variant_alternative_t<I, PipelineOp::Variant>::KIND) == I) &&
          ...);
}
static_assert(kinds_match_positions(std::make_index_sequence<OP_KIND_COUNT>{}));
static_assert(static_cast<std::size_t>(OpKind::DrawPoint) + 1 == OP_KIND_COUNT);

}  // namespace

}  // namespace quarne
