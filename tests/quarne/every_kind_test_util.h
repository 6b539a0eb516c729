// One default-built record of every operation kind, for tests that walk all
// kinds. Built in one unit: converting each of the 84 records into a
// PipelineOp instantiates the variant's constructor per record, which every
// walking test would otherwise compile again.
#pragma once
#include <vector>

#include "quarne/pipeline_op.h"

namespace quarne::testing {

// Element i holds the default record of variant number i.
std::vector<PipelineOp> one_of_each_kind();

}  // namespace quarne::testing
