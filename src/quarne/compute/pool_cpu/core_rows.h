// How a CPU family unit lists its operations' core rows (compute/core_op.h):
// QUARNE_CORE_ROWS(family, rows...) at the end of the unit defines
// <family>_core_ops() over the rows, named from quarne::compute::pool_cpu.
#pragma once
#include <span>

#include "quarne/compute/core_op.h"

#define QUARNE_CORE_ROWS(family, ...)                  \
  namespace quarne::compute::pool_cpu {                \
  std::span<const CoreOp> family##_core_ops() {        \
    static constexpr CoreOp rows[] = {__VA_ARGS__};    \
    return rows;                                       \
  }                                                    \
  }
