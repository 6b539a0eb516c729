// ImageDraw: a drawing context over a private copy of an image. Shape
// methods convert their arguments and let the context record Draw
// operations; bitmap stamps at once; `image` hands back the drawing.
#include <array>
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
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"
#include "quarne_py/outline.h"

namespace quarne_py {

namespace {

using quarne::draw::Draw;
using quarne::draw::DrawColorInput;
using quarne::draw::DrawPointsInput;

struct PyDraw {
  PyObject_HEAD
  std::optional<Draw> draw;  // always set once made
  Holds holds;
};

PyDraw* as_draw(PyObject* o) { return reinterpret_cast<PyDraw*>(o); }

PyObject* none_or_error(const quarne::Result<void>& r) {
  if (!r) return raise_error(r.error());
  Py_RETURN_NONE;
}

// The frame of every drawing method: arguments matched, then the receiver
// held exclusively while `body` converts and records. `body` returns a new
// reference or nullptr with an error set.
template <std::size_t N, class Body>
PyObject* drawing(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p, Body&& body) {
  std::array<PyObject*, N> a{};
  if (!match_args(args, kwargs, p, a.data())) return nullptr;
  ExclusiveHold hold(as_draw(self)->holds);
  if (!hold.ok()) return nullptr;
  try {
    return body(*as_draw(self)->draw, a);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

bool colour(PyObject* o, DrawColorInput* out) { return draw_color_input_from_python(o, out); }

// ---- object -----------------------------------------------------------------------

constexpr std::array<const char*, 2> NEW_NAMES = {"image", "mode"};
constexpr Params NEW_PARAMS = {"ImageDraw", NEW_NAMES, 1};

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, NEW_PARAMS, a)) return nullptr;
  if (!arg_image_object(a[0], NEW_PARAMS, "image")) return arg_failed("image"), nullptr;
  std::optional<std::string> mode;
  if (!absent(a[1])) {
    std::string m;
    if (!image_io::arg_str(a[1], NEW_PARAMS, "mode", &m)) return arg_failed("mode"), nullptr;
    mode = std::move(m);
  }
  PyImage* im = as_image(a[0]);
  SharedHold hold(im->holds);
  if (!hold.ok()) return nullptr;
  auto made = query_image(im->image, [&](const quarne::Image& image) { return Draw::create(image, mode); });
  if (!made) return raise_error(std::move(made.error()));
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&as_draw(self)->draw) std::optional<Draw>(std::move(*made));
  new (&as_draw(self)->holds) Holds();
  return self;
}

void tp_dealloc(PyObject* self) {
  as_draw(self)->draw.~optional<Draw>();
  free_heap_object(self);
}

PyObject* get_image(PyObject* self, void*) {
  SharedHold hold(as_draw(self)->holds);
  if (!hold.ok()) return nullptr;
  const Draw& d = *as_draw(self)->draw;
  // Only a target that was "RGB" may be materialised to come back as "RGB".
  if (d.image_mode() == "RGB") return image_result(without_gil([&] { return d.image(); }));
  return image_result(d.image());
}

// ---- box shapes ---------------------------------------------------------------------

// xy, fill, outline, width, all required: rectangle and ellipse.
template <bool ELLIPSE>
PyObject* box_shape(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 4> names = {"xy", "fill", "outline", "width"};
  static constexpr Params p = {ELLIPSE ? "ellipse" : "rectangle", names, 4};
  return drawing<4>(self, args, kwargs, p, [&](Draw& d, auto& a) -> PyObject* {
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    DrawPointsInput xy;
    if (!colour(a[1], &fill) || !colour(a[2], &outline) || !draw_arg_width(a[3], p, 1, &width) ||
        !draw_box_input_from_python(a[0], &xy))
      return nullptr;
    return none_or_error(ELLIPSE ? d.ellipse_xy(xy, fill, outline, width)
                                 : d.rectangle(xy, fill, outline, width));
  });
}

constexpr std::array<const char*, 5> ROUNDED_NAMES = {"xy", "radius", "fill", "outline", "width"};
constexpr Params ROUNDED = {"rounded_rectangle", ROUNDED_NAMES, 1};

PyObject* rounded_rectangle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<5>(self, args, kwargs, ROUNDED, [&](Draw& d, auto& a) -> PyObject* {
    double radius = 0.0;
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
  if (PyLong_Check(xy) && !PyBool_Check(xy)) {
    *out = quarne::fail(ZudError::type("'int' object is not subscriptable"));
  } else if (PyDict_Check(xy)) {
    *out = quarne::fail(ZudError::key_int(0));
  } else if (PyUnicode_Check(xy)) {
    *out = quarne::fail(ZudError::type("unsupported operand type(s) for -: 'str' and 'int'"));
  } else {
    std::vector<double> values;
    const int r = double_sequence_from_python(xy, &values);
    if (r < 0) return false;
    if (r > 0) *out = std::move(values);
    else *out = quarne::fail(ZudError::type("'NoneType' object is not subscriptable"));
  }
  return true;
}

constexpr std::array<const char*, 5> CIRCLE_NAMES = {"xy", "radius", "fill", "outline", "width"};
constexpr Params CIRCLE = {"circle", CIRCLE_NAMES, 2};

PyObject* circle(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<5>(self, args, kwargs, CIRCLE, [&](Draw& d, auto& a) -> PyObject* {
    double radius = 0;
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    quarne::Result<std::vector<double>> centre;
    if (!draw_arg_double(a[1], CIRCLE, "radius", &radius) || !colour(a[2], &fill) ||
        !colour(a[3], &outline) || !draw_arg_width(a[4], CIRCLE, 1, &width) ||
        !circle_centre(a[0], &centre))
      return nullptr;
    return none_or_error(d.circle(centre, radius, fill, outline, width));
  });
}

constexpr std::array<const char*, 5> ARC_NAMES = {"xy", "start", "end", "fill", "width"};
constexpr Params ARC = {"arc", ARC_NAMES, 3};

PyObject* arc(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<5>(self, args, kwargs, ARC, [&](Draw& d, auto& a) -> PyObject* {
    double start = 0, end = 0;
    DrawColorInput fill;
    std::uint32_t width = 1;
    DrawPointsInput xy;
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
  static constexpr Params p = {PIE ? "pieslice" : "chord", names, 3};
  return drawing<6>(self, args, kwargs, p, [&](Draw& d, auto& a) -> PyObject* {
    double start = 0, end = 0;
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    DrawPointsInput xy;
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
constexpr Params POINT = {"point", POINT_NAMES, 2};

PyObject* point(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<2>(self, args, kwargs, POINT, [&](Draw& d, auto& a) -> PyObject* {
    DrawColorInput fill;
    DrawPointsInput xy;
    if (!colour(a[1], &fill) || !draw_points_input_from_python(a[0], &xy)) return nullptr;
    return none_or_error(d.point(xy, fill));
  });
}

constexpr std::array<const char*, 4> LINE_NAMES = {"xy", "fill", "width", "joint"};
constexpr Params LINE = {"line", LINE_NAMES, 1};

PyObject* line(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<4>(self, args, kwargs, LINE, [&](Draw& d, auto& a) -> PyObject* {
    DrawColorInput fill;
    std::uint32_t width = 0;
    std::optional<std::string> joint;
    DrawPointsInput xy;
    if (!colour(a[1], &fill)) return nullptr;
    // Not given: hairlines; None: width 1.
    if (a[2] && !draw_arg_width(a[2], LINE, 1, &width)) return nullptr;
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
  if (!PyTuple_Check(o) || static_cast<std::size_t>(PyTuple_GET_SIZE(o)) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = PyFloat_AsDouble(PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)));
    if (out[i] == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// (x, y, r) or ((x, y), r), tuples only.
std::optional<quarne::draw::BoundingCircle> bounding_circle(PyObject* o) {
  double v[3];
  if (float_tuple(o, 3, v)) return quarne::draw::BoundingCircle{v[0], v[1], v[2]};
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2 || !float_tuple(PyTuple_GET_ITEM(o, 0), 2, v))
    return std::nullopt;
  v[2] = PyFloat_AsDouble(PyTuple_GET_ITEM(o, 1));
  if (v[2] == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return quarne::draw::BoundingCircle{v[0], v[1], v[2]};
}

constexpr std::array<const char*, 6> REGULAR_NAMES = {"bounding_circle", "n_sides", "rotation",
                                                      "fill", "outline", "width"};
constexpr Params REGULAR = {"regular_polygon", REGULAR_NAMES, 6};

PyObject* regular_polygon(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<6>(self, args, kwargs, REGULAR, [&](Draw& d, auto& a) -> PyObject* {
    double rotation = 0.0;
    if (!absent(a[2]) && !draw_arg_double(a[2], REGULAR, "rotation", &rotation)) return nullptr;
    DrawColorInput fill, outline;
    std::uint32_t width = 1;
    if (!colour(a[3], &fill) || !colour(a[4], &outline) ||
        !draw_arg_width(a[5], REGULAR, 1, &width))
      return nullptr;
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

PyObject* bitmap(PyObject* self, PyObject* args, PyObject* kwargs) {
  return drawing<3>(self, args, kwargs, BITMAP, [&](Draw& d, auto& a) -> PyObject* {
    double at[2];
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
    SharedHold hold(mask->holds);
    if (!hold.ok()) return nullptr;
    const std::int32_t x = common::saturating_cast<std::int32_t>(at[0]);
    const std::int32_t y = common::saturating_cast<std::int32_t>(at[1]);
    auto ink = d.bitmap_ink(fill);
    if (!ink) return raise_error(std::move(ink.error()));
    // Stamping materialises the target and the mask: not with the lock held.
    return none_or_error(without_gil([&] { return d.bitmap(x, y, mask->image, *ink); }));
  });
}

PyMethodDef METHODS[] = {
    {"rectangle", cfunc(box_shape<false>), METH_VARARGS | METH_KEYWORDS,
     "rectangle($self, xy, fill, outline, width)\n--\n\n"},
    {"ellipse", cfunc(box_shape<true>), METH_VARARGS | METH_KEYWORDS,
     "ellipse($self, xy, fill, outline, width)\n--\n\n"},
    {"rounded_rectangle", cfunc(rounded_rectangle), METH_VARARGS | METH_KEYWORDS,
     "rounded_rectangle($self, xy, radius=0.0, fill=None, outline=None, width=1)\n--\n\n"},
    {"circle", cfunc(circle), METH_VARARGS | METH_KEYWORDS,
     "circle($self, xy, radius, fill=None, outline=None, width=1)\n--\n\n"},
    {"arc", cfunc(arc), METH_VARARGS | METH_KEYWORDS,
     "arc($self, xy, start, end, fill=None, width=1)\n--\n\n"},
    {"chord", cfunc(sector<false>), METH_VARARGS | METH_KEYWORDS,
     "chord($self, xy, start, end, fill=None, outline=None, width=1)\n--\n\n"},
    {"pieslice", cfunc(sector<true>), METH_VARARGS | METH_KEYWORDS,
     "pieslice($self, xy, start, end, fill=None, outline=None, width=1)\n--\n\n"},
    {"point", cfunc(point), METH_VARARGS | METH_KEYWORDS, "point($self, xy, fill)\n--\n\n"},
    {"line", cfunc(line), METH_VARARGS | METH_KEYWORDS,
     "line($self, xy, fill=None, width=0, joint=None)\n--\n\n"},
    {"polygon", cfunc(polygon), METH_VARARGS | METH_KEYWORDS,
     "polygon($self, xy, fill, outline, width)\n--\n\n"},
    {"regular_polygon", cfunc(regular_polygon), METH_VARARGS | METH_KEYWORDS,
     "regular_polygon($self, bounding_circle, n_sides, rotation, fill, outline, width)\n--\n\n"},
    {"shape", cfunc(shape), METH_VARARGS | METH_KEYWORDS, "shape($self, shape, fill, outline)\n--\n\n"},
    {"bitmap", cfunc(bitmap), METH_VARARGS | METH_KEYWORDS, "bitmap($self, xy, bitmap, fill)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef GETSET[] = {
    {"image", get_image, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("ImageDraw(image, mode=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET},
    {0, nullptr},
};

PyType_Spec TYPE_SPEC = {
    "_core_parallel.ImageDraw",
    sizeof(PyDraw),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    SLOTS,
};

TypeCell g_type(&TYPE_SPEC);

}  // namespace

PyObject* image_draw_type(PyObject* module) { return g_type.get(module); }

}  // namespace quarne_py
