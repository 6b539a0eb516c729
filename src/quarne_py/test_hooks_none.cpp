// The public module carries no test-only entry points; the test copy links
// test_hooks.cpp in place of this file.
#include "quarne_py/test_hooks.h"

namespace quarne_py {

bool add_test_hooks(PyObject*) { return true; }

}  // namespace quarne_py
