// fromarray: the array interface's shape and type string and the object's
// bytes become plain values; the imaging core decides everything else.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "common/format.h"
#include "quarne/ops/array.h"
#include "quarne/raster/buffer.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_object.h"

namespace quarne_py {

namespace {

namespace qa = quarne::ops::array;

PyObject* not_instance(PyObject* o, const char* expected) {
  return fail_with(PyExc_TypeError,
                   common::format("'{}' object is not an instance of '{}'", type_name(o), expected)
                       .c_str());
}

// The interface's value under `key`; nullptr with no error set when missing.
PyObject* lookup(PyObject* dict, const char* key) {
  Ref k = Ref::steal(PyUnicode_FromString(key));
  if (!k) return nullptr;
  // The result is a borrowed reference, and a null one is ambiguous, so callers ask PyErr_Occurred
  // whether the key was missing or the lookup failed.
  return PyDict_GetItemWithError(dict, k.get());
}

bool shape_from_python(PyObject* o, std::vector<std::uint64_t>* out) {
  // A str would pass the sequence check below, so it has to be refused first.
  if (PyUnicode_Check(o)) {
    fail_with(PyExc_TypeError, "'str' object cannot be used as an array shape");
    return false;
  }
  if (!PySequence_Check(o)) return not_instance(o, "Sequence"), false;
  // The hint only sizes the reserve. If asking for it raises, the conversion goes on without one
  // when drop_ordinary_error returns true and ends otherwise.
  const Py_ssize_t hint = PyObject_LengthHint(o, 0);
  if (hint > 0) out->reserve(static_cast<std::size_t>(hint));
  if (hint < 0 && !drop_ordinary_error()) return false;
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return false;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    // Takes integers and objects with __index__, and refuses floats. A negative value then fails
    // in the unsigned conversion.
    Ref index = Ref::steal(PyNumber_Index(item.get()));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The error value is also the legitimate number 2^64 - 1, so only a pending exception marks a
    // failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out->push_back(v);
  }
  // PyIter_Next returns null both at the end and on an error; the pending exception tells them
  // apart.
  return !PyErr_Occurred();
}

constexpr std::array<const char*, 2> FROMARRAY_NAMES = {"data", "mode"};
constexpr Params FROMARRAY_PARAMS = noted({"fromarray", FROMARRAY_NAMES, 2});

PyObject* fromarray(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, FROMARRAY_PARAMS, a)) return nullptr;
  PyObject* data = a[0];
  std::optional<std::string> mode;
  if (a[1] != Py_None) {
    if (!PyUnicode_Check(a[1])) {
      return arg_type_error(FROMARRAY_PARAMS, "mode", "str or None", a[1]), nullptr;
    }
    if (!utf8_from_str(a[1], &mode.emplace())) {
      return arg_refused(FROMARRAY_PARAMS, "mode"), nullptr;
    }
  }

  Ref iface = Ref::steal(PyObject_GetAttrString(data, "__array_interface__"));
  if (!iface) return nullptr;
  if (!PyDict_Check(iface.get())) return not_instance(iface.get(), "dict");
  PyObject* shape_o = lookup(iface.get(), "shape");
  if (!shape_o) {
    if (PyErr_Occurred()) return nullptr;
    return fail_with(PyExc_ValueError, "__array_interface__ has no shape");
  }
  std::vector<std::uint64_t> shape;
  {
    // Iterating the shape can run Python code that changes the dict, and the lookup gave only a
    // borrowed reference, so one is held here for the length of the conversion.
    Ref keep = Ref::borrow(shape_o);
    if (!shape_from_python(shape_o, &shape)) return nullptr;
  }
  PyObject* typestr_o = lookup(iface.get(), "typestr");
  if (!typestr_o) {
    if (PyErr_Occurred()) return nullptr;
    return fail_with(PyExc_ValueError, "__array_interface__ has no typestr");
  }
  if (!PyUnicode_Check(typestr_o)) return not_instance(typestr_o, "str");
  std::string typestr;
  if (!utf8_from_str(typestr_o, &typestr)) return nullptr;

  // Resolved before the object's buffer is requested, so a layout that is refused costs no copy.
  auto layout = qa::resolve_array_layout(shape, typestr, mode);
  if (!layout) return raise_error(std::move(layout.error()));

  Ref view = Ref::steal(PyMemoryView_FromObject(data));
  if (!view) {
    if (!drop_ordinary_error()) return nullptr;
    // The exporter's own error has been dropped by now; the replacement message depends on the
    // requested mode.
    if (mode && *mode == "RGBA") return fail_with(PyExc_TypeError, "expected string or buffer");
    return fail_with(PyExc_TypeError,
                     common::format("a bytes-like object is required, not '{}'", type_name(data))
                         .c_str());
  }
  // One copy, in C order whatever the strides, straight into the owned buffer.
  Py_buffer* buffer = PyMemoryView_GET_BUFFER(view.get());
  // len counts the logical bytes, without gaps from strides. The samples start uninitialised, and
  // the copy below fills all of them or the function returns.
  auto bytes = common::try_uninit_samples<std::uint8_t>(static_cast<std::size_t>(buffer->len));
  if (!bytes) return PyErr_NoMemory();
  if (buffer->len > 0 && PyBuffer_ToContiguous(bytes->data(), buffer, buffer->len, 'C') < 0)
    return nullptr;
  // Gives the exporter its buffer back while the interpreter lock is still held; the conversion
  // below needs only the owned copy.
  view = Ref();

  // The lambda touches only the resolved layout and the owned bytes, no Python object, which is
  // what allows it to run without the interpreter lock.
  return image_result(
      without_gil([&] { return qa::from_resolved_array_interface(*layout, std::move(*bytes)); }));
}

}  // namespace

PyMethodDef FROMARRAY_DEF = {
    "fromarray", cfunc<fromarray>(), METH_VARARGS | METH_KEYWORDS,
    "fromarray(data, mode)\n--\n\n"
    "Create an image from a Python object implementing Quarne's array interface.\n\n"
    "The binding layer only marshals Python protocols into plain values; data type,\n"
    "shape, mode and byte-layout policy are implemented by the imaging core, so the\n"
    "bindings for different host languages cannot grow divergent fromarray logic."};

}  // namespace quarne_py
