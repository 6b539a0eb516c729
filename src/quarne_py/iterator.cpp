// Iterator: steps any object with a `seek` method through its frames. Bound
// to the thread that made it.
#include <array>
#include <cstdint>
#include <new>

#include "quarne_py/bindings.h"

namespace quarne_py {

namespace {

struct PyImageSequenceIterator {
  PyObject_HEAD
  PyObject* im;
  // Frame number the next step passes to `seek`. It moves on only after that call succeeds, so a
  // failed step is tried again at the same frame.
  std::uint32_t next_frame;
  Holds holds;
  unsigned long owner;  // thread identity of the creator
};

PyImageSequenceIterator* as_iter(PyObject* o) {
  return reinterpret_cast<PyImageSequenceIterator*>(o);
}

// Refuses a use from another thread before anything is touched.
bool on_owner_thread(PyObject* self) {
  if (as_iter(self)->owner == PyThread_get_thread_ident()) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "Iterator object used from a thread other than the one that created it");
  return false;
}

// The frame to start at: `_min_frame` as an unsigned 32-bit integer, or 0.
bool start_frame(PyObject* im, std::uint32_t* out) {
  // A missing attribute means 0, but any other exception raised by the lookup, for instance from a
  // property, is passed on to the caller.
  Ref v = Ref::steal(PyObject_GetAttrString(im, "_min_frame"));
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    *out = 0;
    return true;
  }
  // Takes ints and objects with `__index__`; a float such as 2.0 is refused with TypeError.
  Ref index = Ref::steal(PyNumber_Index(v.get()));
  if (!index) return false;
  unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is both a possible result and the error mark, so only PyErr_Occurred tells
  // them apart. A negative number fails here, with the conversion's own OverflowError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (n > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    return false;
  }
  *out = static_cast<std::uint32_t>(n);
  return true;
}

constexpr std::array<const char*, 1> NEW_NAMES = {"im"};
constexpr Params NEW_PARAMS = {"Iterator", NEW_NAMES, 1};

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* im = nullptr;
  if (!match_args(args, kwargs, NEW_PARAMS, &im)) return nullptr;
  {
    // Only a probe, so that a wrong object fails at construction; the bound method is dropped at
    // the end of the block and looked up again on each step.
    Ref seek = Ref::steal(PyObject_GetAttrString(im, "seek"));
    if (!seek) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      return fail_with(PyExc_AttributeError, "im must have seek method");
    }
  }
  std::uint32_t start = 0;
  if (!start_frame(im, &start)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* it = as_iter(self);
  Py_INCREF(im);
  it->im = im;
  it->next_frame = start;
  // tp_alloc hands out zeroed memory and runs no C++ constructor, so the member has to be built in
  // place.
  new (&it->holds) Holds();
  it->owner = PyThread_get_thread_ident();
  return self;
}

int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, which the collector must see to free
  // cycles through the type.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_iter(self)->im);
  return 0;
}

int tp_clear(PyObject* self) {
  Py_CLEAR(as_iter(self)->im);
  return 0;
}

// Dropping needs no thread check: it only lets go of `im`.
void tp_dealloc(PyObject* self) {
  // Must come first: a collection started while `im` is being released must not traverse a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  tp_clear(self);
  free_heap_object(self);
}

PyObject* tp_iter(PyObject* self) {
  if (!on_owner_thread(self)) return nullptr;
  SharedHold hold(as_iter(self)->holds);
  if (!hold.ok()) return nullptr;
  return Py_NewRef(self);
}

PyObject* tp_iternext(PyObject* self) {
  if (!on_owner_thread(self)) return nullptr;
  auto* it = as_iter(self);
  ExclusiveHold hold(it->holds);
  if (!hold.ok()) return nullptr;
  if (!it->im) return fail_with(PyExc_RuntimeError, "Iterator has no image");
  // A reference of its own for the length of the call: `seek` may run Python code, and the object
  // must outlive it. The same reference is then handed out as the result.
  Ref im = Ref::borrow(it->im);
  Ref frame = Ref::steal(PyLong_FromUnsignedLong(it->next_frame));
  if (!frame) return nullptr;
  Ref name = Ref::steal(PyUnicode_FromString("seek"));
  if (!name) return nullptr;
  Ref r = Ref::steal(PyObject_CallMethodOneArg(im.get(), name.get(), frame.get()));
  if (!r) {
    // EOFError from `seek` is the normal end of the sequence and becomes StopIteration; other
    // exceptions reach the caller unchanged.
    if (PyErr_ExceptionMatches(PyExc_EOFError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_StopIteration, "end of sequence");
    }
    return nullptr;
  }
  // Stops at 4294967295 instead of wrapping to 0, which would start the sequence over; further
  // steps seek that last number again.
  if (it->next_frame != UINT32_MAX) ++it->next_frame;
  // Each step yields the image object itself, now at the new frame, not a copy. A list built from
  // the iterator holds the same object many times.
  return im.release();
}

PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Iterator(im)\n--\n\n"
                    "Thin host handle for the native image-sequence iterator state.")},
    {Py_tp_new, slot<tp_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(tp_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tp_clear)},
    {Py_tp_iter, slot<tp_iter>()},
    {Py_tp_iternext, slot<tp_iternext>()},
    {0, nullptr},
};

TypeCell g_type("_core_parallel.Iterator", sizeof(PyImageSequenceIterator),
                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, SLOTS);

}  // namespace

PyObject* iterator_type(PyObject* module) { return g_type.get(module); }

}  // namespace quarne_py
