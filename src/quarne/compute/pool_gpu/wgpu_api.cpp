#include "quarne/compute/pool_gpu/wgpu_api.h"

#include <memory>
#include <mutex>
#include <utility>

#include "common/fork.h"
#include "common/lazy.h"
#include "common/no_destructor.h"

namespace quarne::compute::pool_gpu {

namespace {

// The folder the library is looked for in, and its lock.
struct Folder {
  common::ForkMutex mutex;
  std::string path;
};
// Published on first use without a guard, since a program may name the
// folder from its own load-time code. A losing candidate's mutex leaves the
// fork registry with it.
Folder& library_folder() {
  static constinit common::Lazy<Folder> folder;
  return folder.get([] { return std::make_unique<Folder>(); });
}

}  // namespace

void set_wgpu_library_folder(std::string folder) {
  Folder& f = library_folder();
  std::lock_guard lock(f.mutex);
  f.path = std::move(folder);
}

bool wgpu_layer_built() {
#ifdef QUARNE_HAVE_WGPU
  return true;
#else
  return false;
#endif
}

}  // namespace quarne::compute::pool_gpu

#ifdef QUARNE_HAVE_WGPU
#include <dlfcn.h>

#include <cstdlib>

#include "common/format.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr const char* LIBRARY_NAME = "libwgpu_native-release.so";

struct Loaded {
  WgpuApi api;
  std::string error;  // empty when api is complete
};

// WGPU_LIB_PATH names the library file and, when set, is the only place
// looked at; otherwise the installed package's folder. Empty when neither.
std::string library_path() {
  if (const char* env = std::getenv("WGPU_LIB_PATH"); env != nullptr && *env != '\0') return env;
  Folder& f = library_folder();
  std::lock_guard lock(f.mutex);
  if (f.path.empty()) return {};
  return f.path + "/" + LIBRARY_NAME;
}

Loaded load() {
  Loaded out;
  const std::string path = library_path();
  if (path.empty()) {
    out.error =
        "no GPU library: the wgpu package is not installed (pip install .[gpu]) and "
        "WGPU_LIB_PATH is not set";
    return out;
  }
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
  // Loaded on first use, published without a guard; racing first callers
  // each open the library, which the loader counts, and all but one drop
  // their table.
  static constinit common::Lazy<const Loaded> lazy;
  const Loaded* loaded = &lazy.get([] { return std::make_unique<const Loaded>(load()); });
  if (!loaded->error.empty()) {
    if (error != nullptr) *error = loaded->error;
    return nullptr;
  }
  return &loaded->api;
}

}  // namespace quarne::compute::pool_gpu

#endif
