// Test-only entry points: added by the execution step of the test copy of
// the module, nothing in the public one.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py {

// Adds the hooks as plain attributes (outside __all__); false with an error set.
bool add_test_hooks(PyObject* module);

}  // namespace quarne_py
