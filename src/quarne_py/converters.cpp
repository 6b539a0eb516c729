/*
 * Turns Python arguments into plain C++ values or small variants that can be used without touching
 * the Python object again. Most converters try the narrowest reading first, usually through
 * integer_from_python or a sequence reader, and fall back to text or a type name when it does not
 * fit. The helpers with three answers keep "not this type" (0) apart from a real Python error
 * (-1), so a caller may try the next reading only after 0. Before such a retry the failed
 * attempt's exception has to be cleared, which is the job of the drop_ordinary_error calls.
 */
#include "quarne_py/converters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/alloc.h"
#include "common/format.h"

namespace quarne_py {

// str must be a real str object. A lone surrogate has no UTF-8 form, so it fails with Python's
// error set and out unchanged.
bool utf8_from_str(PyObject* str, std::string* out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) return false;
  // The length is passed on, so text with an embedded zero character is copied whole. The copy is
  // needed because the buffer belongs to the str object.
  out->assign(s, static_cast<std::size_t>(n));
  return true;
}

bool str_of(PyObject* obj, std::string* out) {
  Ref s = Ref::steal(PyObject_Str(obj));
  return s && utf8_from_str(s.get(), out);
}

// True reads as 1, since bool is a subclass of int. A float has no __index__ and gives 0, and so
// does an int outside 64 bits such as 2**63.
int integer_from_python(PyObject* obj, std::int64_t* out) {
  if (!PyLong_Check(obj) && !PyIndex_Check(obj)) return 0;
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return drop_ordinary_error() ? 0 : -1;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a valid value, so the error indicator decides. On overflow the call returns -1
  // without setting an error, which is why overflow is tested separately.
  if (v == -1 && PyErr_Occurred()) return -1;
  if (overflow != 0) return 0;
  *out = v;
  return 1;
}

bool host_path_from_python(PyObject* obj, std::optional<std::string>* out) {
  *out = std::nullopt;
  Ref path = Ref::steal(PyOS_FSPath(obj));
  if (path && PyUnicode_Check(path.get())) {
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
    if (encoded) {
      // A zero byte stays in the path: the file layer refuses it with its
      // own OSError before any file is touched.
      *out = std::string(PyBytes_AS_STRING(encoded.get()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
      return true;
    }
  }
  // A file object arrives here with the TypeError of PyOS_FSPath, and a str that cannot be encoded
  // with its encoding error. Once that is dropped, out stays nullopt unless obj is itself a bytes
  // object.
  if (!drop_ordinary_error()) return false;
  if (PyBytes_Check(obj)) {
    const char* data = PyBytes_AS_STRING(obj);
    const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
    if (std::memchr(data, 0, n)) {
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      return false;
    }
    *out = std::string(data, n);
  }
  return true;
}

// Anything that is not a 64-bit integer is kept as its str() text: 2.0 becomes "2.0" and 2**70 its
// decimal digits.
bool resample_input_from_python(PyObject* obj, ResampleInput* out) {
  if (absent(obj)) {
    *out = Absent{};
    return true;
  }
  std::int64_t v = 0;
  const int r = integer_from_python(obj, &v);
  if (r < 0) return false;
  if (r > 0) {
    *out = v;
    return true;
  }
  std::string text;
  if (!str_of(obj, &text)) return false;
  *out = std::move(text);
  return true;
}

// The two text cases keep the str "5" and the int 5 apart, although both carry the text "5".
bool open_mode_input_from_python(PyObject* obj, OpenModeInput* out) {
  if (absent(obj)) {
    *out = Absent{};
    return true;
  }
  std::string text;
  if (PyUnicode_Check(obj)) {
    if (!utf8_from_str(obj, &text)) return false;
    *out = ModeText{std::move(text)};
    return true;
  }
  if (!str_of(obj, &text)) return false;
  *out = OtherText{std::move(text)};
  return true;
}

// There is no Absent case here, so obj must not be nullptr. None ends as the type name "NoneType".
bool transpose_input_from_python(PyObject* obj, TransposeInput* out) {
  std::int64_t v = 0;
  const int r = integer_from_python(obj, &v);
  if (r < 0) return false;
  if (r > 0) {
    *out = v;
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string text;
    if (!utf8_from_str(obj, &text)) return false;
    *out = std::move(text);
    return true;
  }
  *out = TypeName{type_name(obj)};
  return true;
}

quarne::ops::TransposeInput core_transpose_input(const TransposeInput& input) {
  if (const auto* n = std::get_if<std::int64_t>(&input)) return *n;
  if (const auto* s = std::get_if<std::string>(&input)) return *s;
  // The two tests above leave TypeName as the only alternative, so this get cannot throw.
  return quarne::ops::TransposeTypeName{std::get<TypeName>(input).name};
}

namespace {

// Whether obj is a non-str sequence whose every element converts to a
// double: 1 yes (its first `keep` values in out, its length in *length),
// 0 no (no error set), -1 error (see integer_from_python).
int doubles_of_sequence(PyObject* obj, std::size_t keep, std::vector<double>* out,
                        std::size_t* length) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return 0;
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return drop_ordinary_error() ? 0 : -1;
  out->clear();
  // A short object can claim a huge length (range): room for what is kept
  // is taken at once, so it fails as MemoryError rather than while growing.
  if (!common::try_reserve(*out, std::min(static_cast<std::size_t>(n), keep))) {
    PyErr_NoMemory();
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    // A failed item fetch is given the value -1.0 so that the one test below covers both failures.
    // A genuine -1.0 passes, as no error is set.
    const double v = item ? PyFloat_AsDouble(item.get()) : -1.0;
    if (v == -1.0 && PyErr_Occurred()) return drop_ordinary_error() ? 0 : -1;
    // Items past keep are still converted, so a bad one late in the sequence gives 0 even though
    // its value would not be stored.
    if (out->size() < keep) out->push_back(v);
  }
  *length = static_cast<std::size_t>(n);
  return 1;
}

}  // namespace

// A single number sets both radii: 3 gives (3.0, 3.0), while [1, 2] gives (1.0, 2.0). The number
// is tried first and its error dropped before the sequence reading.
bool blur_radius_pair_from_python(PyObject* obj, std::pair<double, double>* out) {
  if (absent(obj)) {
    *out = {2.0, 2.0};
    return true;
  }
  const double r = PyFloat_AsDouble(obj);
  if (!(r == -1.0 && PyErr_Occurred())) {
    *out = {r, r};
    return true;
  }
  if (!drop_ordinary_error()) return false;
  std::vector<double> values;
  std::size_t length = 0;
  const int seq = doubles_of_sequence(obj, 2, &values, &length);
  if (seq < 0) return false;
  if (seq > 0) {
    // The test uses the full length, not values.size(): [1, 2, 3] keeps two values but is refused
    // with "not 3". It also guards the indexing, since an empty list leaves values empty.
    if (length == 2) {
      *out = {values[0], values[1]};
      return true;
    }
    PyErr_SetString(PyExc_TypeError,
                    common::format("argument 1 must be sequence of length 2, not {}", length)
                        .c_str());
    return false;
  }
  PyErr_SetString(PyExc_TypeError, "radius must be a number or a sequence of two numbers");
  return false;
}

// Only a list or tuple made up of str items gives names, and an empty one gives an empty vector.
// One other item turns the whole argument into its type name, so ["PNG", 1] becomes "list", and a
// bare "PNG" becomes "str".
bool open_formats_input_from_python(PyObject* obj, OpenFormatsInput* out) {
  if (absent(obj)) {
    *out = Absent{};
    return true;
  }
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    Ref fast = Ref::steal(PySequence_Fast(obj, "formats"));
    if (!fast) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<std::string> names;
    bool all_str = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The item is borrowed. That holds because checking and copying a str runs no Python code
      // that could change the list.
      PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
      if (!PyUnicode_Check(item)) {
        all_str = false;
        break;
      }
      std::string s;
      if (!utf8_from_str(item, &s)) return false;
      names.push_back(std::move(s));
    }
    if (all_str) {
      *out = std::move(names);
      return true;
    }
  }
  *out = TypeName{type_name(obj)};
  return true;
}

// A sequence of numbers is passed on at any length, even empty. Otherwise the type name and truth
// value are kept, so 0 gives ("int", false) and 5 gives ("int", true).
bool rotate_point_input_from_python(PyObject* obj, RotatePointInput* out) {
  if (absent(obj)) {
    *out = Absent{};
    return true;
  }
  std::vector<double> values;
  std::size_t length = 0;
  const int seq = doubles_of_sequence(obj, SIZE_MAX, &values, &length);
  if (seq < 0) return false;
  if (seq > 0) {
    *out = std::move(values);
    return true;
  }
  // The truth test can run the object's own __bool__ or __len__, so it may raise.
  const int truthy = PyObject_IsTrue(obj);
  if (truthy < 0) return false;
  *out = OtherPoint{type_name(obj), truthy == 1};
  return true;
}

namespace {

// Reads each item of a non-text sequence with `item`, which answers 1 for a
// value read and 0 (not this type) or -1 (Python error) to stop with that answer.
template <class T, class Item>
int sequence_from_python(PyObject* obj, std::vector<T>* out, Item item) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return 0;
  Ref fast = Ref::steal(PySequence_Fast(obj, ""));
  if (!fast) return drop_ordinary_error() ? 0 : -1;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out->clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    T v{};
    const int r = item(PySequence_Fast_GET_ITEM(fast.get(), i), &v);
    // Items read so far stay in out, so callers may use it only after an answer of 1. For example,
    // [1, 2.5] read as integers stops with 0 and leaves 1 behind.
    if (r <= 0) return r;
    out->push_back(v);
  }
  return 1;
}

}  // namespace

int int64_sequence_from_python(PyObject* obj, std::vector<std::int64_t>* out) {
  return sequence_from_python(obj, out, integer_from_python);
}

int double_sequence_from_python(PyObject* obj, std::vector<double>* out) {
  return sequence_from_python(obj, out, [](PyObject* item, double* d) {
    *d = PyFloat_AsDouble(item);
    if (*d == -1.0 && PyErr_Occurred()) return drop_ordinary_error() ? 0 : -1;
    return 1;
  });
}

bool arg_type_error(const Params& p, const char* name, const char* what, PyObject* o) {
  PyErr_SetString(PyExc_TypeError, common::format("{}() argument '{}' must be {}, not {}", p.fname,
                                                  name, what, type_name(o))
                                       .c_str());
  return arg_refused(p, name);
}

bool int_type_error(const Params& p, const char* name, PyObject* o) {
  return arg_type_error(p, name, "int", o);
}

bool arg_i32(PyObject* o, const Params& p, const char* name, std::int32_t* out) {
  std::int64_t v = 0;
  const int r = integer_from_python(o, &v);
  if (r < 0) return arg_refused(p, name);
  // An answer of 0 has two meanings here. "5" is no integer and gets the TypeError, while 2**70 is
  // an int that missed 64 bits and goes on to the OverflowError below, like 2147483648, which fits
  // 64 bits but not 32.
  if (r == 0 && !(PyLong_Check(o) || PyIndex_Check(o))) return int_type_error(p, name, o);
  if (r == 0 || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError,
                    common::format("{}() argument '{}': integer out of range for a signed 32-bit "
                                   "value",
                                   p.fname, name)
                        .c_str());
    return arg_refused(p, name);
  }
  *out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace quarne_py
