// The worker pool as the image library calls it.
#pragma once
#include "common/parallel.h"

namespace quarne {
namespace parallel = common::parallel;
}  // namespace quarne
