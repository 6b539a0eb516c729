// Entry points that only the test build exports: they make core errors and
// log records on demand, so the error mapping and the logging bridge can be
// checked from Python. Not part of the module's interface.
#ifdef QUARNE_TEST_HOOKS

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/log.h"
#include "quarne_py/errors.h"

namespace quarne_py {

namespace {

using quarne::ZudError;
using Kind = ZudError::Kind;

std::string utf8(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  return s ? std::string(s, static_cast<std::size_t>(n)) : std::string();
}

constexpr std::array<const char*, 2> RAISE_NAMES = {"kind", "payload"};
constexpr Params RAISE_PARAMS = {"_raise_zud_error", RAISE_NAMES, 1};

// _raise_zud_error(kind, payload=None): the payload is a str for message
// kinds, an int for KeyErrorInt and for Io (an errno), a 6-tuple
// (message, encoding, object, start, end, reason) for UnicodeEncodeError.
PyObject* raise_zud_error(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, RAISE_PARAMS, a)) return nullptr;
  long kind = PyLong_AsLong(a[0]);
  if (kind == -1 && PyErr_Occurred()) return nullptr;
  if (kind < 0 || kind >= ZudError::KIND_COUNT) return fail_with(PyExc_ValueError, "bad kind");
  PyObject* p = a[1] ? a[1] : Py_None;
  const auto k = static_cast<Kind>(kind);
  switch (k) {
    case Kind::KeyErrorInt: {
      long long v = PyLong_AsLongLong(p);
      if (v == -1 && PyErr_Occurred()) return nullptr;
      return raise_error(ZudError::key_int(v));
    }
    case Kind::UnsupportedLibraqm: return raise_error(ZudError::unsupported_libraqm());
    case Kind::Io: {
      long v = PyLong_AsLong(p);
      if (v == -1 && PyErr_Occurred()) return nullptr;
      return raise_error(ZudError::io_errno(static_cast<int>(v)));
    }
    case Kind::UnicodeEncodeError: {
      PyObject *m, *enc, *obj, *reason;
      Py_ssize_t start, end;
      if (!PyArg_ParseTuple(p, "UUUnnU", &m, &enc, &obj, &start, &end, &reason)) return nullptr;
      quarne::UnicodeEncodeInfo info{utf8(m), utf8(enc), utf8(obj), static_cast<std::size_t>(start),
                                     static_cast<std::size_t>(end), utf8(reason)};
      return raise_error(ZudError::unicode_encode(std::move(info)));
    }
    case Kind::ImageError: {
      if (!PyUnicode_Check(p)) return fail_with(PyExc_TypeError, "payload must be str");
      return raise_error(ZudError::image_error(
          kestrine::ImageError::malformed(kestrine::ImageFormat::Png, utf8(p))));
    }
    default:
      if (!PyUnicode_Check(p)) return fail_with(PyExc_TypeError, "payload must be str");
      return raise_error(ZudError::make(k, utf8(p)));
  }
}

bool parse_level(PyObject* o, common::log::Level* out) {
  using common::log::Level;
  const std::string s = utf8(o);
  static constexpr std::pair<const char*, Level> LEVELS[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}};
  for (const auto& [name, level] : LEVELS) {
    if (s == name) {
      *out = level;
      return true;
    }
  }
  PyErr_SetString(PyExc_ValueError, "bad level");
  return false;
}

constexpr std::array<const char*, 3> LOG_NAMES = {"level", "target", "message"};
constexpr Params LOG_PARAMS = {"_log", LOG_NAMES, 3};

// _log(level, target, message): one record from the calling thread.
PyObject* log_record(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!match_args(args, kwargs, LOG_PARAMS, a)) return nullptr;
  common::log::Level level;
  if (!parse_level(a[0], &level)) return nullptr;
  common::log::write(level, utf8(a[1]), utf8(a[2]));
  Py_RETURN_NONE;
}

constexpr std::array<const char*, 5> THREADS_NAMES = {"target", "message", "threads",
                                                       "per_thread", "release"};
constexpr Params THREADS_PARAMS = {"_log_from_threads", THREADS_NAMES, 5};

// _log_from_threads(target, message, threads, per_thread, release): starts
// worker threads that each make `per_thread` info records "message t i" and
// waits for them, with the interpreter lock released or, when `release` is
// false, still held.
PyObject* log_from_threads(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!match_args(args, kwargs, THREADS_PARAMS, a)) return nullptr;
  const std::string target = utf8(a[0]);
  const std::string message = utf8(a[1]);
  const long threads = PyLong_AsLong(a[2]);
  const long per_thread = PyLong_AsLong(a[3]);
  if (PyErr_Occurred()) return nullptr;
  bool release = false;
  if (!arg_bool(a[4], THREADS_PARAMS, "release", &release)) return nullptr;
  auto run = [&] {
    std::vector<std::thread> workers;
    for (long t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (long i = 0; i < per_thread; ++i) {
          ZLOG(Info, target, common::format("{} {} {}", message, t, i));
        }
      });
    }
    for (auto& w : workers) w.join();
  };
  if (release) {
    GilRelease released;
    run();
  } else {
    run();
  }
  Py_RETURN_NONE;
}

PyMethodDef HOOKS[] = {
    {"_raise_zud_error", cfunc(raise_zud_error), METH_VARARGS | METH_KEYWORDS,
     "_raise_zud_error(kind, payload=None)\n--\n\n"},
    {"_log", cfunc(log_record), METH_VARARGS | METH_KEYWORDS, "_log(level, target, message)\n--\n\n"},
    {"_log_from_threads", cfunc(log_from_threads), METH_VARARGS | METH_KEYWORDS,
     "_log_from_threads(target, message, threads, per_thread, release)\n--\n\n"},
};

}  // namespace

// Test hooks are plain attributes; they stay out of __all__.
bool add_test_hooks(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  for (PyMethodDef& def : HOOKS) {
    Ref fn = Ref::steal(PyCMethod_New(&def, module, name.get(), nullptr));
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return false;
  }
  return true;
}

}  // namespace quarne_py

#endif  // QUARNE_TEST_HOOKS
