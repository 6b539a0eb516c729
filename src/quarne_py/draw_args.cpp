/*
 * Sorts colour, point, box and width arguments into the input types of the drawing context. Points
 * and boxes share points_input, which tries a flat list of integers and a list of integer
 * sequences in an order set by the caller, then falls back to a kind that names the failure. The
 * readers below it answer 1, 0 or -1, and only 0 lets the next form be tried. The draw_arg
 * functions wrap the general argument readers and call arg_failed when one fails.
 */
#include "quarne_py/draw_args.h"

#include <limits>
#include <vector>

#include "common/alloc.h"
#include "quarne_py/converters.h"
#include "quarne_py/image_io_args.h"

namespace quarne_py {

namespace {

using quarne::draw::DrawColorInput;
using quarne::draw::DrawPointsInput;

// A non-str sequence as a fast sequence, or an empty reference (no error).
Ref fast_sequence(PyObject* obj) {
  // A str is a sequence of one-character strings, so it has to be ruled out by hand.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return {};
  Ref fast = Ref::steal(PySequence_Fast(obj, ""));
  if (!fast) drop_ordinary_error();
  return fast;
}

// 1: a 32-bit integer; 0: not one (no error set); -1: error.
int i32_of(PyObject* item, std::int32_t* out) {
  std::int64_t v = 0;
  const int r = integer_from_python(item, &v);
  if (r <= 0) return r;
  // An integer such as 2147483648 counts as "not one" rather than as an overflow, so the caller
  // moves on to its next reading.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return 0;
  *out = static_cast<std::int32_t>(v);
  return 1;
}

// Returns the error answer of the readers below, so that they can set the error and leave in one
// statement.
int no_memory() {
  PyErr_NoMemory();
  return -1;
}

// Every item a 32-bit integer.
// An item's __index__ may change a list under us: the size is read again at
// every step and the item is held while it converts.
int flat_of(PyObject* seq, std::vector<std::int32_t>* out) {
  // The reservation covers the size at this moment. If the list grows during the loop, push_back
  // takes more room.
  if (!common::try_reserve(*out, static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq))))
    return no_memory();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    std::int32_t v = 0;
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
    const int r = i32_of(item.get(), &v);
    if (r <= 0) return r;
    out->push_back(v);
  }
  return 1;
}

// Every item a sequence of 32-bit integers (of any length).
int pairs_of(PyObject* seq, std::vector<std::vector<std::int32_t>>* out) {
  if (!common::try_reserve(*out, static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq))))
    return no_memory();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq, i));
    Ref inner = fast_sequence(item.get());
    // A flat list such as [1, 2, 3, 4] leaves here at its first item, because 1 is no sequence.
    if (!inner) return 0;
    std::vector<std::int32_t> values;
    const int r = flat_of(inner.get(), &values);
    if (r <= 0) return r;
    out->push_back(std::move(values));
  }
  return 1;
}

// obj must not be nullptr. An empty sequence fits whichever form is tried first, so it becomes
// empty flat points for the point form and empty pairs for the box form.
bool points_input(PyObject* obj, bool pairs_first, DrawPointsInput* out) {
  Ref seq = fast_sequence(obj);
  if (seq) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // True for pairs on the first pass if pairs_first is set, and on the second pass if it is
      // not, so both forms are tried once. Each pass fills a fresh vector, which discards whatever
      // a failed pass had read.
      if ((attempt == 0) == pairs_first) {
        std::vector<std::vector<std::int32_t>> pairs;
        const int r = pairs_of(seq.get(), &pairs);
        if (r < 0) return false;
        if (r > 0) {
          *out = DrawPointsInput::of_pairs(std::move(pairs));
          return true;
        }
      } else {
        std::vector<std::int32_t> flat;
        const int r = flat_of(seq.get(), &flat);
        if (r < 0) return false;
        if (r > 0) {
          *out = DrawPointsInput::of_flat(std::move(flat));
          return true;
        }
      }
    }
  }
  // The choice tests listish or pairs_first together. For points, ["a"] gives BadItems and 5 gives
  // NotSequence; for a box both give BadItems.
  const bool listish = PyList_Check(obj) || PyTuple_Check(obj);
  *out = DrawPointsInput::of_kind(listish || pairs_first ? DrawPointsInput::Kind::BadItems
                                                         : DrawPointsInput::Kind::NotSequence);
  return true;
}

}  // namespace

bool draw_color_input_from_python(PyObject* obj, DrawColorInput* out) {
  if (absent(obj)) {
    *out = DrawColorInput::none();
    return true;
  }
  if (PyUnicode_Check(obj)) {
    std::string text;
    if (!utf8_from_str(obj, &text)) return false;
    *out = DrawColorInput::of_text(std::move(text));
    return true;
  }
  // Integers are tried before floats so that 5 stays an int. One too large for 64 bits goes on to
  // the float reading.
  std::int64_t v = 0;
  const int r = integer_from_python(obj, &v);
  if (r < 0) return false;
  if (r > 0) {
    *out = DrawColorInput::of_int(v);
    return true;
  }
  const double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred())) {
    *out = DrawColorInput::of_float(d);
    return true;
  }
  // The failed float reading left an exception set, which must be gone before the sequence is
  // tried. Then (255, 0, 0) becomes a sequence, and (1.5, 2) is invalid because each item must be
  // an integer.
  if (!drop_ordinary_error()) return false;
  std::vector<std::int64_t> items;
  const int s = int64_sequence_from_python(obj, &items);
  if (s < 0) return false;
  *out = s > 0 ? DrawColorInput::of_sequence(std::move(items)) : DrawColorInput::invalid();
  return true;
}

bool draw_points_input_from_python(PyObject* obj, DrawPointsInput* out) {
  return points_input(obj, false, out);
}

bool draw_box_input_from_python(PyObject* obj, DrawPointsInput* out) {
  return points_input(obj, true, out);
}

bool draw_arg_double(PyObject* o, const Params& p, const char* name, double* out) {
  // arg_failed runs only when the reader has returned false, and its answer becomes the result.
  return arg_double(o, p, name, out) || arg_failed(name);
}

bool draw_arg_i32(PyObject* o, const Params& p, const char* name, std::int32_t* out) {
  return arg_i32(o, p, name, out) || arg_failed(name);
}

bool draw_arg_width(PyObject* o, const Params& p, std::uint32_t none, std::uint32_t* out) {
  // The caller chooses the value that stands for no width, and it is stored without any range
  // check.
  if (absent(o)) {
    *out = none;
    return true;
  }
  return image_io::arg_u32(o, p, "width", out) || arg_failed("width");
}

}  // namespace quarne_py
