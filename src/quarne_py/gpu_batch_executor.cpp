// GpuBatchExecutor: the Python face of the streaming executor. Arguments are
// unpacked with the interpreter lock held; the constructor, submit,
// next_result and close run the core with it released. Every failure of the
// executor is raised as GpuBatchError carrying job_id, stage, kind and
// input_key.
#include <array>
#include <new>
#include <optional>

#include "common/format.h"
#include "quarne/compute/pool_gpu/stream/executor.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/function_args.h"
#include "quarne_py/gpu_batch_error.h"
#include "quarne_py/gpu_library.h"
#include "quarne_py/image_object.h"

namespace quarne_py {

// A new GpuImage on a resident result (gpu_image.cpp).
PyObject* wrap_gpu_image(std::shared_ptr<quarne::compute::pool_gpu::stream::ResidentImage> result);

namespace {

namespace stream = quarne::compute::pool_gpu::stream;

// tp_alloc provides zeroed memory but runs no C++ constructors, so tp_new constructs both members
// in place. An object that tp_new returns has a filled `core`, which is why the methods
// dereference it without a test.
struct PyExecutor {
  PyObject_HEAD
  std::optional<stream::GpuBatchExecutor> core;
  // Guards `core` while the interpreter lock is released: stats takes a shared hold, the other
  // methods an exclusive one.
  Holds holds;
};

PyExecutor* as_executor(PyObject* o) { return reinterpret_cast<PyExecutor*>(o); }

bool arg_u64(PyObject* o, const Params& p, const char* name, std::uint64_t* out) {
  // bool is a subclass of int and passes here, unlike in key_from_python.
  if (!PyLong_Check(o) && !PyIndex_Check(o)) return int_type_error(p, name, o);
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return arg_refused(p, name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The largest 64-bit value doubles as the failure marker, so 18446744073709551615 is accepted
  // when no error is pending. Negative numbers and 2**64 both fail here and get the same message,
  // which replaces Python's own.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    drop_ordinary_error();
    PyErr_SetString(PyExc_OverflowError,
                    common::format("{}() argument '{}': integer out of range for an unsigned "
                                   "64-bit value",
                                   p.fname, name)
                        .c_str());
    return arg_refused(p, name);
  }
  *out = v;
  return true;
}

// None, a str, or an int 0 to 2^64 - 1 (bool excluded); else TypeError.
bool key_from_python(PyObject* o, stream::InputKey* out) {
  // submit passes a null pointer for an omitted key, so this test has to come before the type
  // checks, which would dereference it.
  if (absent(o)) {
    *out = std::monostate{};
    return true;
  }
  if (PyUnicode_Check(o)) {
    std::string text;
    if (!utf8_from_str(o, &text)) return false;
    *out = std::move(text);
    return true;
  }
  // Without the bool test, True would be taken as the key 1.
  if (!PyBool_Check(o) && (PyLong_Check(o) || PyIndex_Check(o))) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (index) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        *out = std::uint64_t{v};
        return true;
      }
    }
    // -1 or 2**64 arrives here with an overflow error pending, which is dropped so that the caller
    // gets the same TypeError as for any unsuitable key.
    if (!drop_ordinary_error()) return false;
  }
  PyErr_SetString(PyExc_TypeError, "batch input keys must be strings or unsigned 64-bit integers");
  return false;
}

constexpr std::array<const char*, 5> NEW_NAMES = {"queue", "gpu_bytes", "host_bytes", "max_jobs",
                                                  "max_in_flight"};
constexpr Params NEW_PARAMS = noted({"GpuBatchExecutor", NEW_NAMES, 0, 0});

// Creates the core first and the Python object last, so a failure on the way leaves no half-built
// object for tp_dealloc. Arguments that were not given are null and leave the matching default in
// `bounds` untouched.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!match_args(args, kwargs, NEW_PARAMS, a)) return nullptr;
  stream::ExecutorBounds bounds;
  // Entry i belongs to name i + 1, because name 0 is the queue flag: gpu_bytes is a[1] and goes to
  // sizes[0].
  std::uint64_t* sizes[] = {&bounds.gpu_bytes, &bounds.host_bytes, &bounds.max_jobs,
                            &bounds.max_in_flight};
  if (a[0] && !arg_bool(a[0], NEW_PARAMS, "queue", &bounds.queue)) return nullptr;
  for (std::size_t i = 0; i < 4; ++i)
    if (a[i + 1] && !arg_u64(a[i + 1], NEW_PARAMS, NEW_NAMES[i + 1], sizes[i])) return nullptr;
  // Done with the lock still held, before the executor is created.
  if (!locate_gpu_library()) return nullptr;
  auto core = without_gil([&] { return stream::GpuBatchExecutor::create(bounds); });
  if (!core) return raise_batch_error(core.error());
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // Placement new is needed here: assigning to the optional would treat raw memory as a live
  // object.
  new (&as_executor(self)->core) std::optional<stream::GpuBatchExecutor>(std::move(*core));
  new (&as_executor(self)->holds) Holds();
  return self;
}

void tp_dealloc(PyObject* self) {
  // Unreachable from Python now, so closing may wait for flights without
  // blocking other threads.
  auto& core = as_executor(self)->core;
  if (core) without_gil([&] { core->close(); });
  // The counterpart of the placement new in tp_new. It must follow the close and come before the
  // memory is freed.
  core.~optional();
  free_heap_object(self);
}

constexpr std::array<const char*, 3> SUBMIT_NAMES = {"image", "key", "metadata_bytes"};
constexpr Params SUBMIT_PARAMS = noted({"submit", SUBMIT_NAMES, 1});

// Copies what it needs out of the Python objects first, then lets the core run without the lock.
// Returns the job id that the core gave.
PyObject* submit(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!match_args(args, kwargs, SUBMIT_PARAMS, a)) return nullptr;
  // Stays in force while the lock is released, so a second thread calling into the same executor
  // gets an error instead of entering the core at the same time.
  ExclusiveHold hold(as_executor(self)->holds);
  if (!hold.ok()) return nullptr;
  std::optional<quarne::Image> image;
  // Works on a clone, so the core call does not touch the Python image, which other threads may
  // use or change meanwhile.
  if (!arg_image(a[0], SUBMIT_PARAMS, "image", &image)) return nullptr;
  std::uint64_t metadata_bytes = 0;
  if (a[2] && !arg_u64(a[2], SUBMIT_PARAMS, "metadata_bytes", &metadata_bytes)) return nullptr;
  stream::InputKey key;
  if (!key_from_python(a[1], &key)) return nullptr;
  auto& core = *as_executor(self)->core;
  auto id = without_gil(
      [&] { return core.submit_with_metadata(*image, std::move(key), metadata_bytes); });
  if (!id) return raise_batch_error(id.error());
  return PyLong_FromUnsignedLongLong(*id);
}

// There are three outcomes: an error record is raised as GpuBatchError, an empty result gives
// None, and an output gives the tuple (id, key, image).
PyObject* next_result(PyObject* self, PyObject*) {
  ExclusiveHold hold(as_executor(self)->holds);
  if (!hold.ok()) return nullptr;
  auto& core = *as_executor(self)->core;
  auto out = without_gil([&] { return core.next_result(); });
  if (!out) return raise_batch_error(out.error());
  if (!*out) Py_RETURN_NONE;
  stream::BatchOutput& r = **out;
  Ref id = Ref::steal(PyLong_FromUnsignedLongLong(r.id));
  Ref key = Ref::steal(key_to_python(r.key));
  // The payload is either a host image or a resident GPU image. It is moved into its Python
  // wrapper, so `r.payload` must not be used afterwards.
  Ref image = Ref::steal(
      std::holds_alternative<quarne::Image>(r.payload)
          ? wrap_image(std::move(std::get<quarne::Image>(r.payload)))
          : wrap_gpu_image(std::move(std::get<0>(r.payload))));
  if (!id || !key || !image) return nullptr;
  // PyTuple_Pack takes its own references, so the three Refs can release theirs.
  return PyTuple_Pack(3, id.get(), key.get(), image.get());
}

constexpr std::array<const char*, 1> RESIDENT_NAMES = {"resident"};
constexpr Params RESIDENT_PARAMS = noted({"set_resident_output", RESIDENT_NAMES, 1});

PyObject* set_resident_output(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, RESIDENT_PARAMS, a)) return nullptr;
  ExclusiveHold hold(as_executor(self)->holds);
  if (!hold.ok()) return nullptr;
  bool resident = false;
  if (!arg_bool(a[0], RESIDENT_PARAMS, "resident", &resident)) return nullptr;
  // This call runs with the lock held, unlike submit and next_result.
  auto r = as_executor(self)->core->set_resident_output(resident);
  if (!r) return raise_batch_error(r.error());
  Py_RETURN_NONE;
}

PyObject* stats(PyObject* self, PyObject*) {
  // Shared holds can overlap with each other but not with an exclusive one, so asking for stats
  // while another thread waits in next_result raises an error.
  SharedHold hold(as_executor(self)->holds);
  if (!hold.ok()) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : as_executor(self)->core->stats()) {
    Ref v = Ref::steal(PyLong_FromUnsignedLongLong(value));
    // The copy into std::string supplies the terminating NUL that the C call needs. The dict takes
    // its own reference to the value.
    if (!v || PyDict_SetItemString(dict.get(), std::string(name).c_str(), v.get()) < 0)
      return nullptr;
  }
  return dict.release();
}

// The exclusive hold makes a close fail while another thread is inside submit or next_result. The
// core object stays in place, and tp_dealloc closes it again, so its close has to bear a second
// call.
PyObject* close(PyObject* self, PyObject*) {
  ExclusiveHold hold(as_executor(self)->holds);
  if (!hold.ok()) return nullptr;
  auto& core = *as_executor(self)->core;
  without_gil([&] { core.close(); });
  Py_RETURN_NONE;
}

// The flags must agree with what each function reads: METH_NOARGS functions get null as second
// argument, the keyword ones a tuple and a dict. The null entry ends the table.
PyMethodDef METHODS[] = {
    {"submit", cfunc<submit>(), METH_VARARGS | METH_KEYWORDS,
     "submit($self, image, key=None, metadata_bytes=0)\n--\n\n"},
    {"next_result", cfunc<next_result>(), METH_NOARGS, "next_result($self)\n--\n\n"},
    {"set_resident_output", cfunc<set_resident_output>(), METH_VARARGS | METH_KEYWORDS,
     "set_resident_output($self, resident)\n--\n\n"},
    {"stats", cfunc<stats>(), METH_NOARGS, "stats($self)\n--\n\n"},
    {"close", cfunc<close>(), METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The defaults in the signature are just text. The ones in effect come from ExecutorBounds, so a
// change there has to be repeated here.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("GpuBatchExecutor(*, queue=True, gpu_bytes=536870912, "
                                  "host_bytes=268435456, max_jobs=64, max_in_flight=2)\n--\n\n")},
    {Py_tp_new, slot<tp_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

// The size makes tp_alloc reserve room for `core` and `holds` behind the object header. The struct
// holds no Python references, so it needs no garbage collector support.
TypeCell g_type("_core_parallel.GpuBatchExecutor", sizeof(PyExecutor), Py_TPFLAGS_DEFAULT, SLOTS);

}  // namespace

PyObject* gpu_batch_executor_type(PyObject* module) { return g_type.get(module); }

}  // namespace quarne_py
