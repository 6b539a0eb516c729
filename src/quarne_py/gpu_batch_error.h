// GpuBatchError objects: made from the executor's error records, and
// rebuilt from their message and four attributes when unpickled.
#pragma once
#include "quarne/compute/pool_gpu/stream/batch_error.h"
#include "quarne_py/py.h"

namespace quarne_py {

// The input key as Python sees it: int, str or None (new reference).
PyObject* key_to_python(const quarne::compute::pool_gpu::stream::InputKey& key);

// Raises the record as GpuBatchError; returns nullptr.
PyObject* raise_batch_error(const quarne::compute::pool_gpu::stream::BatchError& e);

// Registers the pickling reducer of GpuBatchError with copyreg. Its module
// name "_core" cannot be imported, so pickle rebuilds it through functions
// of this module instead.
bool register_gpu_batch_error_pickling(PyObject* module);

}  // namespace quarne_py
