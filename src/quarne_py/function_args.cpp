/*
 * Readers that turn one Python argument into a C++ value. Each returns true with its result
 * delivered, or false with a Python error set that names the function and the parameter, so
 * callers can return nullptr straight away. The converters underneath report in three ways:
 * negative for a raised error, zero for an unsuitable object, positive for success. The readers
 * built on them turn the zero case into a fitting exception.
 */
#include "quarne_py/function_args.h"

#include "common/format.h"
#include "quarne_py/converters.h"
#include "quarne_py/image_converters.h"
#include "quarne_py/image_object.h"

namespace quarne_py {

bool arg_image_object(PyObject* o, const Params& p, const char* name) {
  if (is_image(o)) return true;
  // A host wrapper passed where its Image is wanted is told which to pass.
  return arg_type_error(p, name, wrapped_image(o) ? "Image itself (a wrapper's '_inner_image')" : "Image",
                        o);
}

bool arg_image(PyObject* o, const Params& p, const char* name, std::optional<quarne::Image>* out) {
  if (!arg_image_object(o, p, name)) return false;
  PyImage* im = as_image(o);
  // The hold lasts until the function returns, so no exclusive user can change the image while it
  // is cloned. Afterwards the caller works on the clone without a hold.
  SharedHold hold(im->holds);
  if (!hold.ok()) return arg_refused(p, name);
  out->emplace(im->image.clone());
  return true;
}

bool arg_u8(PyObject* o, const Params& p, const char* name, std::uint8_t* out) {
  std::int64_t v = 0;
  const int r = integer_from_python(o, &v);
  if (r < 0) return arg_refused(p, name);
  // A zero result covers both non-integers and integers too big for 64 bits. This check separates
  // them: a str gets a TypeError, while 2**70 goes on to the OverflowError below.
  const bool integer = PyLong_Check(o) || PyIndex_Check(o);
  if (r == 0 && !integer) return int_type_error(p, name, o);
  if (r == 0 || v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError,
                    common::format("{}() argument '{}': out of range integral type conversion "
                                   "attempted",
                                   p.fname, name)
                        .c_str());
    return arg_refused(p, name);
  }
  *out = static_cast<std::uint8_t>(v);
  return true;
}

bool arg_bytes(PyObject* o, const Params& p, const char* name, std::vector<std::uint8_t>* out) {
  if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    const bool b = PyBytes_Check(o);
    const char* data = b ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
    const Py_ssize_t n = b ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
    // Assigning char to unsigned bytes wraps modulo 256, so byte 255 arrives as 255 even where
    // char is signed and reads it as -1.
    out->assign(data, data + n);
    return true;
  }
  std::vector<std::int64_t> values;
  const int r = int64_sequence_from_python(o, &values);
  if (r < 0) return arg_refused(p, name);
  // Starts true just for a converted sequence. An empty one stays true and gives an empty vector;
  // a single item such as 256 refuses the whole argument.
  bool bytes = r > 0;
  for (std::int64_t v : values) bytes = bytes && v >= 0 && v <= 255;
  if (!bytes) {
    PyErr_SetString(PyExc_TypeError,
                    common::format("{}() argument '{}' must be a sequence of integers 0 to 255, "
                                   "not {}",
                                   p.fname, name, type_name(o))
                        .c_str());
    return arg_refused(p, name);
  }
  out->assign(values.begin(), values.end());
  return true;
}

bool arg_doubles(PyObject* o, const Params& p, const char* name, std::vector<double>* out) {
  const int r = double_sequence_from_python(o, out);
  if (r < 0) return arg_refused(p, name);
  // Zero means the object is unsuitable but no error has been raised for it yet, so one is made
  // here.
  if (r == 0) return arg_type_error(p, name, "a sequence of numbers", o);
  return true;
}

}  // namespace quarne_py
