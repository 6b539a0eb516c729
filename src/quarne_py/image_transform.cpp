// rotate and transform: the arguments are sorted here with the interpreter
// lock held; validation and recording run in the core with it released.
#include "quarne_py/image_transform.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/ops/rotate.h"
#include "quarne/ops/transform.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_transform {

using quarne::Image;
namespace tf = quarne::transform;
namespace rt = quarne::rotate;

namespace {

// The order fixes the slots: match_args fills a[0] to a[5] in rotate, so a new name must move the
// indexes read there too. The trailing 1 agrees with the signature text, where angle alone has no
// default; transform has 2, for size and method.
constexpr const char* ROTATE_NAMES[] = {"angle", "resample", "expand", "center", "translate", "fillcolor"};
constexpr Params ROTATE_PARAMS = {"rotate", ROTATE_NAMES, 1};
constexpr const char* TRANSFORM_NAMES[] = {"size", "method", "data", "resample", "fill", "fillcolor"};
constexpr Params TRANSFORM_PARAMS = {"transform", TRANSFORM_NAMES, 2};

// items(o) as owned references of a non-str sequence; false (no error) otherwise.
bool sequence_items(PyObject* o, std::vector<Ref>* out) {
  // Text and byte strings pass PySequence_Check as well, so without these tests b"ab" would be
  // read as the numbers 97 and 98. Returning false here leaves no exception, which lets a caller
  // try its next reading.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyDict_Check(o) ||
      !PySequence_Check(o))
    return false;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    drop_ordinary_error();
    return false;
  }
  out->clear();
  // The length is read once. A sequence that shrinks meanwhile makes PySequence_GetItem fail and
  // ends as false, with out partly filled, so callers may use out only after true.
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem gives a new reference. Holding it keeps the item alive even if a later
    // conversion runs Python code that changes the sequence.
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) {
      drop_ordinary_error();
      return false;
    }
    out->push_back(std::move(item));
  }
  return true;
}

// A non-str sequence of numbers.
bool numbers_of(PyObject* o, std::vector<double>* out) {
  std::vector<Ref> items;
  if (!sequence_items(o, &items)) return false;
  out->clear();
  for (const Ref& it : items) {
    // A result of -1.0 is both a valid number and the failure mark, so PyErr_Occurred has to
    // decide: [-1.0] is accepted, while ["x"] gives false with its error dropped.
    const double v = PyFloat_AsDouble(it.get());
    if (v == -1.0 && PyErr_Occurred()) {
      drop_ordinary_error();
      return false;
    }
    out->push_back(v);
  }
  return true;
}

// 1: sorted; 0: not of this kind; -1: error set.
int integers_of(PyObject* o, std::vector<std::int64_t>* out) {
  std::vector<Ref> items;
  if (!sequence_items(o, &items)) return 0;
  out->clear();
  for (const Ref& it : items) {
    std::int64_t v = 0;
    // A 0 or -1 is handed up as it is, so one unsuitable item rejects the whole sequence and a set
    // exception stays set. An empty sequence returns 1 with an empty list.
    const int r = integer_from_python(it.get(), &v);
    if (r <= 0) return r;
    out->push_back(v);
  }
  return 1;
}

// The fill colour: integer, float (transform only), text, sequence of
// integers, sequence of floats (transform only), else unsupported.
bool fill_input(PyObject* o, bool with_floats, tf::TransformFillInput* out) {
  if (absent(o)) {
    *out = tf::FillAbsent{};
    return true;
  }
  std::int64_t v = 0;
  int r = integer_from_python(o, &v);
  if (r < 0) return false;
  if (r > 0) {
    *out = v;
    return true;
  }
  // A float reaches this test only if the integer reader turned it down. In rotate with_floats is
  // false, so a plain float then drops through to FillUnsupported.
  if (with_floats && PyFloat_Check(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyUnicode_Check(o)) {
    std::string s;
    if (!utf8_from_str(o, &s)) return false;
    *out = std::move(s);
    return true;
  }
  std::vector<std::int64_t> ints;
  // Integers are tried before floats, so (1, 2, 3) arrives as integers even in transform. If the
  // integer reader returns 0 for one item, the whole sequence is read again as floats. An empty
  // sequence already counts as integers.
  r = integers_of(o, &ints);
  if (r < 0) return false;
  if (r > 0) {
    *out = std::move(ints);
    return true;
  }
  std::vector<double> floats;
  if (with_floats && numbers_of(o, &floats)) {
    *out = std::move(floats);
    return true;
  }
  *out = tf::FillUnsupported{};
  // An unsupported kind counts as success here: no exception is set, and the tag goes to the core
  // along with the other converted arguments.
  return true;
}

bool expand_input(PyObject* o, rt::ExpandInput* out) {
  if (absent(o)) {
    *out = false;
    return true;
  }
  // Bools go first because bool is a subclass of int: True would pass PyLong_Check below and
  // arrive as an integer instead of a bool.
  if (PyBool_Check(o)) {
    *out = o == Py_True;
    return true;
  }
  std::int64_t v = 0;
  if (PyLong_Check(o)) {
    const int r = integer_from_python(o, &v);
    if (r < 0) return false;
    if (r > 0) {
      *out = v;
      return true;
    }
  }
  // Everything else is judged by Python truth, including an int for which the reader returned 0.
  // So "" gives false and [0] gives true; -1 means that the object's own truth test raised.
  const int t = PyObject_IsTrue(o);
  if (t < 0) return false;
  *out = t == 1;
  return true;
}

bool point_input(PyObject* o, rt::RotatePointInput* out) {
  // The unqualified name is the binding's variant, a different type from the rt:: struct that is
  // filled below. If it holds neither alternative, out is left untouched, so callers pass a
  // default-constructed one.
  RotatePointInput in;
  if (!rotate_point_input_from_python(o, &in)) return false;
  if (auto* values = std::get_if<std::vector<double>>(&in)) {
    out->kind = rt::RotatePointInput::Kind::Sequence;
    out->values = std::move(*values);
  } else if (auto* other = std::get_if<OtherPoint>(&in)) {
    out->kind = rt::RotatePointInput::Kind::Other;
    out->type_name = other->type_name;
    out->truthy = other->truthy;
  }
  return true;
}

bool arg_i32(PyObject* o, const char* name, std::int32_t* out) {
  std::int64_t v = 0;
  const int r = integer_from_python(o, &v);
  if (r < 0) return false;
  // A 0 from the reader has two meanings here. A non-int gets the TypeError, while an int falls
  // through to the range test, where r == 0 alone raises OverflowError, since v is still 0 and
  // would look valid.
  if (r == 0 && !PyLong_Check(o)) {
    PyErr_SetString(PyExc_TypeError, common::format("transform() argument '{}' must be int, not {}",
                                                    name, type_name(o))
                                         .c_str());
    return false;
  }
  // Both ends are allowed: 2147483647 passes and 2147483648 raises. Testing in 64 bits before the
  // cast below keeps a large value from being cut down to a different one.
  if (r == 0 || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError,
                    common::format("transform() argument '{}': signed integer is out of range",
                                   name)
                        .c_str());
    return false;
  }
  *out = static_cast<std::int32_t>(v);
  return true;
}

// (box, quad) pairs: each item a 2-tuple of number sequences.
bool mesh_pairs(PyObject* o, tf::MeshPairs* out) {
  std::vector<Ref> items;
  if (!sequence_items(o, &items)) return false;
  out->clear();
  for (const Ref& it : items) {
    // Only real tuples of two count. [((0, 0, 8, 8), (0, 0, 0, 8, 8, 8, 8, 0))] gives one pair
    // with 4 and 8 numbers, but with a list as the item it fails here and raw_mesh gets its turn.
    // The lengths of box and quad are not checked.
    if (!PyTuple_Check(it.get()) || PyTuple_GET_SIZE(it.get()) != 2) return false;
    std::vector<double> box, quad;
    if (!numbers_of(PyTuple_GET_ITEM(it.get(), 0), &box) ||
        !numbers_of(PyTuple_GET_ITEM(it.get(), 1), &quad))
      return false;
    out->emplace_back(std::move(box), std::move(quad));
  }
  return true;
}

// Items of parts of numbers, any sequence kinds.
bool raw_mesh(PyObject* o, tf::RawMesh* out) {
  std::vector<Ref> items;
  if (!sequence_items(o, &items)) return false;
  out->clear();
  for (const Ref& it : items) {
    std::vector<Ref> parts;
    // A single part that is not a number sequence rejects the whole mesh, but neither the number
    // of parts nor their lengths matter, so uneven items pass through as they are.
    if (!sequence_items(it.get(), &parts)) return false;
    std::vector<std::vector<double>> item;
    for (const Ref& p : parts) {
      std::vector<double> numbers;
      if (!numbers_of(p.get(), &numbers)) return false;
      item.push_back(std::move(numbers));
    }
    out->push_back(std::move(item));
  }
  return true;
}

tf::TransformData transform_data(PyObject* o) {
  if (absent(o)) return std::monostate{};
  // The readings run from strict to loose, and the first that fits wins. An empty sequence
  // therefore becomes an empty flat list and never a mesh. Trying raw_mesh before mesh_pairs would
  // take every mesh of pairs away from it.
  if (std::vector<double> flat; numbers_of(o, &flat)) return flat;
  if (tf::MeshPairs pairs; mesh_pairs(o, &pairs)) return pairs;
  if (tf::RawMesh raw; raw_mesh(o, &raw)) return raw;
  // Dicts and strs come this far because sequence_items refuses them in each reading above. Bytes
  // do too, and end as DataOther with their type name.
  if (PyDict_Check(o)) return tf::DataDict{};
  if (PyUnicode_Check(o)) return tf::DataStr{};
  return tf::DataOther{type_name(o)};
}

}  // namespace

PyObject* rotate(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[6] = {};
  if (!match_args(args, kwargs, ROTATE_PARAMS, a)) return nullptr;
  const double angle = PyFloat_AsDouble(a[0]);
  // Arguments are converted in slot order and each failure returns at once, so with several bad
  // arguments the exception belongs to the first.
  if (angle == -1.0 && PyErr_Occurred()) return nullptr;
  ResampleInput resample_in;
  if (!resample_input_from_python(a[1], &resample_in)) return nullptr;
  rt::RotateResampleInput resample = rt::ResampleAbsent{};
  if (const auto* v = std::get_if<std::int64_t>(&resample_in)) resample = *v;
  if (const auto* s = std::get_if<std::string>(&resample_in)) resample = *s;
  rt::ExpandInput expand;
  if (!expand_input(a[2], &expand)) return nullptr;
  rt::RotatePointInput center, translate;
  if (!point_input(a[3], &center) || !point_input(a[4], &translate)) return nullptr;
  tf::TransformFillInput fill;
  if (!fill_input(a[5], false, &fill)) return nullptr;
  // The lambda runs without the interpreter lock, so it may use only the converted values and
  // never the objects in a. The shared hold covers the receiver while im is read.
  auto r = with_receiver<Hold::Shared, Lock::Released>(self, [&](const Image& im) {
    return rt::rotate_request(im, angle, resample, expand, center, translate, fill);
  });
  if (!r) return nullptr;
  PyObject* out = image_result(std::move(*r));
  // The note needs the exception that image_result has just left, so it is added only on failure,
  // and only when this expand and angle call for it.
  if (out == nullptr && rt::expand_needs_finite_angle(expand, angle))
    add_error_note("angle must be finite to compute the expanded size");
  return out;
}

PyObject* transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[6] = {};
  if (!match_args(args, kwargs, TRANSFORM_PARAMS, a)) return nullptr;
  std::uint32_t w = 0, h = 0;
  if (!image_io::arg_size(a[0], TRANSFORM_PARAMS, &w, &h)) return nullptr;
  std::int32_t method = 0, resample = 0, fill_flag = 0;
  if (!arg_i32(a[1], "method", &method)) return nullptr;
  // This reader cannot report failure: data of a wrong kind becomes a tag for the core, so there
  // is nothing to test before going on.
  const tf::TransformData data = transform_data(a[2]);
  // An omitted or None resample keeps the 0 set above, while any other value must pass arg_i32.
  if (!absent(a[3]) && !arg_i32(a[3], "resample", &resample)) return nullptr;
  if (!absent(a[4]) && !arg_i32(a[4], "fill", &fill_flag)) return nullptr;
  tf::TransformFillInput fill;
  if (!fill_input(a[5], true, &fill)) return nullptr;
  // As in rotate, the conversions are finished before the lock is released, and the lambda
  // captures no Python object.
  auto r = with_receiver<Hold::Shared, Lock::Released>(self, [&](const Image& im) {
    return tf::transform_request(im, w, h, method, data, resample, fill);
  });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

}  // namespace quarne_py::image_transform
