// The channel-operation module functions: each records one operation on a
// copy of its first image and returns it; no pixel is computed here.
#include <array>
#include <memory>
#include <optional>

#include "quarne/ops/chops.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/function_args.h"
#include "quarne_py/image_object.h"
#include "quarne_py/pixel_values.h"

namespace quarne_py {

namespace {

using quarne::Image;
using quarne::PipelineOp;
using quarne::Result;
using quarne::SharedImage;
namespace op = quarne::op;
namespace chops = quarne::ops::chops;

// Parses Python arguments into images and numbers and appends a pipeline operation that will use
// them later. Two-image functions go through scaled or plain into record_two, which validates the
// pair and may drop the interpreter lock; one-image functions go through record_one, which works
// under a shared hold on the Python object. Macros generate the two-image functions together with
// their parameter tables, and the entries at the end publish them all. Argument parsing always
// comes first, with the lock held.
enum class Check { Binary, Logical };
// Whether the interpreter lock is released around the check and the recording
// even when no mode has to be computed.
enum class Gil { Held, Released };

// Checks the operands, then appends the operation to image1 with a shared
// copy of image2. A mode that needs pixels is never waited for with the lock
// held.
template <class MakeOp>
PyObject* record_two(Image image1, Image image2, Check check, Gil gil, MakeOp&& make_op) {
  // Touches no Python object, because it may run without the interpreter lock. It moves image2
  // away, so it can run only once.
  auto run = [&]() -> Result<Image> {
    auto ok = check == Check::Binary ? chops::validate_binary_operands(image1, image2)
                                     : chops::validate_logical_operands(image1, image2);
    // Validation comes before the move below, since it still reads image2.
    if (!ok) return quarne::fail(std::move(ok.error()));
    // The operation shares ownership of image2, so the second image lives as long as any pipeline
    // that refers to it.
    return image1.push_op(make_op(std::make_shared<const Image>(std::move(image2))));
  };
  // Gil::Held is only a preference: if either image may have to compute pixels, the lock is
  // released all the same, so other Python threads are not blocked meanwhile.
  const bool release =
      gil == Gil::Released || may_compute_pixels(image1) || may_compute_pixels(image2);
  // without_gil has returned by the time image_result runs, so the Python result or exception is
  // made with the lock held again.
  return image_result(release ? without_gil(run) : run());
}

constexpr std::array<const char*, 2> TWO_NAMES = {"image1", "image2"};
// All four are required: the parameter tables below pass the full length of the list as the
// required count.
constexpr std::array<const char*, 4> SCALED_NAMES = {"image1", "image2", "scale", "offset"};

// Body of the functions that take a scale and an offset; Op is built as {scale, offset, image2}.
template <class Op>
PyObject* scaled(const Params& p, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  std::optional<Image> image1, image2;
  double scale = 0, offset = 0;
  // The order decides which error is reported. Both images are type-checked first, then the
  // numbers are converted, and only then are the images taken, so a wrong image2 is reported
  // before a bad scale.
  if (!match_args(args, kwargs, p, a) || !arg_image_object(a[0], p, "image1") ||
      !arg_image_object(a[1], p, "image2") || !arg_double(a[2], p, "scale", &scale) ||
      !chops_offset_from_python(a[3], &offset) || !arg_image(a[0], p, "image1", &image1) ||
      !arg_image(a[1], p, "image2", &image2)) {
    return nullptr;
  }
  return record_two(std::move(*image1), std::move(*image2), Check::Binary, Gil::Released,
                    [&](SharedImage s) -> PipelineOp { return Op{scale, offset, std::move(s)}; });
}

// Body of the functions that take two images and nothing else. The check and the lock policy are
// template arguments, so each operation fixes them at compile time.
template <class Op, Check C, Gil G>
PyObject* plain(const Params& p, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::optional<Image> image1, image2;
  // With no numbers to convert in between, no separate type check is needed before the images are
  // taken.
  if (!match_args(args, kwargs, p, a) || !arg_image(a[0], p, "image1", &image1) ||
      !arg_image(a[1], p, "image2", &image2)) {
    return nullptr;
  }
  return record_two(std::move(*image1), std::move(*image2), C, G,
                    [](SharedImage s) -> PipelineOp { return Op{std::move(s)}; });
}

// Appends `op` to a copy of the image argument, under a shared hold.
PyObject* record_one(PyObject* image, PipelineOp op) {
  // The caller must already have checked the type with arg_image_object, as this conversion has no
  // failure path.
  PyImage* o = as_image(image);
  // The hold lasts until return, so it covers both the reading of o->image and the wrapping of the
  // result.
  SharedHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  return wrap_image(o->image.push_op(std::move(op)));
}

// Makes a parameter table and the function that uses it. `call` names a function template
// instance; one with commas between its template arguments must come in parentheses, or the
// preprocessor would split it into several macro arguments.
#define QUARNE_CHOPS_FN(fname, names, call)                               \
  constexpr Params fname##_PARAMS = noted({#fname, names, int(names.size())}); \
  PyObject* fname(PyObject*, PyObject* args, PyObject* kwargs) {        \
    return call(fname##_PARAMS, args, kwargs);                           \
  }

QUARNE_CHOPS_FN(chops_add, SCALED_NAMES, scaled<op::Add>)
QUARNE_CHOPS_FN(chops_subtract, SCALED_NAMES, scaled<op::Subtract>)
#define QUARNE_CHOPS_PLAIN(fname, Op, C, G) \
  QUARNE_CHOPS_FN(fname, TWO_NAMES, (plain<op::Op, Check::C, Gil::G>))
QUARNE_CHOPS_PLAIN(chops_multiply, Multiply, Binary, Released)
QUARNE_CHOPS_PLAIN(chops_screen, Screen, Binary, Released)
QUARNE_CHOPS_PLAIN(chops_darker, Darker, Binary, Released)
QUARNE_CHOPS_PLAIN(chops_lighter, Lighter, Binary, Released)
QUARNE_CHOPS_PLAIN(chops_difference, Difference, Binary, Released)
QUARNE_CHOPS_PLAIN(chops_overlay, Overlay, Binary, Held)
QUARNE_CHOPS_PLAIN(chops_hard_light, HardLight, Binary, Held)
QUARNE_CHOPS_PLAIN(chops_soft_light, SoftLight, Binary, Held)
QUARNE_CHOPS_PLAIN(chops_add_modulo, AddModulo, Binary, Held)
QUARNE_CHOPS_PLAIN(chops_subtract_modulo, SubtractModulo, Binary, Held)
QUARNE_CHOPS_PLAIN(chops_logical_and, LogicalAnd, Logical, Held)
QUARNE_CHOPS_PLAIN(chops_logical_or, LogicalOr, Logical, Held)
QUARNE_CHOPS_PLAIN(chops_logical_xor, LogicalXor, Logical, Held)
#undef QUARNE_CHOPS_PLAIN
#undef QUARNE_CHOPS_FN

constexpr std::array<const char*, 1> IMAGE_NAMES = {"image"};
constexpr Params DUPLICATE_PARAMS = noted({"chops_duplicate", IMAGE_NAMES, 1});
constexpr Params INVERT_PARAMS = noted({"chops_invert", IMAGE_NAMES, 1});

PyObject* chops_duplicate(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, DUPLICATE_PARAMS, a) ||
      !arg_image_object(a[0], DUPLICATE_PARAMS, "image")) {
    return nullptr;
  }
  // No mode check is made here: the operation is recorded whatever the image holds.
  return record_one(a[0], op::Duplicate{});
}

PyObject* chops_invert(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, INVERT_PARAMS, a) ||
      !arg_image_object(a[0], INVERT_PARAMS, "image")) {
    return nullptr;
  }
  return record_one(a[0], op::InvertChops{});
}

constexpr std::array<const char*, 2> CONSTANT_NAMES = {"image", "value"};
constexpr Params CONSTANT_PARAMS = noted({"chops_constant", CONSTANT_NAMES, 2});

PyObject* chops_constant(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::uint8_t value = 0;
  // The value must fit an unsigned byte, so 0 to 255 is the accepted range.
  if (!match_args(args, kwargs, CONSTANT_PARAMS, a) ||
      !arg_image_object(a[0], CONSTANT_PARAMS, "image") ||
      !arg_u8(a[1], CONSTANT_PARAMS, "value", &value)) {
    return nullptr;
  }
  return record_one(a[0], op::Constant{value});
}

constexpr std::array<const char*, 3> OFFSET_NAMES = {"image", "xoffset", "yoffset"};
constexpr Params OFFSET_PARAMS = noted({"chops_offset", OFFSET_NAMES, 3});

PyObject* chops_offset(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  std::int32_t x = 0;
  if (!match_args(args, kwargs, OFFSET_PARAMS, a) ||
      !arg_image_object(a[0], OFFSET_PARAMS, "image") ||
      !arg_i32(a[1], OFFSET_PARAMS, "xoffset", &x)) {
    return nullptr;
  }
  // A yoffset of None repeats xoffset: (image, 10, None) records Offset{10, 10}, while (image, 10,
  // 0) records Offset{10, 0}. The argument itself is still required, so callers pass None
  // explicitly.
  std::int32_t y = x;
  if (a[2] != Py_None && !arg_i32(a[2], OFFSET_PARAMS, "yoffset", &y)) return nullptr;
  return record_one(a[0], op::Offset{x, y});
}

}  // namespace

// Joins the name, the signature and the "--" marker into one docstring, for example
// "chops_invert(image)\n--\n\n". CPython reads that form as the function's text signature, so
// `sig` must keep its parentheses and match the parameter names.
#define QUARNE_CHOPS_DEF(DEF, fname, sig) QUARNE_KW_FUNCTION(DEF, fname, #fname sig "\n--\n\n")
#define QUARNE_CHOPS_TWO(DEF, fname) QUARNE_CHOPS_DEF(DEF, fname, "(image1, image2)")

// The definitions stand outside the unnamed namespace because they need external linkage to match
// their extern declarations.
QUARNE_CHOPS_DEF(CHOPS_ADD_DEF, chops_add, "(image1, image2, scale, offset)");
QUARNE_CHOPS_DEF(CHOPS_SUBTRACT_DEF, chops_subtract, "(image1, image2, scale, offset)");
QUARNE_CHOPS_TWO(CHOPS_MULTIPLY_DEF, chops_multiply);
QUARNE_CHOPS_TWO(CHOPS_SCREEN_DEF, chops_screen);
QUARNE_CHOPS_TWO(CHOPS_DARKER_DEF, chops_darker);
QUARNE_CHOPS_TWO(CHOPS_LIGHTER_DEF, chops_lighter);
QUARNE_CHOPS_TWO(CHOPS_DIFFERENCE_DEF, chops_difference);
QUARNE_CHOPS_TWO(CHOPS_OVERLAY_DEF, chops_overlay);
QUARNE_CHOPS_TWO(CHOPS_HARD_LIGHT_DEF, chops_hard_light);
QUARNE_CHOPS_TWO(CHOPS_SOFT_LIGHT_DEF, chops_soft_light);
QUARNE_CHOPS_TWO(CHOPS_ADD_MODULO_DEF, chops_add_modulo);
QUARNE_CHOPS_TWO(CHOPS_SUBTRACT_MODULO_DEF, chops_subtract_modulo);
QUARNE_CHOPS_TWO(CHOPS_LOGICAL_AND_DEF, chops_logical_and);
QUARNE_CHOPS_TWO(CHOPS_LOGICAL_OR_DEF, chops_logical_or);
QUARNE_CHOPS_TWO(CHOPS_LOGICAL_XOR_DEF, chops_logical_xor);
QUARNE_CHOPS_DEF(CHOPS_DUPLICATE_DEF, chops_duplicate, "(image)");
QUARNE_CHOPS_DEF(CHOPS_INVERT_DEF, chops_invert, "(image)");
QUARNE_CHOPS_DEF(CHOPS_CONSTANT_DEF, chops_constant, "(image, value)");
QUARNE_CHOPS_DEF(CHOPS_OFFSET_DEF, chops_offset, "(image, xoffset, yoffset)");
#undef QUARNE_CHOPS_TWO
#undef QUARNE_CHOPS_DEF

}  // namespace quarne_py
