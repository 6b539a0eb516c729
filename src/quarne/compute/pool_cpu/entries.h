// Every CPU entry of the CPU pool, for the registry's table.
#pragma once
#include "quarne/compute/pool_cpu/geometry/rotate.h"
#include "quarne/compute/pool_cpu/geometry/transpose.h"
#include "quarne/compute/pool_cpu/ops/chops.h"
#include "quarne/compute/pool_cpu/ops/color.h"
#include "quarne/compute/pool_cpu/ops/effects.h"
#include "quarne/compute/pool_cpu/ops/fit.h"
#include "quarne/compute/pool_cpu/ops/imageops.h"
#include "quarne/compute/pool_cpu/ops/put_alpha.h"
#include "quarne/compute/pool_cpu/ops/reduce.h"
#include "quarne/compute/pool_cpu/ops/resize.h"
#include "quarne/compute/pool_cpu/ops/transform.h"
