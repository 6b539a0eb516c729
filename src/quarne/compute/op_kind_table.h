// A back end's per-operation rows gathered from its family tables into one
// lookup by kind. A kind two families list keeps its first row for lookups;
// `rows` keeps both so a table's test can name the clash.
#pragma once
#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include "quarne/pipeline_op.h"

namespace quarne::compute {

template <class Row>
struct OpKindTable {
  std::vector<const Row*> rows;
  std::array<const Row*, OP_KIND_COUNT> by_kind{};

  explicit OpKindTable(std::initializer_list<std::span<const Row>> families) {
    for (const auto family : families) {
      for (const Row& row : family) {
        auto& slot = by_kind[static_cast<std::size_t>(row.kind)];
        if (slot == nullptr) slot = &row;
        rows.push_back(&row);
      }
    }
  }

  // The row of kind, or null.
  const Row* find(OpKind kind) const {
    const auto i = static_cast<std::size_t>(kind);
    return i < OP_KIND_COUNT ? by_kind[i] : nullptr;
  }
};

}  // namespace quarne::compute
