/*
 * Turns the core's variant-based image information and statistics into plain Python objects.
 * std::visit picks a conversion by the stored type: scalars go through to_python, vectors through
 * sequence, and nested entries through info_dict, which calls image_info_value_to_python again for
 * each value, so nesting is handled by recursion. New objects sit in a Ref until they are handed
 * over, so an early null return frees the unfinished container. The image information converters
 * rely on the caller's interpreter lock, while stat_result_to_python takes it itself.
 */
#include "quarne_py/result_converters.h"

#include <type_traits>

namespace quarne_py {

namespace {

using quarne::image::ImageInfoEntries;
using quarne::image::ImageInfoValue;
using quarne::image::InfoBytes;
using quarne::image::InfoIntTuple;
using quarne::image::StatPair;
using quarne::image::StatResult;
using quarne::image::StatValue;

// These overloads must stand above sequence: argument-dependent lookup finds nothing for int64 or
// double, so the template sees only what is declared before it.
PyObject* to_python(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
PyObject* to_python(const StatPair& p) {
  Ref lo = Ref::steal(PyLong_FromLongLong(p.first));
  Ref hi = Ref::steal(PyLong_FromLongLong(p.second));
  if (!lo || !hi) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs still drop theirs.
  return PyTuple_Pack(2, lo.get(), hi.get());
}

// A list (or tuple) holding each item converted.
template <bool Tuple, class T>
PyObject* sequence(const std::vector<T>& items) {
  const auto n = static_cast<Py_ssize_t>(items.size());
  Ref seq = Ref::steal(Tuple ? PyTuple_New(n) : PyList_New(n));
  if (!seq) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = to_python(items[static_cast<std::size_t>(i)]);
    // Dropping a half-filled container is fine: its unset slots are null and the items already
    // placed go with it.
    if (!item) return nullptr;
    if constexpr (Tuple) {
      // SET_ITEM steals the item's reference, so the item needs no Ref.
      PyTuple_SET_ITEM(seq.get(), i, item);
    } else {
      PyList_SET_ITEM(seq.get(), i, item);
    }
  }
  return seq.release();
}

// Consumes the entries: each value is moved out, which is why the reference is not const.
PyObject* info_dict(ImageInfoEntries& entries) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (auto& [key, value] : entries) {
    Ref v = Ref::steal(image_info_value_to_python(std::move(value)));
    if (!v) return nullptr;
    Ref k = Ref::steal(to_str(key));
    // A repeated key replaces the value in place, so the first position stays.
    if (!k || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* stat_value(const StatValue& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<std::int64_t>> ||
                      std::is_same_v<T, std::vector<double>> ||
                      std::is_same_v<T, std::vector<StatPair>>) {
          return sequence<false>(v);
        } else {
          return to_python(v);
        }
      },
      value);
}

}  // namespace

PyObject* image_info_value_to_python(ImageInfoValue value) {
  return std::visit(
      [](auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return to_python(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return to_str(v);
        } else if constexpr (std::is_same_v<T, InfoBytes>) {
          return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                           static_cast<Py_ssize_t>(v.size()));
        } else if constexpr (std::is_same_v<T, InfoIntTuple>) {
          return sequence<true>(v.values);
        } else if constexpr (std::is_same_v<T, ImageInfoEntries>) {
          return info_dict(v);
        } else {
          // What remains must be a vector whose items to_python accepts; another kind of
          // alternative needs its own branch above.
          return sequence<false>(v);
        }
      },
      value.value);
}

PyObject* image_info_to_python(ImageInfoEntries entries) { return info_dict(entries); }

PyObject* stat_result_to_python(StatResult result) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  // The lambda ends the life of its Refs before the lock is released, since dropping a reference
  // needs the lock.
  PyObject* out = [&]() -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    const auto fields = result.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Ref v = Ref::steal(stat_value(*fields[i]));
      if (!v || PyDict_SetItemString(dict.get(), StatResult::KEYS[i], v.get()) < 0) return nullptr;
    }
    return dict.release();
  }();
  PyGILState_Release(gil);
  return out;
}

}  // namespace quarne_py
