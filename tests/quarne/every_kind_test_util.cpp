#include "every_kind_test_util.h"

#include <utility>
#include <variant>

namespace quarne::testing {

std::vector<PipelineOp> one_of_each_kind() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<PipelineOp>{
        PipelineOp(std::variant_alternative_t<I, PipelineOp::Variant>{})...};
  }(std::make_index_sequence<OP_KIND_COUNT>{});
}

}  // namespace quarne::testing
