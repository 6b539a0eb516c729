// Linked into the build tree's C++ programs: they load the GPU library from
// the folder where the build found its headers.
#include "quarne/compute/pool_gpu/wgpu_api.h"

namespace {

[[maybe_unused]] const bool located = [] {
  quarne::compute::pool_gpu::set_wgpu_library_folder(QUARNE_WGPU_FOLDER);
  return true;
}();

}  // namespace
