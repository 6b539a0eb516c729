/*
 * Builds GpuBatchError objects, raises them from executor records and lets them pass through
 * pickle. Raising and unpickling share make_batch_error, which sets the four attributes. Pickling
 * runs the other way: reduce reads the message and attributes back off the exception and returns
 * them with the function that rebuilds it. register_gpu_batch_error_pickling has to run on the
 * module before that works, as it adds the rebuild function there and gives the reducer to
 * copyreg.
 */
#include "quarne_py/gpu_batch_error.h"

#include <array>

#include "quarne_py/converters.h"
#include "quarne_py/errors.h"

namespace quarne_py {

namespace stream = quarne::compute::pool_gpu::stream;

namespace {

// This order is shared by the values of make_batch_error, arguments 1 to 4 of rebuild and slots 1
// to 4 of the pickled state. Changing it would also change the meaning of data already pickled.
constexpr std::array<const char*, 4> ATTRS = {"job_id", "stage", "kind", "input_key"};

// GpuBatchError(message) with the four attributes set in order; a failure
// to set one leaves the exception without it.
PyObject* make_batch_error(PyObject* message, const std::array<PyObject*, 4>& values) {
  PyObject* type = gpu_batch_error_type();
  if (!type) return nullptr;
  PyObject* exc = PyObject_CallOneArg(type, message);
  if (!exc) return nullptr;
  for (std::size_t i = 0; i < ATTRS.size(); ++i)
    if (PyObject_SetAttrString(exc, ATTRS[i], values[i]) < 0) drop_ordinary_error();
  return exc;
}

// _rebuild_gpu_batch_error(message, job_id, stage, kind, input_key)
PyObject* rebuild(PyObject*, PyObject* const* args, Py_ssize_t n) {
  // METH_FASTCALL does not check the argument count, so it is tested before `args` is indexed.
  if (n != 5) {
    PyErr_SetString(PyExc_TypeError, "_rebuild_gpu_batch_error expects 5 arguments");
    return nullptr;
  }
  return make_batch_error(args[0], {args[1], args[2], args[3], args[4]});
}

// The reducer: (rebuild, (message, job_id, stage, kind, input_key)); an
// attribute the exception lacks travels as None.
PyObject* reduce(PyObject* module, PyObject* exc) {
  Ref args = Ref::steal(PyObject_GetAttrString(exc, "args"));
  if (!args) return nullptr;
  // A single argument is passed on as the object it is. Otherwise the text of the exception is
  // used: one made with 'a' and 'b' travels with the message "('a', 'b')".
  Ref message = PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1
                    ? Ref::borrow(PyTuple_GET_ITEM(args.get(), 0))
                    : Ref::steal(PyObject_Str(exc));
  if (!message) return nullptr;
  Ref state = Ref::steal(PyTuple_New(5));
  if (!state) return nullptr;
  PyTuple_SET_ITEM(state.get(), 0, message.release());
  for (std::size_t i = 0; i < ATTRS.size(); ++i) {
    PyObject* v = PyObject_GetAttrString(exc, ATTRS[i]);
    if (!v) {
      // AttributeError alone means that the attribute is absent; another error, say from a
      // property, ends the pickling.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    }
    // Slot 0 holds the message, hence i + 1. The tuple takes over a reference per slot, so None
    // needs a new one while `v` already is one.
    PyTuple_SET_ITEM(state.get(), static_cast<Py_ssize_t>(i + 1), v ? v : Py_NewRef(Py_None));
  }
  // pickle stores a function by module and name, so the object returned must be the one found
  // under that name.
  Ref rebuild_fn = Ref::steal(PyObject_GetAttrString(module, "_rebuild_gpu_batch_error"));
  if (!rebuild_fn) return nullptr;
  return PyTuple_Pack(2, rebuild_fn.get(), state.get());
}

// Python function objects keep a pointer to their definition, so both definitions need static
// storage.
PyMethodDef REBUILD_DEF = {"_rebuild_gpu_batch_error", cfunc<rebuild>(),
                           METH_FASTCALL, nullptr};
PyMethodDef REDUCE_DEF = {"_reduce_gpu_batch_error", cfunc<reduce>(), METH_O, nullptr};

}  // namespace

PyObject* key_to_python(const stream::InputKey& key) {
  if (const auto* n = std::get_if<std::uint64_t>(&key)) return PyLong_FromUnsignedLongLong(*n);
  if (const auto* s = std::get_if<std::string>(&key)) return to_str(*s);
  Py_RETURN_NONE;
}

PyObject* raise_batch_error(const stream::BatchError& e) {
  Ref message = Ref::steal(to_str(e.message));
  Ref job_id = e.job_id ? Ref::steal(PyLong_FromUnsignedLongLong(*e.job_id)) : Ref::borrow(Py_None);
  Ref stage = Ref::steal(to_str(e.stage));
  Ref kind = Ref::steal(to_str(stream::batch_error_kind_name(e.kind)));
  Ref key = Ref::steal(key_to_python(e.input_key));
  // The conversions are checked together; a null among them means an error is already pending, and
  // the Refs release the others.
  if (!message || !job_id || !stage || !kind || !key) return nullptr;
  Ref exc = Ref::steal(make_batch_error(message.get(), {job_id.get(), stage.get(), kind.get(), key.get()}));
  if (!exc) return nullptr;
  // The value is already an instance of the class, so Python raises that very object and its
  // attributes are kept.
  PyErr_SetObject(gpu_batch_error_type(), exc.get());
  return nullptr;
}

bool register_gpu_batch_error_pickling(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  // The module's name becomes the function's __module__, which is where pickle looks for it when
  // loading.
  Ref rebuild_fn = Ref::steal(PyCMethod_New(&REBUILD_DEF, module, name.get(), nullptr));
  if (!rebuild_fn || PyModule_AddObjectRef(module, REBUILD_DEF.ml_name, rebuild_fn.get()) < 0)
    return false;
  // The reducer lives only in copyreg's table.
  Ref reducer = Ref::steal(PyCMethod_New(&REDUCE_DEF, module, name.get(), nullptr));
  PyObject* type = gpu_batch_error_type();
  Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
  if (!reducer || !type || !copyreg) return false;
  // copyreg looks up reducers by exact type, so a subclass of GpuBatchError would need its own
  // entry.
  Ref done = Ref::steal(PyObject_CallMethod(copyreg.get(), "pickle", "OO", type, reducer.get()));
  return static_cast<bool>(done);
}

}  // namespace quarne_py
