// ImageDraw: a drawing context over a private copy of an image. Shape
// methods convert their arguments and let the context record Draw
// operations; bitmap and text compose at once; the text measures read only
// the drawing mode; `image` hands back the drawing.
#include <array>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/checked.h"
#include "common/format.h"
#include "quarne/draw/context.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/draw_args.h"
#include "quarne_py/errors.h"
#include "quarne_py/function_args.h"
#include "quarne_py/image_font.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"
#include "quarne_py/outline.h"

namespace quarne_py {

namespace {

using quarne::draw::Draw;
using quarne::draw::DrawColorInput;
using quarne::draw::DrawPointsInput;

// Instance layout. The C++ members sit in memory from tp_alloc, so tp_new constructs them in place
// and tp_dealloc destroys the drawing by hand.
struct PyDraw {
  PyObject_HEAD
  std::optional<Draw> draw;  // always set once made
  // Drawing methods take this exclusively and the image getter takes it shared, so the drawing is
  // not read while a method is changing it.
  Holds holds;
};

// Unchecked cast, for receivers of this type's own methods and slots, where the interpreter has
// already checked the type.
PyDraw* as_draw(PyObject* o) { return reinterpret_cast<PyDraw*>(o); }

// Ends the shape methods: a recorded operation gives None, a failed one becomes the Python
// exception for its error.
PyObject* none_or_error(const quarne::Result<void>& r) {
  if (!r) return raise_error(r.error());
  Py_RETURN_NONE;
}

// The frame of every drawing method: arguments matched, then the receiver
// held exclusively while `body` converts and records. `body` returns a new
// reference or nullptr with an error set.
template <std::size_t N, class Body>
PyObject* drawing(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p, Body&& body) {
  // Parameters that were not passed read as nullptr, which is distinct from Py_None; line and
  // rounded_rectangle rely on the difference.
  std::array<PyObject*, N> a{};
  if (!match_args(args, kwargs, p, a.data())) return nullptr;
  // Taken before the body runs, so it also spans argument conversion, which can run Python code,
  // and any stretch where the body releases the interpreter lock.
  ExclusiveHold hold(as_draw(self)->holds);
  if (!hold.ok()) return nullptr;
  try {
    // Allocation failure inside a conversion or the context leaves here as MemoryError instead of
    // unwinding further.
    return body(*as_draw(self)->draw, a);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

bool colour(PyObject* o, DrawColorInput* out) { return draw_color_input_from_python(o, out); }

// ---- object -----------------------------------------------------------------------

constexpr std::array<const char*, 2> NEW_NAMES = {"image", "mode"};
// The last number counts the leading parameters that must be given: image is required, mode is
// optional.
constexpr Params NEW_PARAMS = {"ImageDraw", NEW_NAMES, 1};

// Creates the Draw first and allocates the Python object last, so a failure on the way leaves no
// half-built instance for tp_dealloc to meet.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, NEW_PARAMS, a)) return nullptr;
  // arg_failed yields a bool, so the comma discards it and the function returns nullptr; the same
  // form recurs below.
  if (!arg_image_object(a[0], NEW_PARAMS, "image")) return arg_failed("image"), nullptr;
  std::optional<std::string> mode;
  // Omitted and None both leave mode empty; any other value has to convert to a string.
  if (!absent(a[1])) {
    std::string m;
    if (!image_io::arg_str(a[1], NEW_PARAMS, "mode", &m)) return arg_failed("mode"), nullptr;
    mode = std::move(m);
  }
  PyImage* im = as_image(a[0]);
  // Keeps the source image from being changed while the context is made from it; released when
  // this function returns.
  SharedHold hold(im->holds);
  if (!hold.ok()) return nullptr;
  auto made = query_image(im->image, [&](const quarne::Image& image) { return Draw::create(image, mode); });
  if (!made) return raise_error(std::move(made.error()));
  // Allocation goes through the requested type, not a fixed one, so that a Python subclass gets
  // room for its own fields.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // tp_alloc returns raw zeroed storage, not live C++ objects. Placement new starts their
  // lifetimes; plain assignment would act on an optional that was never constructed.
  new (&as_draw(self)->draw) std::optional<Draw>(std::move(*made));
  new (&as_draw(self)->holds) Holds();
  return self;
}

// The memory belongs to the interpreter, so no C++ destructor runs by itself. The drawing has to
// be destroyed before the storage holding it is freed.
void tp_dealloc(PyObject* self) {
  as_draw(self)->draw.~optional<Draw>();
  free_heap_object(self);
}

// Fails instead of reading when the shared hold cannot be had. The image is produced anew on each
// access, with the interpreter lock released for RGB targets.
PyObject* get_image(PyObject* self, void*) {
  SharedHold hold(as_draw(self)->holds);
  if (!hold.ok()) return nullptr;
  const Draw& d = *as_draw(self)->draw;
  // Only a target that was "RGB" may be materialised to come back as "RGB".
  if (d.image_mode() == quarne::Mode::RGB) return image_result(without_gil([&] { return d.image(); }));
  return image_result(d.image());
}

// ---- box shapes ---------------------------------------------------------------------

// xy, fill, outline, width, all required: rectangle and ellipse.
template <bool ELLIPSE>
PyObject* box_shape(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 4> names = {"xy", "fill", "outline", "width"};
  // The template flag selects both the name used in error messages and the context call at the
  // end; the argument handling is common.
  static constexpr Params p = {ELLIPSE ? "ellipse" : "rectangle", names, 4};
  return drawing<4>(self, args, kwargs, p, [&](Draw& d, auto& a) -> PyObject* {
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    DrawPointsInput xy;
    // The chain stops at the first failure, so its order decides which error is raised: colours,
    // then width, then xy, although xy is the first parameter. With both a bad fill and a bad xy,
    // the caller hears about fill.
    if (!colour(a[1], &fill) || !colour(a[2], &outline) || !draw_arg_width(a[3], p, 1, &width) ||
        !draw_box_input_from_python(a[0], &xy))
      return nullptr;
    return none_or_error(ELLIPSE ? d.ellipse_xy(xy, fill, outline, width)
                                 : d.rectangle(xy, fill, outline, width));
  });
}

constexpr std::array<const char*, 5> ROUNDED_NAMES = {"xy", "radius", "fill", "outline", "width"};
// Only xy is required; the other defaults come from the body.
constexpr Params ROUNDED = {"rounded_rectangle", ROUNDED_NAMES, 1};

PyObject* rounded_rectangle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<5>(self, args, kwargs, ROUNDED, [&](Draw& d, auto& a) -> PyObject* {
    double radius = 0.0;
    // An omitted radius keeps 0.0. An explicit None is not treated as omitted and goes to the
    // number conversion. This runs before the colours, so a bad radius is reported first.
    if (a[1] && !draw_arg_double(a[1], ROUNDED, "radius", &radius)) return nullptr;
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    DrawPointsInput xy;
    if (!colour(a[2], &fill) || !colour(a[3], &outline) ||
        !draw_arg_width(a[4], ROUNDED, 1, &width) || !draw_box_input_from_python(a[0], &xy))
      return nullptr;
    return none_or_error(d.rounded_rectangle(xy, radius, fill, outline, width));
  });
}

// The centre of circle, read as the host would index it; the error of a
// form that cannot be indexed is kept for after the colours.
bool circle_centre(PyObject* xy, quarne::Result<std::vector<double>>* out) {
  using quarne::ZudError;
  // In Python bool is a subclass of int, so True would pass PyLong_Check alone. With the second
  // test, 5 takes this branch while True goes on to the sequence conversion below.
  if (PyLong_Check(xy) && !PyBool_Check(xy)) {
    *out = quarne::fail(ZudError::type("'int' object is not subscriptable"));
  } else if (PyDict_Check(xy)) {
    *out = quarne::fail(ZudError::key_int(0));
  } else if (PyUnicode_Check(xy)) {
    *out = quarne::fail(ZudError::type("unsupported operand type(s) for -: 'str' and 'int'"));
  } else {
    std::vector<double> values;
    // Three outcomes: negative means a Python error is already set and the whole call fails,
    // positive means the values are usable, and zero stores an error in the result for the context
    // to receive. The number of values is not checked here.
    const int r = double_sequence_from_python(xy, &values);
    if (r < 0) return false;
    if (r > 0) *out = std::move(values);
    else *out = quarne::fail(ZudError::type("'NoneType' object is not subscriptable"));
  }
  return true;
}

constexpr std::array<const char*, 5> CIRCLE_NAMES = {"xy", "radius", "fill", "outline", "width"};
// xy and radius are required; fill, outline and width may be left out.
constexpr Params CIRCLE = {"circle", CIRCLE_NAMES, 2};

PyObject* circle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<5>(self, args, kwargs, CIRCLE, [&](Draw& d, auto& a) -> PyObject* {
    double radius = 0;
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    quarne::Result<std::vector<double>> centre;
    // circle_centre is last and returns true even when it has stored an error. That error then
    // travels to the context inside centre, so bad colours or a bad width are raised ahead of it.
    if (!draw_arg_double(a[1], CIRCLE, "radius", &radius) || !colour(a[2], &fill) ||
        !colour(a[3], &outline) || !draw_arg_width(a[4], CIRCLE, 1, &width) ||
        !circle_centre(a[0], &centre))
      return nullptr;
    return none_or_error(d.circle(centre, radius, fill, outline, width));
  });
}

constexpr std::array<const char*, 5> ARC_NAMES = {"xy", "start", "end", "fill", "width"};
// The first three parameters, the box and both angles, are required.
constexpr Params ARC = {"arc", ARC_NAMES, 3};

PyObject* arc(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<5>(self, args, kwargs, ARC, [&](Draw& d, auto& a) -> PyObject* {
    double start = 0, end = 0;
    DrawColorInput fill;
    std::uint32_t width = 1;
    DrawPointsInput xy;
    // Angles come first, then fill and width, and the box last. The angles are handed on as given,
    // with no ordering or wrapping applied here.
    if (!draw_arg_double(a[1], ARC, "start", &start) || !draw_arg_double(a[2], ARC, "end", &end) ||
        !colour(a[3], &fill) || !draw_arg_width(a[4], ARC, 1, &width) ||
        !draw_box_input_from_python(a[0], &xy))
      return nullptr;
    return none_or_error(d.arc(xy, start, end, fill, width));
  });
}

// xy, start, end, fill, outline, width: chord and pieslice.
template <bool PIE>
PyObject* sector(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 6> names = {"xy", "start", "end", "fill", "outline", "width"};
  // The flag picks the reported name and, at the end, the context call. Both shapes need the box
  // and the two angles; the rest is optional.
  static constexpr Params p = {PIE ? "pieslice" : "chord", names, 3};
  return drawing<6>(self, args, kwargs, p, [&](Draw& d, auto& a) -> PyObject* {
    double start = 0, end = 0;
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    DrawPointsInput xy;
    // Same precedence as arc, with outline checked between fill and width.
    if (!draw_arg_double(a[1], p, "start", &start) || !draw_arg_double(a[2], p, "end", &end) ||
        !colour(a[3], &fill) || !colour(a[4], &outline) || !draw_arg_width(a[5], p, 1, &width) ||
        !draw_box_input_from_python(a[0], &xy))
      return nullptr;
    return none_or_error(PIE ? d.pieslice_xy(xy, start, end, fill, outline, width)
                             : d.chord(xy, start, end, fill, outline, width));
  });
}

// ---- point-list shapes ----------------------------------------------------------------

constexpr std::array<const char*, 2> POINT_NAMES = {"xy", "fill"};
// Both parameters must be passed, so a caller without a colour has to say fill=None explicitly.
constexpr Params POINT = {"point", POINT_NAMES, 2};

PyObject* point(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<2>(self, args, kwargs, POINT, [&](Draw& d, auto& a) -> PyObject* {
    DrawColorInput fill;
    DrawPointsInput xy;
    // The colour is checked before the points, so a long point list is not converted for a call
    // that fails on its fill.
    if (!colour(a[1], &fill) || !draw_points_input_from_python(a[0], &xy)) return nullptr;
    return none_or_error(d.point(xy, fill));
  });
}

constexpr std::array<const char*, 4> LINE_NAMES = {"xy", "fill", "width", "joint"};
constexpr Params LINE = {"line", LINE_NAMES, 1};

PyObject* line(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<4>(self, args, kwargs, LINE, [&](Draw& d, auto& a) -> PyObject* {
    DrawColorInput fill;
    // Starts at 0 where the other shapes start at 1, because an omitted width skips conversion
    // altogether: line(xy) records width 0, while line(xy, width=None) records width 1.
    std::uint32_t width = 0;
    std::optional<std::string> joint;
    DrawPointsInput xy;
    if (!colour(a[1], &fill)) return nullptr;
    // Not given: hairlines; None: width 1.
    if (a[2] && !draw_arg_width(a[2], LINE, 1, &width)) return nullptr;
    // Omitted and None both leave joint empty. Another value must be a string, and which strings
    // are meaningful is left to the context.
    if (!absent(a[3])) {
      std::string j;
      if (!image_io::arg_str(a[3], LINE, "joint", &j)) return arg_failed("joint"), nullptr;
      joint = std::move(j);
    }
    if (!draw_points_input_from_python(a[0], &xy)) return nullptr;
    return none_or_error(d.line(xy, fill, width, joint));
  });
}

constexpr std::array<const char*, 4> POLYGON_NAMES = {"xy", "fill", "outline", "width"};
// All four are required here, unlike line; None still stands for the default width of 1.
constexpr Params POLYGON = {"polygon", POLYGON_NAMES, 4};

PyObject* polygon(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<4>(self, args, kwargs, POLYGON, [&](Draw& d, auto& a) -> PyObject* {
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    DrawPointsInput xy;
    if (!colour(a[1], &fill) || !colour(a[2], &outline) ||
        !draw_arg_width(a[3], POLYGON, 1, &width) || !draw_points_input_from_python(a[0], &xy))
      return nullptr;
    return none_or_error(d.polygon_xy(xy, fill, outline, width));
  });
}

// A tuple of exactly `n` items that all convert to floats; no error is left set.
bool float_tuple(PyObject* o, std::size_t n, double* out) {
  // Lists and other sequences are refused, even with the right length. On failure the output may
  // be partly written, so callers must not read it after false.
  if (!PyTuple_Check(o) || static_cast<std::size_t>(PyTuple_GET_SIZE(o)) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = PyFloat_AsDouble(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)));
    // -1.0 is both a legal value and the conversion's error marker, so the pending error decides.
    // The tuple (-1.0, 2.0) therefore converts normally.
    if (out[i] == -1.0 && PyErr_Occurred()) {
      // Callers treat false as "not this form" and go on to try another or raise their own error,
      // which a leftover exception would disturb.
      drop_ordinary_error();
      return false;
    }
  }
  return true;
}

// (x, y, r) or ((x, y), r), tuples only.
std::optional<quarne::draw::BoundingCircle> bounding_circle(PyObject* o) {
  // The length tells the forms apart: (10, 20, 5) is taken by the first test, ((10, 20), 5) fails
  // it and is read in two steps, both giving centre 10, 20 and radius 5.
  double v[3];
  if (float_tuple(o, 3, v)) return quarne::draw::BoundingCircle{v[0], v[1], v[2]};
  // Fills v[0] and v[1] from the inner pair; the radius is converted separately below. The tuple
  // and size checks must precede the item access.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2 || !float_tuple(PyTuple_GET_ITEM(o, 0), 2, v))
    return std::nullopt;
  v[2] = PyFloat_AsDouble(PyTuple_GET_ITEM(o, 1));
  // Same marker check as in float_tuple: a radius of -1.0 is passed on, a failed conversion gives
  // nullopt.
  if (v[2] == -1.0 && PyErr_Occurred()) {
    drop_ordinary_error();
    return std::nullopt;
  }
  return quarne::draw::BoundingCircle{v[0], v[1], v[2]};
}

constexpr std::array<const char*, 6> REGULAR_NAMES = {"bounding_circle", "n_sides", "rotation",
                                                      "fill", "outline", "width"};
// Every parameter must be passed, although rotation, the colours and width accept None.
constexpr Params REGULAR = {"regular_polygon", REGULAR_NAMES, 6};

PyObject* regular_polygon(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<6>(self, args, kwargs, REGULAR, [&](Draw& d, auto& a) -> PyObject* {
    double rotation = 0.0;
    // None keeps the rotation at 0.0, which differs from radius in rounded_rectangle, where None
    // reaches the conversion.
    if (!absent(a[2]) && !draw_arg_double(a[2], REGULAR, "rotation", &rotation)) return nullptr;
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    if (!colour(a[3], &fill) || !colour(a[4], &outline) ||
        !draw_arg_width(a[5], REGULAR, 1, &width))
      return nullptr;
    // An unreadable circle raises nothing here. The empty optional goes to the context, after
    // n_sides has been converted, so an exception raised by n_sides comes first.
    const auto circle = bounding_circle(a[0]);
    // A count that is no 64-bit integer is refused by the context like 2.
    std::int64_t n_sides = 0;
    if (integer_from_python(a[1], &n_sides) < 0) return nullptr;
    return none_or_error(d.regular_polygon(circle, n_sides, rotation, fill, outline, width));
  });
}

constexpr std::array<const char*, 3> SHAPE_NAMES = {"shape", "fill", "outline"};
constexpr Params SHAPE = {"shape", SHAPE_NAMES, 3};

PyObject* shape(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<3>(self, args, kwargs, SHAPE, [&](Draw& d, auto& a) -> PyObject* {
    DrawColorInput fill, outline;
    if (!colour(a[1], &fill) || !colour(a[2], &outline)) return nullptr;
    // Outline objects have their own path: their integer points are copied into a local vector and
    // moved into the context. Anything else is read as a point list. The colours have been checked
    // before either.
    if (is_outline(a[0])) {
      std::vector<quarne::IntPoint> points;
      if (!outline_close_and_copy(a[0], &points)) return nullptr;
      return none_or_error(d.shape(std::move(points), fill, outline));
    }
    DrawPointsInput xy;
    if (!draw_points_input_from_python(a[0], &xy)) return nullptr;
    return none_or_error(d.shape(xy, fill, outline));
  });
}

constexpr std::array<const char*, 3> BITMAP_NAMES = {"xy", "bitmap", "fill"};
constexpr Params BITMAP = {"bitmap", BITMAP_NAMES, 3};

// Unlike the shape methods, position and mask are checked before the colour, and the mask's own
// hold is taken in addition to the receiver's.
PyObject* bitmap(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<3>(self, args, kwargs, BITMAP, [&](Draw& d, auto& a) -> PyObject* {
    double at[2];
    // float_tuple leaves no exception behind, so the TypeError is built here. It names the type of
    // the whole argument, so a tuple of the wrong length is reported as a tuple.
    if (!float_tuple(a[0], 2, at)) {
      PyErr_SetString(PyExc_TypeError,
                      common::format("bitmap() argument 'xy' must be a tuple of two numbers, not {}",
                                     type_name(a[0]))
                          .c_str());
      return arg_failed("xy"), nullptr;
    }
    if (!arg_image_object(a[1], BITMAP, "bitmap")) return arg_failed("bitmap"), nullptr;
    DrawColorInput fill;
    if (!colour(a[2], &fill)) return nullptr;
    PyImage* mask = as_image(a[1]);
    // Must outlive the stamping below: with the interpreter lock released, another thread could
    // otherwise change the mask while it is read.
    SharedHold hold(mask->holds);
    if (!hold.ok()) return nullptr;
    // Fractions are cut toward zero and values out of range stick to the limit: 2.7 becomes 2 and
    // 1e12 becomes 2147483647. A plain cast of 1e12 would be undefined behaviour.
    const std::int32_t x = common::saturating_cast<std::int32_t>(at[0]);
    const std::int32_t y = common::saturating_cast<std::int32_t>(at[1]);
    // Resolved while the interpreter lock is still held, so a colour the context rejects is raised
    // before any pixel work.
    auto ink = d.bitmap_ink(fill);
    if (!ink) return raise_error(std::move(ink.error()));
    // Stamping materialises the target and the mask: not with the lock held.
    return none_or_error(without_gil([&] { return d.bitmap(x, y, mask->image, *ink); }));
  });
}

// ---- text ------------------------------------------------------------------------------

using quarne::font::ImageFontTextInput;
using quarne::font::ImageFontTextOptions;
using quarne::font::ScalableFont;

// The converted arguments of one text call.
struct TextCall {
  // These three are plain pointers with no reference taken; they are for use during the call,
  // while its arguments are alive.
  PyObject* text = nullptr;
  PyObject* fill = nullptr;
  PyObject* font = nullptr;  // an ImageFont, or nullptr for the default font
  // Position for text and multiline_text, which accept fractional numbers.
  double x = 0.0, y = 0.0;
  // Position for the two bounding-box methods, which take integers. Only one of the two pairs is
  // filled in a call; the other stays 0.
  std::int32_t ix = 0, iy = 0;
  // Empty stands for the default, which the multiline methods read as 4.
  std::optional<std::int32_t> spacing;
  std::string align = "left";
  // Empty means no size was asked for: a given font is then used as it is.
  std::optional<float> font_size;
  ImageFontTextOptions options;
};

// Sets the TypeError and returns false, so a converter can refuse and leave in one return
// statement.
bool refuse_type(const Params& p, const char* name, const char* wanted, PyObject* o) {
  arg_type_error(p, name, wanted, o);
  return arg_failed(name);
}

// A tuple of exactly two 32-bit integers.
bool int_pair(PyObject* o, const Params& p, std::int32_t* x, std::int32_t* y) {
  // The size check guards the unchecked item access below. x is converted before y, and a failure
  // in either is attributed to xy as a whole.
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) return refuse_type(p, "xy", "a tuple of two integers", o);
  return (arg_i32(PyTuple_GET_ITEM(o, 0), p, "xy", x) && arg_i32(PyTuple_GET_ITEM(o, 1), p, "xy", y)) ||
         arg_failed("xy");
}

// Converts the parameters of a text method in signature order. `text`,
// `fill` and `features` are only kept here.
template <std::size_t N>
bool text_args(const std::array<PyObject*, N>& a, const Params& p, TextCall* c) {
  // Comparing as string_view compares characters, not pointers. textlength, whose first parameter
  // is text, is the one method here that leaves the flag false.
  c->options.multiline = p.names[0] == std::string_view("xy");  // every method with an anchor
  // Receives a parameter index and handles the names that are not font options. A name it does not
  // know returns true untouched; false means an error is set and ends the conversion.
  const auto other = [&](std::size_t i) -> bool {
    const std::string_view name = p.names[i];
    PyObject* v = a[i];
    if (name == "text") {
      c->text = v;
    } else if (name == "fill") {
      c->fill = v;
    } else if (name == "xy" && std::string_view(p.fname).ends_with("textbbox")) {
      // The suffix test matches textbbox and multiline_textbbox alike. This branch has to precede
      // the general xy branch, which would accept fractions and fill x and y instead of ix and iy.
      return int_pair(v, p, &c->ix, &c->iy);
    } else if (name == "xy") {
      double at[2];
      if (!float_tuple(v, 2, at)) return refuse_type(p, "xy", "a tuple of two numbers", v);
      c->x = at[0];
      c->y = at[1];
    } else if (name == "font") {
      // Omitted and None both leave font null, which makes with_font load the default font.
      if (absent(v)) return true;
      if (!is_image_font(v)) return refuse_type(p, "font", "ImageFont or None", v);
      c->font = v;
    } else if (name == "spacing") {
      // multiline_text takes None for the default; multiline_textbbox does not.
      if (v == Py_None && std::string_view(p.fname) == "multiline_text") return true;
      // An omitted spacing stores 4 directly. None arriving here comes from multiline_textbbox and
      // goes to the integer conversion, with no default substituted.
      std::int32_t sp = 4;
      if (v && !draw_arg_i32(v, p, "spacing", &sp)) return false;
      c->spacing = sp;
    } else if (name == "align") {
      // Omitted keeps "left"; None is passed to the string conversion like any other value.
      return !v || image_io::arg_str(v, p, "align", &c->align) || arg_failed("align");
    } else if (name == "font_size") {
      if (absent(v)) return true;
      double size = 0.0;
      if (!draw_arg_double(v, p, "font_size", &size)) return false;
      // Narrowed to single precision, the type the font calls take, so a size such as 10.1 is
      // rounded to the nearest float.
      c->font_size = static_cast<float>(size);
    }
    return true;
  };
  return imagefont_options_from_python(std::span<PyObject* const>(a.data(), N), p, 0, other, &c->options);
}

// Runs `body(font, text)` with the font of the call: the given one (held
// shared), its variant at font_size, or the default font; variants and
// default fonts live for this call only.
template <class Body>
PyObject* with_font(const TextCall& c, Body&& body) {
  // Declared out here so that the hold on a given font lasts until the body has returned,
  // including the time spent making a variant from it.
  std::optional<SharedHold> hold;
  ScalableFont* given = nullptr;
  if (c.font && !(given = borrow_image_font(c.font, &hold))) return nullptr;
  ImageFontTextInput text;
  // Text is converted after the font is borrowed, so an unusable font is reported ahead of
  // unusable text.
  if (!imagefont_text_input_from_python(c.text, &text)) return nullptr;
  // The common case: the caller's own font object is used directly and no variant is made.
  if (given && !c.font_size) return body(*given, text);
  // Covers the remaining cases. No font and no size gives the default font at 10; no font with
  // size 24 gives the default font at 24; a font with size 24 gives a variant of that font at 24.
  quarne::Result<ScalableFont> made = [&] {
    if (!given) return default_image_font(c.font_size.value_or(10.0f));
    quarne::font::FontVariantOptions o;
    // Size is the one option set; the others keep their default-constructed values.
    o.size = c.font_size;
    return quarne::font::font_variant_with_options(*given, std::move(o));
  }();
  if (!made) return raise_error(std::move(made.error()));
  // The font is a local of this function, so a body must not keep a reference to it after
  // returning.
  return body(*made, text);
}

// The pixels of a target still to be computed (a pending pipeline or a file
// not yet decoded) computed with the interpreter lock released, so that
// compositing finds them ready. An error here is met again, and reported, by
// the drawing routine. Computed pixels are left alone: compositing writes
// them where they lie.
void prepare_target(const Draw& d) {
  const quarne::Image& target = d.target();
  // Either state alone means pixels are still outstanding. Testing both first avoids releasing the
  // lock for nothing on targets that are ready.
  if (!target.is_pipeline() && !target.encoded()) return;
  without_gil([&] { (void)target.materialized_shared(); });
}

// The text methods draw and measure on the receiver held exclusively.
template <std::size_t N, class Body>
PyObject* text_method(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p, Body&& body) {
  // Adds one stage to drawing: the arguments become a TextCall before the body runs, so conversion
  // errors are raised before any ink is resolved or font loaded.
  return drawing<N>(self, args, kwargs, p, [&](Draw& d, auto& a) -> PyObject* {
    TextCall c;
    if (!text_args(a, p, &c)) return nullptr;
    return body(d, c);
  });
}

// The ink of text and multiline_text from `fill`.
std::optional<quarne::draw::Ink> text_ink(const Draw& d, const TextCall& c) {
  // An empty result means a Python exception is already set, by the colour conversion or from the
  // context's refusal, so callers simply return nullptr.
  DrawColorInput fill;
  if (!colour(c.fill, &fill)) return std::nullopt;
  auto ink = d.text_color_with_input(fill);
  if (!ink) {
    raise_error(std::move(ink.error()));
    return std::nullopt;
  }
  return *ink;
}

constexpr std::array<const char*, 10> TEXT_NAMES = {"xy",         "text",     "fill",         "font",
                                                    "direction",  "features", "language",     "stroke_width",
                                                    "anchor",     "embedded_color"};
// This method has no font_size or spacing parameter. Its font_size therefore stays empty, and
// without a font it draws with the default one at size 10.
constexpr Params TEXT = {"text", TEXT_NAMES, 2};

PyObject* text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return text_method<10>(self, args, kwargs, TEXT, [&](Draw& d, TextCall& c) -> PyObject* {
    const auto ink = text_ink(d, c);
    if (!ink) return nullptr;
    // Cut to a whole, saturated position and then widened again for the call: 10.9 draws at 10.
    // multiline_text passes its coordinates on uncut.
    const double x = common::saturating_cast<std::int32_t>(c.x);
    const double y = common::saturating_cast<std::int32_t>(c.y);
    return with_font(c, [&](ScalableFont& font, const ImageFontTextInput& t) -> PyObject* {
      const std::string s = t.into_text();
      // Empty text has nothing to composite, so a pending target is not computed for it. The draw
      // call still runs and can still report an error.
      if (!s.empty()) prepare_target(d);
      auto drawn = d.text_with_options_inner(x, y, s, font, *ink, c.options);
      if (!drawn) return raise_error(std::move(drawn.error()));
      Py_RETURN_NONE;
    });
  });
}

constexpr std::array<const char*, 12> MULTILINE_NAMES = {
    "xy",       "text",     "fill",         "font",   "spacing",        "direction", "features",
    "language", "stroke_width", "anchor", "embedded_color", "font_size"};
// Required are xy and text. There is no align parameter, so one cannot be passed here although
// multiline_textbbox accepts it.
constexpr Params MULTILINE = {"multiline_text", MULTILINE_NAMES, 2};

PyObject* multiline_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  return text_method<12>(self, args, kwargs, MULTILINE, [&](Draw& d, TextCall& c) -> PyObject* {
    // The ink comes before the font, so a bad fill fails the call without loading or resizing one.
    const auto ink = text_ink(d, c);
    if (!ink) return nullptr;
    return with_font(c, [&](ScalableFont& font, const ImageFontTextInput& t) -> PyObject* {
      const std::string s = t.into_text();
      if (!s.empty()) prepare_target(d);
      // The position keeps its fraction. Spacing is empty when None was passed and becomes 4, the
      // same value an omitted argument stores.
      return none_or_error(
          d.multiline_text_with_options(s, font, *ink, c.x, c.y, c.spacing.value_or(4), c.options));
    });
  });
}

// A measure's 32-bit float as a 32-bit integer, toward zero and saturating.
std::int32_t whole(float v) { return common::saturating_cast<std::int32_t>(v); }
// Adds through unsigned because signed overflow is undefined: 2147483647 + 1 gives -2147483648
// here instead.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

constexpr std::array<const char*, 10> TEXTBBOX_NAMES = {"xy",           "text",   "font",           "direction",
                                                        "features",     "language", "stroke_width", "anchor",
                                                        "embedded_color", "font_size"};
// There is no fill among the names: measuring needs no ink, and c.fill stays null.
constexpr Params TEXTBBOX = {"textbbox", TEXTBBOX_NAMES, 2};

PyObject* textbbox(PyObject* self, PyObject* args, PyObject* kwargs) {
  return text_method<10>(self, args, kwargs, TEXTBBOX, [&](Draw& d, TextCall& c) -> PyObject* {
    // The drawing is consulted just for this check of embedded_color; the measurement itself comes
    // from the font. Checking first avoids loading a font for a call that is refused.
    if (auto ok = d.validate_text_options(c.options.embedded_color); !ok) return raise_error(ok.error());
    return with_font(c, [&](ScalableFont& font, const ImageFontTextInput& t) -> PyObject* {
      // Bytes and str are measured through separate font calls, whereas the drawing methods first
      // turn both into one string.
      const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&t.value);
      auto box = bytes ? font.getbbox_bytes_with_options(*bytes, c.options)
                       : font.getbbox_with_options(std::get<std::string>(t.value), c.options);
      if (!box) return raise_error(std::move(box.error()));
      const auto& b = *box;
      // Each edge is cut to an integer before the offset is added. A box of (0.0, 2.6, 31.9, 11.0)
      // at (10, 20) returns (10, 22, 41, 31). For negative edges the order matters: -0.5 at 10
      // gives 10, while adding first would give 9.
      return Py_BuildValue("(iiii)", wrapping_add(whole(b[0]), c.ix), wrapping_add(whole(b[1]), c.iy),
                           wrapping_add(whole(b[2]), c.ix), wrapping_add(whole(b[3]), c.iy));
    });
  });
}

constexpr std::array<const char*, 12> MULTILINE_BBOX_NAMES = {
    "xy",           "text",   "font",           "spacing",  "align", "direction", "features",
    "language",     "stroke_width", "anchor", "embedded_color", "font_size"};
// The single method here that takes align; its value is handed to the font together with the
// spacing.
constexpr Params MULTILINE_BBOX = {"multiline_textbbox", MULTILINE_BBOX_NAMES, 2};

PyObject* multiline_textbbox(PyObject* self, PyObject* args, PyObject* kwargs) {
  return text_method<12>(self, args, kwargs, MULTILINE_BBOX, [&](Draw& d, TextCall& c) -> PyObject* {
    if (auto ok = d.validate_text_options(c.options.embedded_color); !ok) return raise_error(ok.error());
    return with_font(c, [&](ScalableFont& font, const ImageFontTextInput& t) -> PyObject* {
      // The position goes into the measurement, so the returned box is used as it is, without the
      // offset step of textbbox. Bytes are turned into text first.
      auto box = font.multiline_textbbox(c.ix, c.iy, t.into_text(), c.spacing.value_or(4), c.align, c.options);
      if (!box) return raise_error(std::move(box.error()));
      const auto& b = *box;
      return Py_BuildValue("(iiii)", b[0], b[1], b[2], b[3]);
    });
  });
}

constexpr std::array<const char*, 7> TEXTLENGTH_NAMES = {"text",     "font",          "direction", "features",
                                                         "language", "embedded_color", "font_size"};
// With no position parameter, text is the one required argument.
constexpr Params TEXTLENGTH = {"textlength", TEXTLENGTH_NAMES, 1};

PyObject* textlength(PyObject* self, PyObject* args, PyObject* kwargs) {
  return text_method<7>(self, args, kwargs, TEXTLENGTH, [&](Draw& d, TextCall& c) -> PyObject* {
    if (auto ok = d.validate_text_options(c.options.embedded_color); !ok) return raise_error(ok.error());
    return with_font(c, [&](ScalableFont& font, const ImageFontTextInput& t) -> PyObject* {
      const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&t.value);
      // The same split between bytes and str as in textbbox, so each form reaches the font call
      // meant for it.
      auto length = bytes ? font.getlength_bytes_with_options(*bytes, c.options)
                          : font.getlength_with_options(std::get<std::string>(t.value), c.options);
      if (!length) return raise_error(std::move(length.error()));
      // Widened to a Python float and not rounded, so callers get fractional lengths, unlike the
      // integer boxes.
      return PyFloat_FromDouble(static_cast<double>(*length));
    });
  });
}

// The part of each string before the "--" line is what Python shows as the signature. Its defaults
// are descriptive: the values in force come from the functions above, so a change there has to be
// repeated here. The null entry ends the table.
PyMethodDef METHODS[] = {
    {"rectangle", cfunc<box_shape<false>>(), METH_VARARGS | METH_KEYWORDS,
     "rectangle($self, xy, fill, outline, width)\n--\n\n"},
    {"ellipse", cfunc<box_shape<true>>(), METH_VARARGS | METH_KEYWORDS,
     "ellipse($self, xy, fill, outline, width)\n--\n\n"},
    {"rounded_rectangle", cfunc<rounded_rectangle>(), METH_VARARGS | METH_KEYWORDS,
     "rounded_rectangle($self, xy, radius=0.0, fill=None, outline=None, width=1)\n--\n\n"},
    {"circle", cfunc<circle>(), METH_VARARGS | METH_KEYWORDS,
     "circle($self, xy, radius, fill=None, outline=None, width=1)\n--\n\n"},
    {"arc", cfunc<arc>(), METH_VARARGS | METH_KEYWORDS,
     "arc($self, xy, start, end, fill=None, width=1)\n--\n\n"},
    {"chord", cfunc<sector<false>>(), METH_VARARGS | METH_KEYWORDS,
     "chord($self, xy, start, end, fill=None, outline=None, width=1)\n--\n\n"},
    {"pieslice", cfunc<sector<true>>(), METH_VARARGS | METH_KEYWORDS,
     "pieslice($self, xy, start, end, fill=None, outline=None, width=1)\n--\n\n"},
    {"point", cfunc<point>(), METH_VARARGS | METH_KEYWORDS, "point($self, xy, fill)\n--\n\n"},
    {"line", cfunc<line>(), METH_VARARGS | METH_KEYWORDS,
     "line($self, xy, fill=None, width=0, joint=None)\n--\n\n"},
    {"polygon", cfunc<polygon>(), METH_VARARGS | METH_KEYWORDS,
     "polygon($self, xy, fill, outline, width)\n--\n\n"},
    {"regular_polygon", cfunc<regular_polygon>(), METH_VARARGS | METH_KEYWORDS,
     "regular_polygon($self, bounding_circle, n_sides, rotation, fill, outline, width)\n--\n\n"},
    {"shape", cfunc<shape>(), METH_VARARGS | METH_KEYWORDS, "shape($self, shape, fill, outline)\n--\n\n"},
    {"bitmap", cfunc<bitmap>(), METH_VARARGS | METH_KEYWORDS, "bitmap($self, xy, bitmap, fill)\n--\n\n"},
    {"text", cfunc<text>(), METH_VARARGS | METH_KEYWORDS,
     "text($self, xy, text, fill=None, font=None, direction=None, features=None, language=None, "
     "stroke_width=0.0, anchor=None, embedded_color=False)\n--\n\n"},
    {"multiline_text", cfunc<multiline_text>(), METH_VARARGS | METH_KEYWORDS,
     "multiline_text($self, xy, text, fill=None, font=None, spacing=None, direction=None, features=None, "
     "language=None, stroke_width=0.0, anchor=None, embedded_color=False, font_size=None)\n--\n\n"},
    {"textbbox", cfunc<textbbox>(), METH_VARARGS | METH_KEYWORDS,
     "textbbox($self, xy, text, font=None, direction=None, features=None, language=None, stroke_width=0.0, "
     "anchor=None, embedded_color=False, font_size=None)\n--\n\n"
     "Compute text bounding box. Loads default scalable font if font is None.\n"
     "Returns (left, top, right, bottom)."},
    {"multiline_textbbox", cfunc<multiline_textbbox>(), METH_VARARGS | METH_KEYWORDS,
     "multiline_textbbox($self, xy, text, font=None, spacing=4, align=\"left\", direction=None, features=None, "
     "language=None, stroke_width=0.0, anchor=None, embedded_color=False, font_size=None)\n--\n\n"
     "Compute bounding box for multiline text. Matches ZUD's exact algorithm."},
    {"textlength", cfunc<textlength>(), METH_VARARGS | METH_KEYWORDS,
     "textlength($self, text, font=None, direction=None, features=None, language=None, embedded_color=False, "
     "font_size=None)\n--\n\n"
     "Compute text length in pixels. Loads default scalable font if font is None."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no setter, so assigning to image raises AttributeError.
PyGetSetDef GETSET[] = {
    {"image", entry<get_image>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Construction happens entirely in tp_new, with no init slot, so code that reaches a method finds
// the drawing already in place. The zero entry ends the list.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("ImageDraw(image, mode=None)\n--\n\n")},
    {Py_tp_new, slot<tp_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET},
    {0, nullptr},
};

// The size covers the C++ members as well as the object header. Py_TPFLAGS_BASETYPE permits Python
// subclasses, which tp_new supports by allocating through the type it is given.
TypeCell g_type("_core_parallel.ImageDraw", sizeof(PyDraw),
                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, SLOTS);

}  // namespace

PyObject* image_draw_type(PyObject* module) { return g_type.get(module); }

}  // namespace quarne_py
