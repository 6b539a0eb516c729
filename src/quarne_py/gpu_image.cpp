// GpuImage: a streamed result kept on the GPU. Its properties answer from
// the record; download copies the bytes back into a new Image with the
// interpreter lock released. Dropping the object returns the result's share
// of the executor's budget.
#include <memory>
#include <new>

#include "quarne/compute/pool_gpu/stream/executor.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_object.h"

namespace quarne_py {

namespace {

namespace stream = quarne::compute::pool_gpu::stream;

// Pairs a shared_ptr to the resident result with the hold record that guards it. wrap_gpu_image
// allocates the object through the heap type and constructs both members in place, because
// tp_alloc gives only zeroed memory. Until tp_dealloc destroys them by hand, the getters and
// download each take a shared hold before touching the result, and return null when it is refused.
struct PyGpuImage {
  PyObject_HEAD
  std::shared_ptr<stream::ResidentImage> result;
  Holds holds;
};

PyGpuImage* as_gpu_image(PyObject* o) { return reinterpret_cast<PyGpuImage*>(o); }

// The interpreter knows nothing of C++ destructors, so each member constructed in wrap_gpu_image
// must be destroyed here before the memory is freed. A member added to the struct needs a line in
// both places.
void tp_dealloc(PyObject* self) {
  auto* o = as_gpu_image(self);
  o->result.~shared_ptr();
  o->holds.~Holds();
  free_heap_object(self);
}

PyObject* get_mode(PyObject* self, void*) {
  SharedHold hold(as_gpu_image(self)->holds);
  if (!hold.ok()) return nullptr;
  return to_str(quarne::mode_text(as_gpu_image(self)->result->mode()));
}

PyObject* get_size(PyObject* self, void*) {
  SharedHold hold(as_gpu_image(self)->holds);
  if (!hold.ok()) return nullptr;
  const auto& r = *as_gpu_image(self)->result;
  return Py_BuildValue("(kk)", static_cast<unsigned long>(r.width()),
                       static_cast<unsigned long>(r.height()));
}

PyObject* download(PyObject* self, PyObject*) {
  // The hold lasts until the function returns, so it also covers the time when the lock is
  // released and other threads can run.
  SharedHold hold(as_gpu_image(self)->holds);
  if (!hold.ok()) return nullptr;
  auto& result = *as_gpu_image(self)->result;
  auto image = without_gil([&] { return result.download(); });
  if (!image) return raise_error(image.error());
  return wrap_image(std::move(*image));
}

PyGetSetDef GETSET[] = {
    {"mode", entry<get_mode>, nullptr, nullptr, nullptr},
    {"size", entry<get_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef METHODS[] = {
    {"download", cfunc<download>(), METH_NOARGS, "download($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

HandleTypeCell g_type("_core_parallel.GpuImage", sizeof(PyGpuImage), tp_dealloc, METHODS, GETSET);

}  // namespace

PyObject* gpu_image_type(PyObject* module) { return g_type.get(module); }

PyObject* wrap_gpu_image(std::shared_ptr<stream::ResidentImage> result) {
  PyObject* type = gpu_image_type();
  if (!type) return nullptr;
  PyObject* self = reinterpret_cast<PyTypeObject*>(type)->tp_alloc(
      reinterpret_cast<PyTypeObject*>(type), 0);
  if (!self) return nullptr;
  // A return between tp_alloc and these two constructions would let tp_dealloc destroy members
  // that were never constructed.
  new (&as_gpu_image(self)->result) std::shared_ptr<stream::ResidentImage>(std::move(result));
  new (&as_gpu_image(self)->holds) Holds();
  return self;
}

}  // namespace quarne_py
