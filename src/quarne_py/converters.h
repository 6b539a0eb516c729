// Argument converters shared by the bindings. A converter does not judge a
// value: it sorts the Python object into a few tagged cases and the core
// words every error. Each returns false only with a Python error set. All run
// with the interpreter lock held. `obj` is nullptr when the argument was not
// passed; None counts the same.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarne/ops/transpose.h"
#include "quarne_py/py.h"

namespace quarne_py {

struct Absent {};
struct TypeName {
  std::string name;
};

// 1: an int (or subclass, or object with __index__) that fits 64 bits; 0: not
// one (no error set); -1: error (set, or taken aside by drop_ordinary_error).
int integer_from_python(PyObject* obj, std::int64_t* out);

// 1: a sequence other than str whose items all convert as above; 0: not one
// (no error set); -1: error.
int int64_sequence_from_python(PyObject* obj, std::vector<std::int64_t>* out);

// 1: a sequence other than str whose items all convert to floats; 0: not
// one (no error set); -1: error.
int double_sequence_from_python(PyObject* obj, std::vector<double>* out);

// Sets the TypeError for argument `name` of p's function that is not `what`
// ("must be <what>, not <type>"); always false, for `return arg_type_error(...)`.
bool arg_type_error(const Params& p, const char* name, const char* what, PyObject* o);

// arg_type_error for an argument that must be an int.
bool int_type_error(const Params& p, const char* name, PyObject* o);

// A signed 32-bit integer argument of p's function: TypeError for a non-int,
// OverflowError outside the 32-bit range, both naming the argument.
bool arg_i32(PyObject* o, const Params& p, const char* name, std::int32_t* out);

// The file-system path a file argument names as bytes, or nullopt when it
// names none (a file object).
bool host_path_from_python(PyObject* obj, std::optional<std::string>* out);

using ResampleInput = std::variant<Absent, std::int64_t, std::string>;
bool resample_input_from_python(PyObject* obj, ResampleInput* out);

struct ModeText {
  std::string text;  // the argument was a str
};
struct OtherText {
  std::string text;  // str() of a non-string argument
};
using OpenModeInput = std::variant<Absent, ModeText, OtherText>;
bool open_mode_input_from_python(PyObject* obj, OpenModeInput* out);

using TransposeInput = std::variant<std::int64_t, std::string, TypeName>;
bool transpose_input_from_python(PyObject* obj, TransposeInput* out);
// The same classification as the transpose front takes it.
quarne::ops::TransposeInput core_transpose_input(const TransposeInput& input);

// (x radius, y radius).
bool blur_radius_pair_from_python(PyObject* obj, std::pair<double, double>* out);

using OpenFormatsInput = std::variant<Absent, std::vector<std::string>, TypeName>;
bool open_formats_input_from_python(PyObject* obj, OpenFormatsInput* out);

struct OtherPoint {
  std::string type_name;
  bool truthy;
};
using RotatePointInput = std::variant<Absent, std::vector<double>, OtherPoint>;
bool rotate_point_input_from_python(PyObject* obj, RotatePointInput* out);

// Helpers for the converters above and for bindings.
bool utf8_from_str(PyObject* str, std::string* out);
bool str_of(PyObject* obj, std::string* out);  // str(obj)

}  // namespace quarne_py
