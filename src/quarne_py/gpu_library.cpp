#include "quarne_py/gpu_library.h"

#include <string>

#include "quarne/compute/pool_gpu/wgpu_api.h"
#include "quarne_py/py.h"

namespace quarne_py {

namespace {

// The package's first search location, or empty when it is not installed.
std::string wgpu_package_folder() {
  Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
  if (!util) return {};
  Ref found = Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu"));
  if (!found || found.get() == Py_None) return {};
  Ref places = Ref::steal(PyObject_GetAttrString(found.get(), "submodule_search_locations"));
  if (!places || places.get() == Py_None) return {};
  Ref first = Ref::steal(PySequence_GetItem(places.get(), 0));
  if (!first || !PyUnicode_Check(first.get())) return {};
  const char* text = PyUnicode_AsUTF8(first.get());
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

bool locate_gpu_library() {
  // Guarded by the interpreter lock. Set only once the folder is told: the
  // look-up runs Python code, during which another thread may come here,
  // and that thread must not go on to make the device before the folder is
  // known (it looks the package up too; the answers agree).
  static bool located = false;
  if (located) return true;
  std::string folder = wgpu_package_folder();
  // A failed look-up means no package; it is no error of the caller's call.
  if (!drop_ordinary_error()) return false;
  if (!folder.empty()) folder += "/resources";
  quarne::compute::pool_gpu::set_wgpu_library_folder(std::move(folder));
  located = true;
  return true;
}

}  // namespace quarne_py
