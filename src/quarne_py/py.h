// The small layer every binding is written against: owned references, the
// interpreter-lock release guard, per-object holds, once-only Python objects
// and argument matching with the host's standard wording.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/fork.h"
#include "quarne/compute/pool_gpu/call.h"

namespace quarne_py {

// An owned (strong) reference, dropped at scope exit.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) {
    Ref r;
    r.p_ = o;
    return r;
  }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return steal(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  // A thread that the interpreter ends at exit unwinds without the lock:
  // what it held stays as it is.
  ~Ref() {
    if (p_ && PyGILState_Check()) Py_DECREF(p_);
  }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

namespace detail {
// At interpreter exit the host ends every other thread that asks for the
// interpreter lock by unwinding its stack (a forced unwind). That unwind
// must be free to pass, so the lock is never retaken from a destructor or
// a noexcept function, and nothing catches the unwind for good.
void forward_queued_logs();

// f, with the lock retaken before an exception of f's leaves.
template <class F>
decltype(auto) call_released(F& f, PyThreadState* state) {
  try {
    return f();
  } catch (const abi::__forced_unwind&) {
    throw;  // the thread ends without the lock, as it is
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
}

template <bool FORWARD_LOGS, class F>
decltype(auto) released(F&& f) {
  PyThreadState* state = PyEval_SaveThread();
  const auto retake = [state] {
    PyEval_RestoreThread(state);
    if constexpr (FORWARD_LOGS) forward_queued_logs();
  };
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    call_released(f, state);
    retake();
  } else {
    std::invoke_result_t<F&> r = call_released(f, state);
    retake();
    return r;
  }
}
}  // namespace detail

// Runs f with the interpreter lock released; nothing inside may touch a
// Python object. Retaking the lock also forwards log records that worker
// threads queued meanwhile.
template <class F>
decltype(auto) without_gil(F&& f) {
  return detail::released<true>(f);
}

// The holds word of a Python object: 0 free, n > 0 shared holds, -1 one
// exclusive hold. Conflicts fail at once; nothing waits. The count is
// stamped with the fork generation that took it: in a child made by fork()
// the holds of the parent's threads, which the child never gives back, do
// not count.
class Holds {
 public:
  bool try_shared() {
    const std::uint32_t gen = common::fork_generation();
    std::uint64_t cur = word_.load(std::memory_order_relaxed);
    do {
      if (count(cur, gen) == -1) return false;
    } while (!word_.compare_exchange_weak(cur, stamp(gen, count(cur, gen) + 1), std::memory_order_acquire,
                                          std::memory_order_relaxed));
    return true;
  }
  bool try_exclusive() {
    const std::uint32_t gen = common::fork_generation();
    std::uint64_t cur = word_.load(std::memory_order_relaxed);
    do {
      if (count(cur, gen) != 0) return false;
    } while (!word_.compare_exchange_weak(cur, stamp(gen, -1), std::memory_order_acquire,
                                          std::memory_order_relaxed));
    return true;
  }
  // The count sits in the low half and is positive here: no borrow reaches the stamp.
  void release_shared() { word_.fetch_sub(1, std::memory_order_release); }
  void release_exclusive() { word_.store(stamp(common::fork_generation(), 0), std::memory_order_release); }
  std::int64_t value() const { return count(word_.load(std::memory_order_relaxed), common::fork_generation()); }

 private:
  static std::uint64_t stamp(std::uint32_t gen, std::int32_t n) {
    return (std::uint64_t{gen} << 32) | static_cast<std::uint32_t>(n);
  }
  static std::int32_t count(std::uint64_t word, std::uint32_t gen) {
    if (static_cast<std::uint32_t>(word >> 32) != gen) return 0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
  }

  std::atomic<std::uint64_t> word_{0};
};

// Scoped holds. When the hold cannot be taken, ok() is false and the Python
// RuntimeError is already set.
template <bool EXCLUSIVE>
class ScopedHold {
 public:
  explicit ScopedHold(Holds& h);
  ~ScopedHold() {
    if (!ok_) return;
    if constexpr (EXCLUSIVE) h_.release_exclusive();
    else h_.release_shared();
  }
  ScopedHold(const ScopedHold&) = delete;
  ScopedHold& operator=(const ScopedHold&) = delete;
  bool ok() const { return ok_; }

 private:
  Holds& h_;
  bool ok_;
};
using SharedHold = ScopedHold<false>;
using ExclusiveHold = ScopedHold<true>;
template <>
SharedHold::ScopedHold(Holds& h);
template <>
ExclusiveHold::ScopedHold(Holds& h);

// A process-wide Python object made once, on first use, and kept. A thread
// that finds another thread making it waits with the interpreter lock
// released, so exactly one object is made.
class ObjectCell {
 public:
  template <class Make>
  PyObject* get_or_init(Make&& make) {  // borrowed; nullptr with an error set
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    std::unique_lock lock(mu_, std::try_to_lock);
    // No log forwarding here: the lock owner may be in the middle of a Python call.
    if (!lock.owns_lock()) detail::released<false>([&] { lock.lock(); });
    if (PyObject* v = value_.load(std::memory_order_acquire)) return v;
    PyObject* v = make();
    if (v) value_.store(v, std::memory_order_release);
    return v;
  }
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mu_;
};

// A class's process-wide type object, made from its PyType_Spec on first use.
class TypeCell {
 public:
  // `name` is module-qualified; instances take `basicsize` bytes.
  TypeCell(const char* name, std::size_t basicsize, unsigned flags, PyType_Slot* slots)
      : type_spec_{name, static_cast<int>(basicsize), 0, flags, slots} {}
  // Borrowed; nullptr with an error set when making it fails. `module` may
  // be nullptr once the type exists.
  PyObject* get(PyObject* module = nullptr) {
    return cell_.get_or_init(
        [&] { return PyType_FromModuleAndSpec(module, &type_spec_, nullptr); });
  }
  // An instance of the class or of a subclass; nothing is before the type exists.
  bool instance(PyObject* o) const {
    PyObject* type = cell_.peek();
    return type && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type));
  }

 private:
  PyType_Spec type_spec_;
  ObjectCell cell_;
};

// The type of a class whose instances only this module makes: no
// constructor, a dealloc, methods and properties.
class HandleTypeCell : public TypeCell {
 public:
  HandleTypeCell(const char* name, std::size_t basicsize, destructor dealloc, PyMethodDef* methods,
                 PyGetSetDef* getset)
      : TypeCell(name, basicsize, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots_),
        slots_{{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
               {Py_tp_methods, methods},
               {Py_tp_getset, getset},
               {0, nullptr}} {}

 private:
  PyType_Slot slots_[4];  // read when the type is first made, after construction
};

// The last step of a heap type's dealloc: frees the object and drops the
// reference each instance holds on its type.
inline void free_heap_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Argument matching for callables taking (args, kwargs). Parameters are
// positional-or-keyword up to `positional`, keyword-only after it.
struct Params {
  const char* fname;  // name used in messages, without "()"
  std::span<const char* const> names;
  int required = 0;     // the first `required` names must be given
  int positional = -1;  // -1: every name may be given by position
  // The readers below add the note "while processing '<name>'" to a refusal:
  // the module functions and the GPU batch class. The Image methods name the
  // argument in the message alone; the drawing and font classes add the
  // note themselves, with arg_failed.
  bool notes = false;
};

// p with its refusals noted.
constexpr Params noted(Params p) {
  p.notes = true;
  return p;
}

// Fills out[i] with a borrowed reference or nullptr when not given. Returns
// false with the host's TypeError set on a mismatch.
bool match_args(PyObject* args, PyObject* kwargs, const Params& p, PyObject** out);

// Adds the note to the pending exception (kept as it is when that fails).
void add_error_note(const std::string& note);

// Adds the note "while processing '<name>'" to the pending exception and
// returns false, for `return arg_failed(...)` after a failed conversion.
bool arg_failed(const char* name);

// A reader's refusal of argument `name` of p's function, the error already
// set: noted when p says so. Always false.
inline bool arg_refused(const Params& p, const char* name) {
  return p.notes ? arg_failed(name) : false;
}

// An optional argument passed as None counts as not passed.
inline bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

// Host float conversion of an argument; a refusal names the argument.
bool arg_double(PyObject* o, const Params& p, const char* name, double* out);
// Only True and False are bools.
bool arg_bool(PyObject* o, const Params& p, const char* name, bool* out);

// __name__ of the object's type, as UTF-8.
std::string type_name(PyObject* o);

// Registers the function with the interpreter's atexit; false with an
// error set when that fails.
bool register_at_exit(PyMethodDef* def);
// Registers the function to run before each fork the interpreter makes;
// false with an error set when that fails.
bool register_before_fork(PyMethodDef* def);
// UTF-8 text to str; invalid bytes become U+FFFD, so this fails only on
// memory exhaustion.
PyObject* to_str(std::string_view s);

// Takes the pending error off the indicator: returns its class and sets
// *text to str() of it ("" when that fails too). Anything but an ordinary
// error is taken aside instead (see drop_ordinary_error), so that the
// caller's rewording of it never reaches the interpreter.
Ref take_error(std::string* text);

// After a call into Python whose ordinary failure the caller may ignore:
// clears an `Exception` (or nothing) and returns true. Anything else that
// call raised (KeyboardInterrupt or SystemExit from a signal handler, ...)
// is taken aside and false returned; the module's call raises it when it
// returns to the interpreter (Entry), so a signal ends the script as it
// would anywhere else. The first one taken aside on a thread stands.
bool drop_ordinary_error();

namespace detail {
// What drop_ordinary_error took aside on this thread.
struct KeptError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
extern constinit thread_local KeptError kept_error;
}  // namespace detail

// Sets the error taken aside, in place of any pending one; false when
// there is none.
bool raise_kept_error();
inline bool error_kept() { return detail::kept_error.type != nullptr; }

// Sets `type` with a message; returns nullptr for `return fail_with(...)`.
PyObject* fail_with(PyObject* type, const char* message);

// Every function the interpreter calls in this module is entered through
// here: an allocation that fails anywhere below becomes MemoryError for that
// call, never an exception crossing into the interpreter (which would end
// the process); an error taken aside by drop_ordinary_error is raised in
// place of the result. Whatever the failed call held is given back by its scopes.
// The call is one call to the GPU device, whatever it runs underneath: its
// batches share one wait for other callers' work (a call made from Python
// code that this one called joins it).
// Not noexcept: the forced unwind that ends a thread at interpreter exit
// passes through here on its way out.
template <auto F>
struct Entry;
template <class R, class... A, R (*F)(A...)>
struct Entry<F> {
  static R call(A... a) {
    const quarne::compute::pool_gpu::GpuCall device_call;
    try {
      R r = F(a...);
      if (!error_kept()) [[likely]] return r;
      if constexpr (std::is_same_v<R, PyObject*>) Py_XDECREF(r);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::length_error&) {  // a container asked for more than it can hold
      PyErr_NoMemory();
    }
    raise_kept_error();
    if constexpr (std::is_pointer_v<R>) return nullptr;
    else return R(-1);
  }
};

// F's entry as a plain function pointer (property getters).
template <auto F>
inline constexpr auto entry = &Entry<F>::call;
// F's entry for a method table, whatever its calling convention.
template <auto F>
PyCFunction cfunc() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Entry<F>::call));
}
// F's entry for a type slot.
template <auto F>
void* slot() {
  return reinterpret_cast<void*>(&Entry<F>::call);
}

// The method entry of ns::name taking (args, kwargs), whose text signature
// is name($self<sig>).
#define QUARNE_KW_METHOD(ns, name, sig) \
  {#name, cfunc<ns::name>(), METH_VARARGS | METH_KEYWORDS, #name "($self" sig ")\n--\n\n"}

}  // namespace quarne_py
