// Module functions behind the host package's 3-D colour lookup table object:
// size normalisation, table validation, tables built by callbacks and the
// representation text. All hold the interpreter lock throughout.
#include <cmath>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/ops/color_lut.h"
#include "quarne_py/bindings.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/lut_args.h"

namespace quarne_py {

namespace {

namespace pf = quarne::ops::param_filters;
using lut_args::arg_size3;
using image_io::arg_u32;

// Checks sizes and tables for 3-D colour lookup and builds new tables by calling Python for each
// grid point. A table is a flat list of doubles, entry after entry, with the channels of one entry
// side by side. Both table builders validate their shape first, then walk the grid with
// for_each_point, pack arguments with float_args and store results with call_into. A false from
// any of these helpers stops the walk and leaves the Python exception set for the caller to pass
// on.
constexpr const char* SIZE_FORM = "Size should be either an integer or a tuple of three integers.";

// Truncation toward zero, saturating at the signed 32-bit limits; NaN gives 0.
std::int64_t truncated_size(double v) {
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined in C++. So 33.9 gives 33, and 1e300 gives 2147483647, which the range test in
  // check_size then refuses.
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int64_t>(v);
}

constexpr const char* CHECK_NAMES[] = {"size"};
constexpr Params CHECK_PARAMS = noted({"color3dlut_check_size", CHECK_NAMES, 1});

PyObject* check_size(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, CHECK_PARAMS, a)) return nullptr;
  std::vector<double> values;
  // A sequence is tried first; whatever cannot be read as a list of floats is then tried as a
  // single number.
  if (!lut_args::float_list(a[0], &values)) {
    drop_ordinary_error();
    const double v = PyFloat_AsDouble(a[0]);
    // -1.0 is also a legal result, so only the pending exception tells a failure apart.
    if (v == -1.0 && PyErr_Occurred()) {
      // An error that drop_ordinary_error declines to drop goes to the caller unchanged instead of
      // being replaced by the ValueError.
      if (!drop_ordinary_error()) return nullptr;
      return fail_with(PyExc_ValueError, SIZE_FORM);
    }
    values = {v};
  }
  // Both a plain number and a one-item sequence are spread over the three axes: 17 and [17] each
  // give (17, 17, 17).
  if (values.size() == 1) values = {values[0], values[0], values[0]};
  if (values.size() != 3) return fail_with(PyExc_ValueError, SIZE_FORM);
  std::int64_t s[3];
  for (int i = 0; i < 3; ++i) {
    s[i] = truncated_size(values[static_cast<std::size_t>(i)]);
    // The range applies after truncation, so 65.9 passes as 65 and 1.9 fails as 1. NaN became 0
    // and fails here too.
    if (s[i] < 2 || s[i] > 65) return fail_with(PyExc_ValueError, "Size should be in [2, 65] range.");
  }
  return Py_BuildValue("(LLL)", static_cast<long long>(s[0]), static_cast<long long>(s[1]),
                       static_cast<long long>(s[2]));
}

// One list of floats per item of a sequence (no str anywhere).
bool nested_float_lists(PyObject* obj, std::vector<std::vector<double>>* out) {
  // A str is itself a sequence, so it is excluded by name. This exit sets no exception, whereas
  // later ones may; callers must cope with both.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return false;
  Ref fast = Ref::steal(PySequence_Fast(obj, ""));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out->resize(static_cast<std::size_t>(n));
  // A flat list of numbers fails at its first item, which sends table_new to its flat reading. An
  // empty sequence has no item to fail on and counts as nested. After a failure `out` may be
  // partly filled and must not be used.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!lut_args::float_list(PySequence_Fast_GET_ITEM(fast.get(), i), &(*out)[static_cast<std::size_t>(i)]))
      return false;
  return true;
}

constexpr const char* NEW_NAMES[] = {"table_obj", "size", "channels", "copy_table"};
// Only the first two arguments are required. The slots of the others stay null when omitted, which
// is why `a` starts zeroed and is tested below.
constexpr Params NEW_PARAMS = noted({"color3dlut_new", NEW_NAMES, 2});

PyObject* table_new(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[4] = {};
  if (!match_args(args, kwargs, NEW_PARAMS, a)) return nullptr;
  pf::LutSize size{};
  // Kept when the caller omits channels.
  std::uint32_t channels = 3;
  bool copy = true;
  if (!arg_size3(a[1], NEW_PARAMS, "size", &size) ||
      (a[2] && !arg_u32(a[2], NEW_PARAMS, "channels", &channels)) ||
      (a[3] && !lut_args::arg_flag(a[3], NEW_PARAMS, "copy_table", &copy)))
    return nullptr;
  pf::LutTableInput input;
  std::vector<std::vector<double>> nested;
  std::vector<double> flat;
  // The nested form is tried before the flat one; both end in the same input type, so the checks
  // that follow are shared.
  if (nested_float_lists(a[0], &nested)) {
    input = std::move(nested);
  } else {
    drop_ordinary_error();
    if (!lut_args::float_list(a[0], &flat)) {
      if (!drop_ordinary_error()) return nullptr;
      return fail_with(PyExc_ValueError,
                       "Table must be a sequence of floats or a sequence of tuples of floats.");
    }
    input = std::move(flat);
  }
  // Length and shape are judged here, once size and channels are known; the result is flat
  // whichever form came in.
  auto table = pf::color3dlut_prepare_table(std::move(input), size, channels);
  if (!table) return raise_error(std::move(table.error()));
  return lut_args::float_list_object(*table);
}

// Calls fn(*args) and stores its values at entry × channels. A result of
// another length is refused: stored as it came it would shift every later
// entry's values.
bool call_into(PyObject* fn, PyObject* args, std::vector<double>& table, std::size_t entry,
               std::uint32_t channels) {
  Ref r = Ref::steal(PyObject_Call(fn, args, nullptr));
  if (!r) return false;
  std::vector<double> values;
  // The callback may return any sequence that float_list can read; otherwise the error it set is
  // passed on.
  if (!lut_args::float_list(r.get(), &values)) return false;
  if (values.size() != channels) {
    PyErr_SetString(PyExc_ValueError,
                    common::format("callback returned {} values, expected {}", values.size(), channels)
                        .c_str());
    return false;
  }
  // With 3 channels, entry 5 fills positions 15 to 17.
  pf::color3dlut_assign_callback_values(table, entry * channels, channels, std::move(values));
  return true;
}

// A tuple of floats: the grid point's normalised coordinates when `coords`,
// then `values`.
Ref float_args(const double* coords, const double* values, std::size_t nvalues) {
  // With `coords` null the tuple holds the values alone; with nvalues 0, `values` is never read
  // and may be null.
  const std::size_t lead = coords ? 3 : 0;
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(lead + nvalues)));
  if (!t) return t;
  for (std::size_t i = 0; i < lead + nvalues; ++i) {
    PyObject* f = PyFloat_FromDouble(i < lead ? coords[i] : values[i - lead]);
    // Returning here also frees the half-filled tuple, as tuple deallocation accepts empty slots.
    if (!f) return Ref();
    // Steals the reference to f, so f is not released separately.
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), f);
  }
  return t;
}

// Visits the grid in storage order (first axis fastest) with each point's
// entry number and normalised coordinates; stops at the first false.
template <class F>
bool for_each_point(const pf::LutSize& s, F&& f) {
  // The running number equals i + s[0] * (j + s[1] * k). For size 2×3×4, the point (1, 2, 3) is 1
  // + 2 * (2 + 3 * 3) = 23, the last of 24 entries.
  std::size_t entry = 0;
  for (std::uint32_t k = 0; k < s[2]; ++k)
    for (std::uint32_t j = 0; j < s[1]; ++j)
      for (std::uint32_t i = 0; i < s[0]; ++i, ++entry) {
        // Each axis runs from 0 to 1 inclusive: with 5 points, i = 1 gives 0.25 and i = 4 gives 1.
        // Every dimension must be at least 2, since a single point would divide zero by zero.
        const double c[3] = {static_cast<double>(i) / (s[0] - 1), static_cast<double>(j) / (s[1] - 1),
                             static_cast<double>(k) / (s[2] - 1)};
        if (!f(entry, c)) return false;
      }
  return true;
}

// The first factor is widened so that the whole product is computed in size_t and not in 32 bits;
// 17×17×17 gives 4913.
std::size_t point_count(const pf::LutSize& s) { return std::size_t{s[0]} * s[1] * s[2]; }

constexpr const char* GENERATE_NAMES[] = {"size", "channels", "callback"};
constexpr Params GENERATE_PARAMS = noted({"color3dlut_generate", GENERATE_NAMES, 3});

PyObject* generate(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!match_args(args, kwargs, GENERATE_PARAMS, a)) return nullptr;
  pf::LutSize size{};
  std::uint32_t channels = 0;
  if (!arg_size3(a[0], GENERATE_PARAMS, "size", &size) ||
      !arg_u32(a[1], GENERATE_PARAMS, "channels", &channels))
    return nullptr;
  // The shape is checked before the table is allocated, because the allocation grows with the
  // product of all these numbers.
  if (auto ok = pf::color3dlut_check_shape(size, channels); !ok) return raise_error(std::move(ok.error()));
  std::vector<double> table(point_count(size) * channels, 0.0);
  const bool done = for_each_point(size, [&](std::size_t entry, const double* c) {
    Ref call_args = float_args(c, nullptr, 0);
    // A null tuple means its creation failed, so the callback is skipped and the walk ends.
    return call_args && call_into(a[2], call_args.get(), table, entry, channels);
  });
  if (!done) return nullptr;
  return lut_args::float_list_object(table);
}

constexpr const char* TRANSFORM_NAMES[] = {"table", "size", "channels_in", "channels_out",
                                           "with_normals", "callback"};
constexpr Params TRANSFORM_PARAMS = noted({"color3dlut_transform", TRANSFORM_NAMES, 6});

PyObject* transform(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[6] = {};
  if (!match_args(args, kwargs, TRANSFORM_PARAMS, a)) return nullptr;
  std::vector<double> input;
  pf::LutSize size{};
  std::uint32_t in = 0;
  std::uint32_t out = 0;
  bool normals = false;
  // channels_out may be None, in which case it is not parsed here.
  if (!lut_args::arg_float_list(a[0], TRANSFORM_PARAMS, "table", &input) ||
      !arg_size3(a[1], TRANSFORM_PARAMS, "size", &size) ||
      !arg_u32(a[2], TRANSFORM_PARAMS, "channels_in", &in) ||
      (a[3] != Py_None && !arg_u32(a[3], TRANSFORM_PARAMS, "channels_out", &out)) ||
      !lut_args::arg_flag(a[4], TRANSFORM_PARAMS, "with_normals", &normals))
    return nullptr;
  // Must follow the parsing above, which is what fills `in`.
  if (a[3] == Py_None) out = in;
  // The walk below indexes `source` by entry without bounds checks, so it relies on this step
  // having validated the length.
  auto source = pf::color3dlut_prepare_table(std::move(input), size, in);
  if (!source) return raise_error(std::move(source.error()));
  // Applies also when the count was copied from channels_in.
  if (out != 3 && out != 4) return fail_with(PyExc_ValueError, "Only 3 or 4 output channels are supported");
  std::vector<double> table(point_count(size) * out, 0.0);
  const bool done = for_each_point(size, [&](std::size_t entry, const double* c) {
    // Reads from `source` and writes to a separate table, so callbacks see only original values,
    // and the two channel counts may differ. With in = 3 and out = 4, entry 2 reads positions 6 to
    // 8 and writes 8 to 11.
    Ref call_args = float_args(normals ? c : nullptr, source->data() + entry * in, in);
    return call_args && call_into(a[5], call_args.get(), table, entry, out);
  });
  if (!done) return nullptr;
  Ref list = Ref::steal(lut_args::float_list_object(table));
  if (!list) return nullptr;
  // The O format takes its own reference, so `list` can release its one on return.
  return Py_BuildValue("(OI)", list.get(), out);
}

constexpr const char* REPR_NAMES[] = {"table_type", "size", "channels", "target_mode"};
constexpr Params REPR_PARAMS = noted({"color3dlut_repr", REPR_NAMES, 4});

PyObject* repr(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[4] = {};
  if (!match_args(args, kwargs, REPR_PARAMS, a)) return nullptr;
  std::string type;
  pf::LutSize size{};
  std::uint32_t channels = 0;
  std::string target;
  if (!image_io::arg_str(a[0], REPR_PARAMS, "table_type", &type) ||
      !arg_size3(a[1], REPR_PARAMS, "size", &size) ||
      !arg_u32(a[2], REPR_PARAMS, "channels", &channels) ||
      (a[3] != Py_None && !image_io::arg_str(a[3], REPR_PARAMS, "target_mode", &target)))
    return nullptr;
  // Gives, for example, "<Color3DLUT from list size=17x17x17 channels=3 target_mode=RGB>"; when
  // target_mode is None that last part is left out.
  std::string text = common::format("<Color3DLUT from {} size={}x{}x{} channels={}", type, size[0],
                                    size[1], size[2], channels);
  if (a[3] != Py_None) text += " target_mode=" + target;
  text += ">";
  return to_str(text);
}

}  // namespace

// The Python names are spelled out here, so the C++ functions can be renamed freely without
// changing what callers see.
PyMethodDef COLOR3DLUT_CHECK_SIZE_DEF = {
    "color3dlut_check_size", cfunc<check_size>(), METH_VARARGS | METH_KEYWORDS,
    "color3dlut_check_size(size)\n--\n\nValidate and normalize 3D LUT size. Accepts int (converted "
    "to 3-tuple)\nor sequence of 3 ints. Each dimension must be in [2, 65]."};
PyMethodDef COLOR3DLUT_NEW_DEF = {
    "color3dlut_new", cfunc<table_new>(), METH_VARARGS | METH_KEYWORDS,
    "color3dlut_new(table_obj, size, channels=3, copy_table=True)\n--\n\nValidate and flatten a 3D "
    "LUT table from Python object.\nHandles flat list of floats and list of tuples.\nAlways "
    "returns a flat list of float64 values of validated length."};
PyMethodDef COLOR3DLUT_GENERATE_DEF = {
    "color3dlut_generate", cfunc<generate>(), METH_VARARGS | METH_KEYWORDS,
    "color3dlut_generate(size, channels, callback)\n--\n\nGenerate a 3D LUT table by calling a "
    "Python callback for each position.\nThe callback receives (r, g, b) normalized to [0, 1] and "
    "returns a tuple\nof `channels` floats."};
PyMethodDef COLOR3DLUT_TRANSFORM_DEF = {
    "color3dlut_transform", cfunc<transform>(), METH_VARARGS | METH_KEYWORDS,
    "color3dlut_transform(table, size, channels_in, channels_out, with_normals, callback)\n--\n\n"
    "Transform a 3D LUT table by calling a Python callback for each entry.\nIf `with_normals` is "
    "true, the callback receives (r_norm, g_norm, b_norm, *values).\nOtherwise, receives "
    "(*values).\nThe callback returns a tuple of `channels_out` floats."};
PyMethodDef COLOR3DLUT_REPR_DEF = {"color3dlut_repr", cfunc<repr>(), METH_VARARGS | METH_KEYWORDS,
                                   "color3dlut_repr(table_type, size, channels, target_mode)\n--\n\n"};

}  // namespace quarne_py
