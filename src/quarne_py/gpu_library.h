// Where the GPU layer finds its library at run time.
#pragma once

namespace quarne_py {

// Tells the GPU layer the folder of the installed `wgpu` package's library
// (looked up without importing the package), once per process, before the
// first GPU use from Python. WGPU_LIB_PATH, when set, still comes first.
// Needs the interpreter lock. A failed look-up means no package; false
// only when it raised more than an ordinary error (see drop_ordinary_error).
bool locate_gpu_library();

}  // namespace quarne_py
