/*
 * Converts Python objects to the pixel values the image core takes and, for putdata, writes them.
 * A single-pixel value is judged by the image's mode and by the value's type and length, and ends
 * as one integer, one double, or a vector of either. Both putdata writers pass each item to
 * write_item, which converts it first and then holds the image exclusively for that one core call.
 * A failure returns false with a Python error set, or set aside by drop_ordinary_error, and items
 * already written stay written.
 */
#include "quarne_py/pixel_values.h"

#include <limits>
#include <string>
#include <vector>

#include "quarne_py/errors.h"
#include "quarne_py/image_object.h"

namespace quarne_py {

namespace {

using quarne::image::PutDataValue;
using quarne::image::PutPixelValue;

using quarne::Mode;

bool fail_type(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

// A signed 64-bit integer by the host's integer conversion; an overflow
// becomes `overflow_type` with `overflow_text`.
bool int64_of(PyObject* o, std::int64_t* out, PyObject* overflow_type, const char* overflow_text) {
  const long long v = PyLong_AsLongLong(o);
  // -1 is both a valid result and the error marker, so the pending error decides which one it is.
  if (v == -1 && PyErr_Occurred()) {
    // Only an overflow is reworded; the TypeError for an object that is no integer keeps its own
    // text.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_SetString(overflow_type, overflow_text);
    }
    return false;
  }
  *out = v;
  return true;
}

bool int64_item(PyObject* o, std::int64_t* out) {
  return int64_of(o, out, PyExc_OverflowError, "int too big to convert");
}

// Elements of a sequence read by index with `read(i, item, &value)`.
template <class T, class F>
bool read_elements(PyObject* seq, Py_ssize_t n, std::vector<T>* out, F read) {
  out->clear();
  out->reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Reading an item may run Python code that shortens a list. The checked accessor then fails
    // with IndexError where an unchecked one would read past the end.
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return false;
    T v{};
    if (!read(i, item.get(), &v)) return false;
    out->push_back(v);
  }
  return true;
}

// Element 0 a 64-bit integer, the others signed 32-bit integers.
bool rule_r(PyObject* seq, Py_ssize_t n, std::vector<std::int64_t>* out) {
  return read_elements<std::int64_t>(seq, n, out, [](Py_ssize_t i, PyObject* item, std::int64_t* v) {
    if (i == 0) return int64_item(item, v);
    double d = 0;
    // Every 32-bit integer fits a double exactly, so the trip through d loses nothing.
    if (!chops_offset_from_python(item, &d)) return false;
    *v = static_cast<std::int64_t>(d);
    return true;
  });
}

// A palette colour: bytes are range-checked by the core; only a value past
// 64 bits is refused here.
bool rule_p(PyObject* seq, Py_ssize_t n, std::vector<std::int64_t>* out) {
  return read_elements<std::int64_t>(seq, n, out, [](Py_ssize_t i, PyObject* item, std::int64_t* v) {
    // (300, 0, 0) passes here and is left to the core. 2**70 gives ValueError in the first three
    // places, but OverflowError in the fourth.
    if (i < 3) return int64_of(item, v, PyExc_ValueError, "bytes must be in range(0, 256)");
    return int64_item(item, v);
  });
}

bool floats_of(PyObject* seq, Py_ssize_t n, std::vector<double>* out) {
  // Integers are converted too, so (1, 2.5, 3) becomes 1.0, 2.5, 3.0.
  return read_elements<double>(seq, n, out, [](Py_ssize_t, PyObject* item, double* v) {
    *v = PyFloat_AsDouble(item);
    return !(*v == -1.0 && PyErr_Occurred());
  });
}

bool any_float(PyObject* seq, Py_ssize_t n, bool* found) {
  *found = false;
  // Stops at the first float. Subclasses of float count; an object that merely has a __float__
  // method does not.
  for (Py_ssize_t i = 0; i < n && !*found; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(seq, i));
    if (!item) return false;
    *found = PyFloat_Check(item.get());
  }
  return true;
}

// Element 0 of a putdata tuple as a 64-bit integer, the others as 32-bit.
bool tuple_samples(PyObject* t, std::vector<__int128>* out) {
  const Py_ssize_t n = PyTuple_GET_SIZE(t);
  out->clear();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(t, i);
    const long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) return false;
    // Element 0 keeps the full 64-bit range: (2**40, 0) passes, while (0, 2**40) raises
    // OverflowError.
    if (i > 0 && (v < std::numeric_limits<std::int32_t>::min() ||
                  v > std::numeric_limits<std::int32_t>::max())) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out->push_back(v);
  }
  return true;
}

// Picks the form of one putdata item. Without a band count a value becomes a double; with one,
// integers stay integers, floats stay doubles and longer tuples become a list of samples.
bool item_value(const PutDataTarget& t, PyObject* value, PutDataValue* out) {
  if (!t.bands) {
    // A sequence in a single-value mode is handed on as an empty sample list, its elements unread.
    // A str counts as a sequence here, so it never reaches the float conversion.
    if (PySequence_Check(value)) {
      *out = std::vector<__int128>{};
      return true;
    }
    // A value with no float form is refused with the conversion's own error.
    const double d = PyFloat_AsDouble(value);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = d;
    return true;
  }
  // bool is a subclass of int, so True is taken as 1.
  if (PyLong_Check(value)) {
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return false;
    *out = std::int64_t{v};
    return true;
  }
  if (PyFloat_Check(value)) {
    *out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (PyTuple_Check(value)) {
    // A one-element tuple stands for its integer: (7,) gives the same value as 7. With a
    // non-integer inside, the band count decides which error is raised.
    if (PyTuple_GET_SIZE(value) == 1) {
      PyObject* item = PyTuple_GET_ITEM(value, 0);
      if (PyLong_Check(item)) {
        const long long v = PyLong_AsLongLong(item);
        if (v == -1 && PyErr_Occurred()) return false;
        *out = std::int64_t{v};
        return true;
      }
      if (*t.bands == 2) {
        PyErr_SetString(PyExc_SystemError, "new style getargs format but argument is not a tuple");
        return false;
      }
      return fail_type("color must be int, or tuple of one, three or four elements");
    }
    std::vector<__int128> samples;
    if (!tuple_samples(value, &samples)) return false;
    *out = std::move(samples);
    return true;
  }
  return fail_type("color must be int or tuple");
}

}  // namespace

bool chops_offset_from_python(PyObject* obj, double* out) {
  // Takes integers and objects with __index__, and refuses floats with TypeError, so 1.5 is never
  // cut down to 1.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // Past 64 bits the call returns -1 with no error pending, so that case passes this test and is
  // caught by the next one. Thus 2**63 is "too large to convert", while 2**31 is "greater than
  // maximum".
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    return false;
  }
  if (v < std::numeric_limits<std::int32_t>::min()) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    return false;
  }
  if (v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    return false;
  }
  *out = static_cast<double>(v);
  return true;
}

bool putpixel_value_from_python(PyObject* value, Mode mode, PutPixelValue* out) {
  PyObject* item = value;
  Ref first;
  // Only item is unwrapped; value stays the tuple, because the length checks further down still
  // need it. (5,) therefore ends as the integer 5, like a plain 5.
  if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 1) {
    first = Ref::borrow(PyTuple_GET_ITEM(value, 0));
    item = first.get();
  }
  if (mode == Mode::F) {
    const double d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = d;
    return true;
  }
  // A plain integer is accepted for every mode that gets this far, those with several bands
  // included.
  if (PyLong_Check(item)) {
    std::int64_t v = 0;
    if (!int64_item(item, &v)) return false;
    *out = v;
    return true;
  }
  // Stays empty for anything that is neither a tuple nor, in a palette mode, a list of three or
  // four. Such a value ends in one of the TypeErrors below.
  std::optional<Py_ssize_t> n;
  if (PyTuple_Check(value)) {
    n = PyTuple_GET_SIZE(value);
  } else if (quarne::mode_palette(mode) && PyList_Check(value)) {
    const Py_ssize_t len = PyObject_Length(value);
    if (len < 0) return false;
    if (len == 3 || len == 4) n = len;
  }
  const bool rgb = quarne::mode_palette(mode) && n && (*n == 3 || *n == 4);
  // "F" was handled above; the other single-band modes take one integer.
  if (quarne::mode_bands(mode) == 1 && !rgb) return fail_type("color must be int or single-element tuple");
  if (!n) return fail_type("color must be int or tuple");
  if (rgb) {
    bool has_float = false;
    if (!any_float(value, *n, &has_float)) return false;
    // One float turns the whole colour into doubles; without one, the elements are read as
    // integers.
    if (has_float) {
      std::vector<double> v;
      if (!floats_of(value, *n, &v)) return false;
      *out = std::move(v);
      return true;
    }
    std::vector<std::int64_t> v;
    if (!rule_p(value, *n, &v)) return false;
    *out = std::move(v);
    return true;
  }
  if (quarne::mode_bands(mode) == 2) {
    // A tuple with one integer has already returned above, so a length of 1 here means that its
    // element is not an integer.
    if (*n == 1) {
      PyErr_SetString(PyExc_SystemError, "new style getargs format but argument is not a tuple");
      return false;
    }
    if (*n != 2) return fail_type("color must be int, or tuple of one or two elements");
  } else if (*n != 3 && *n != 4) {
    return fail_type("color must be int, or tuple of one, three or four elements");
  }
  std::vector<std::int64_t> v;
  if (!rule_r(value, *n, &v)) return false;
  *out = std::move(v);
  return true;
}

bool write_item(const PutDataTarget& t, std::size_t index, PyObject* value) {
  PutDataValue item;
  // Conversion comes before the hold because it may run Python code, such as a __float__ method,
  // that uses this same image. Under the hold that code would fail with "Already borrowed".
  if (!item_value(t, value, &item)) return false;
  PyImage* o = as_image(t.image);
  ExclusiveHold hold(o->holds);
  if (!hold.ok()) return false;
  auto r = quarne::image::putdata_value_at(o->image, index, item, t.scale, t.offset);
  if (!r) {
    raise_error(std::move(r.error()));
    return false;
  }
  return true;
}

bool putdata_exact_sequence(const PutDataTarget& t, PyObject* data, std::size_t count,
                            bool* handled) {
  // Subclasses are left to the caller, since they may define their own iteration. The return value
  // is then true and only *handled tells that nothing was done.
  const bool list = PyList_CheckExact(data);
  *handled = list || PyTuple_CheckExact(data);
  if (!*handled) return true;
  for (std::size_t i = 0; i < count; ++i) {
    const auto at = static_cast<Py_ssize_t>(i);
    // A list may have shrunk while earlier items were written.
    if (list && at >= PyList_GET_SIZE(data)) break;
    // An owned reference, since converting the item may run code that removes it from the list.
    Ref item = Ref::borrow(list ? PyList_GET_ITEM(data, at) : PyTuple_GET_ITEM(data, at));
    if (!write_item(t, i, item.get())) return false;
  }
  return true;
}

bool putdata_generic_sequence(const PutDataTarget& t, PyObject* data, std::size_t count) {
  std::vector<Ref> items;
  {
    Ref it = Ref::steal(PyObject_GetIter(data));
    // Without an iterator the loop ends at once and leaves the error of PyObject_GetIter for the
    // check below. PyIter_Next also returns null both at the end and on failure.
    while (Ref item = Ref::steal(it ? PyIter_Next(it.get()) : nullptr))
      items.push_back(std::move(item));
    if (PyErr_Occurred()) {
      if (!drop_ordinary_error()) return false;
      return fail_type("argument must be a sequence");
    }
  }
  // Writing starts after the iteration has succeeded, so an iterable that fails midway leaves the
  // image as it was. Too few items write just those; extra ones are ignored.
  for (std::size_t i = 0; i < items.size() && i < count; ++i)
    if (!write_item(t, i, items[i].get())) return false;
  return true;
}

}  // namespace quarne_py
