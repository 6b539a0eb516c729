/*
 * Gives the bindings their shared handling of holds, errors and arguments. Argument readers return
 * false with a Python error set, which the caller passes up. Errors that are not ordinary
 * exceptions, such as KeyboardInterrupt, move from the interpreter's indicator to a slot of the
 * current thread, and raise_kept_error puts them back when the module's call ends. Code that
 * swallows or rewords an error should therefore go through drop_ordinary_error or take_error.
 */
#include "quarne_py/py.h"

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "quarne_py/log_bridge.h"

namespace quarne_py {

namespace detail {

// Runs just after the interpreter lock has been retaken, so it may call into Python.
void forward_queued_logs() { log_bridge::flush_if_pending(); }

}  // namespace detail

// Fails only while an exclusive hold is in force; shared holds may overlap. After a failure ok_ is
// false and the destructor gives nothing back.
template <>
SharedHold::ScopedHold(Holds& h) : h_(h), ok_(h.try_shared()) {
  if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
}

// Any existing hold makes this fail, even one taken by the same thread, so it cannot be nested.
template <>
ExclusiveHold::ScopedHold(Holds& h) : h_(h), ok_(h.try_exclusive()) {
  if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

PyObject* to_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

namespace {
// Calls module.registrar(**{keyword: def}), or module.registrar(def)
// without a keyword.
bool register_with(const char* module, const char* registrar, const char* keyword, PyMethodDef* def) {
  Ref mod = Ref::steal(PyImport_ImportModule(module));
  if (!mod) return false;
  Ref call = Ref::steal(PyObject_GetAttrString(mod.get(), registrar));
  if (!call) return false;
  // The function object keeps the pointer to def, so def must live as long as the function stays
  // registered.
  Ref fn = Ref::steal(PyCFunction_New(def, nullptr));
  if (!fn) return false;
  if (keyword == nullptr) return Ref::steal(PyObject_CallOneArg(call.get(), fn.get())).get() != nullptr;
  Ref args = Ref::steal(PyTuple_New(0));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", keyword, fn.get()));
  if (!args || !kwargs) return false;
  return Ref::steal(PyObject_Call(call.get(), args.get(), kwargs.get())).get() != nullptr;
}
}  // namespace

bool register_at_exit(PyMethodDef* def) { return register_with("atexit", "register", nullptr, def); }

bool register_before_fork(PyMethodDef* def) { return register_with("os", "register_at_fork", "before", def); }

namespace {
// No error, or an `Exception`: what a caller may ignore or reword.
bool pending_error_is_ordinary() {
  // PyErr_ExceptionMatches may not be called without a pending error, hence the order.
  // KeyboardInterrupt and SystemExit derive from BaseException, not Exception, so they do not
  // match.
  return !PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception);
}
}  // namespace

Ref take_error(std::string* text) {
  // Anything else is taken aside as it is, and raised in place of the
  // caller's rewording.
  if (!pending_error_is_ordinary()) {
    // The class is secured first, because the next call takes the error off the indicator.
    Ref type = Ref::borrow(PyErr_Occurred());
    drop_ordinary_error();
    text->clear();
    return type;
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Fetching clears the indicator, so str() below runs without a pending error.
  PyErr_Fetch(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  Ref str = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
  const char* s = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  // An error without a value, a failing str() and text that has no UTF-8 form all end as an empty
  // string.
  if (!s) {
    drop_ordinary_error();
    s = "";
  }
  *text = s;
  return t;
}

namespace detail {
constinit thread_local KeptError kept_error;
}  // namespace detail

bool drop_ordinary_error() {
  if (pending_error_is_ordinary()) {
    PyErr_Clear();
    return true;
  }
  detail::KeptError& kept = detail::kept_error;
  // The first error stands: with a KeyboardInterrupt kept, a later SystemExit is discarded.
  // Otherwise the slot takes over the three references.
  if (kept.type) {
    PyErr_Clear();
  } else {
    PyErr_Fetch(&kept.type, &kept.value, &kept.traceback);
  }
  return false;
}

bool raise_kept_error() {
  detail::KeptError& kept = detail::kept_error;
  if (!kept.type) return false;
  // PyErr_Restore takes over the references. Emptying the slot as they are read keeps the same
  // error from being raised again by the next call.
  PyErr_Restore(std::exchange(kept.type, nullptr), std::exchange(kept.value, nullptr),
                std::exchange(kept.traceback, nullptr));
  return true;
}

PyObject* fail_with(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return nullptr;
}

std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  // Failing to get the name is no error for the caller. The fallback, tp_name, may carry a module
  // prefix.
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  return std::string(s, static_cast<std::size_t>(n));
}

namespace {

std::string plural(std::size_t n, const char* word) {
  return common::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

bool type_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

}  // namespace

// Checks and wording follow the host's own keyword parser, in its order:
// too many arguments in all, too many by position, a missing required one,
// one given twice, then an unknown keyword.
bool match_args(PyObject* args, PyObject* kwargs, const Params& p, PyObject** out) {
  const std::size_t n = p.names.size();
  const std::size_t npos = p.positional < 0 ? n : static_cast<std::size_t>(p.positional);
  const std::size_t required = std::min(static_cast<std::size_t>(p.required), n);
  // Cleared up front so that an optional argument that was not given reads as nullptr.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;

  const std::size_t given = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  std::size_t nkw = kwargs ? static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)) : 0;
  if (n == 0) {
    if (given > 0) return type_error(common::format("{}() takes no positional arguments", p.fname));
    if (nkw > 0) return type_error(common::format("{}() takes no keyword arguments", p.fname));
    return true;
  }
  // The total is checked first: with names scale and offset, f(1, scale=2, offset=3) reports "at
  // most 2 arguments (3 given)" and not that scale was given twice.
  if (given + nkw > n) {
    return type_error(common::format("{}() takes at most {} {}argument{} ({} given)", p.fname, n,
                                     given == 0 ? "keyword " : "", n == 1 ? "" : "s",
                                     given + nkw));
  }
  if (given > npos) {
    if (npos == 0) return type_error(common::format("{}() takes no positional arguments", p.fname));
    // Reached only when some names are keyword-only, since otherwise the total check has already
    // refused the call. With two positional names, one required gives "at most" and two give
    // "exactly".
    return type_error(common::format("{}() takes {} {} ({} given)", p.fname,
                                     std::min(required, npos) < npos ? "at most" : "exactly",
                                     plural(npos, "positional argument"), given));
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = PyTuple_GET_ITEM(args, i);

  for (std::size_t i = given; i < n; ++i) {
    PyObject* value = nkw > 0 ? PyDict_GetItemString(kwargs, p.names[i]) : nullptr;
    if (value) {
      out[i] = value;
      // nkw counts the keywords not yet matched to a name. If it reaches zero, none was unknown or
      // given twice.
      --nkw;
    } else if (i < required) {
      if (i < npos) {
        return type_error(common::format("{}() missing required argument '{}' (pos {})", p.fname,
                                         p.names[i], i + 1));
      }
      return type_error(
          common::format("{}() missing required keyword-only argument '{}'", p.fname, p.names[i]));
    }
  }
  if (nkw == 0) return true;

  // What is left over either repeats a positional argument or is unknown; repeats are reported
  // first.
  for (std::size_t i = 0; i < given; ++i) {
    if (PyDict_GetItemString(kwargs, p.names[i])) {
      return type_error(common::format("argument for {}() given by name ('{}') and position ({})",
                                       p.fname, p.names[i], i + 1));
    }
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return type_error("keywords must be strings");
    bool known = false;
    // Names before given need no comparison, as the loop above has ruled them out as keywords.
    for (std::size_t i = given; i < n && !known; ++i) {
      known = PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0;
    }
    if (!known) {
      const char* k = PyUnicode_AsUTF8(key);
      if (!k) return false;
      return type_error(common::format("'{}' is an invalid keyword argument for {}()", k, p.fname));
    }
  }
  return true;
}

void add_error_note(const std::string& text) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // add_note is a method of the exception instance, and a fetched error may still be a bare class
  // and message.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    Ref note = Ref::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    Ref r = note ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : Ref();
    // A failure to note keeps the original exception.
    if (!r) drop_ordinary_error();
  }
  PyErr_Restore(type, value, tb);
}

bool arg_failed(const char* name) {
  add_error_note(common::format("while processing '{}'", name));
  return false;
}

bool arg_double(PyObject* o, const Params& p, const char* name, double* out) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    // Keep the host's exception class and text; say which argument it was.
    std::string text;
    // The class stays and the text gains a prefix, as in "ImagePointTransform() argument 'scale':
    // must be real number, not str". For an interrupt the text is empty, and the error set aside
    // replaces this one when the call returns.
    Ref type = take_error(&text);
    PyErr_SetString(type.get(), common::format("{}() argument '{}': {}", p.fname, name, text).c_str());
    return arg_refused(p, name);
  }
  *out = v;
  return true;
}

bool arg_bool(PyObject* o, const Params& p, const char* name, bool* out) {
  if (!PyBool_Check(o)) {
    // type_error always returns false, so evaluation goes on to arg_refused, which adds the note
    // if p asks for it and returns false as well.
    return type_error(common::format("{}() argument '{}' must be bool, not {}", p.fname, name,
                                     type_name(o))) ||
           arg_refused(p, name);
  }
  *out = o == Py_True;
  return true;
}

}  // namespace quarne_py
