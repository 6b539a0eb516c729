#include "quarne/compute/pool_gpu/wgpu_api.h"

#ifdef QUARNE_HAVE_WGPU
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "common/format.h"

namespace quarne::compute::pool_gpu {

namespace {

struct Loaded {
  WgpuApi api;
  std::string error;  // empty when api is complete
};

std::string library_path() {
  if (const char* env = std::getenv("WGPU_LIB_PATH"); env != nullptr && *env != '\0') return env;
#ifdef QUARNE_WGPU_LIB
  return QUARNE_WGPU_LIB;
#else
  return "libwgpu_native-release.so";
#endif
}

Loaded load() {
  Loaded out;
  const std::string path = library_path();
  // Kept loaded for the process: the device and its callbacks live as long.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    out.error = common::format("cannot load {}: {}", path, why != nullptr ? why : "unknown error");
    return out;
  }
#define QUARNE_WGPU_RESOLVE(name)                                                       \
  out.api.name = reinterpret_cast<decltype(out.api.name)>(dlsym(lib, #name));          \
  if (out.api.name == nullptr && out.error.empty())                                    \
    out.error = common::format("{} does not export {}", path, #name);
  QUARNE_WGPU_FUNCTIONS(QUARNE_WGPU_RESOLVE)
#undef QUARNE_WGPU_RESOLVE
  return out;
}

}  // namespace

const WgpuApi* wgpu_api(std::string* error) {
  static const Loaded loaded = load();
  if (!loaded.error.empty()) {
    if (error != nullptr) *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace quarne::compute::pool_gpu

#endif
