// Outline: a path of integer points built by move, line, curve and close.
// Curves are flattened into 32 straight steps when they are added.
#include "quarne_py/outline.h"

#include <array>
#include <new>

#include "common/checked.h"
#include "quarne_py/bindings.h"
#include "quarne_py/draw_args.h"

namespace quarne_py {

namespace {

using quarne::IntPoint;
using Points = std::vector<IntPoint>;

// The last element of `points` is the current point, from which the next curve starts; an empty
// vector means there is none.
struct PyOutline {
  PyObject_HEAD
  Points points;
  Holds holds;
};

PyOutline* as_outline(PyObject* o) { return reinterpret_cast<PyOutline*>(o); }

// With more than two points and an open end, the first point again.
void close_path(Points& pts) {
  // (0,0), (4,0), (4,4) gains a final (0,0); closing again changes nothing, because the ends now
  // match. The size test comes first, so an empty path never reaches back() or front().
  if (pts.size() > 2 && !(pts.back() == pts.front())) pts.push_back(pts.front());
}

// 32 samples of the cubic from the current point, in single precision; each
// coordinate rounds by adding a half and truncating toward zero.
void flatten_curve(Points& pts, const std::array<double, 6>& c) {
  // Copied before the loop, since each push_back changes what back() refers to and may move the
  // storage.
  const IntPoint p0 = pts.back();
  const float x[4] = {static_cast<float>(p0.x), static_cast<float>(c[0]), static_cast<float>(c[2]),
                      static_cast<float>(c[4])};
  const float y[4] = {static_cast<float>(p0.y), static_cast<float>(c[1]), static_cast<float>(c[3]),
                      static_cast<float>(c[5])};
  auto sample = [](const float* v, float t, float u, float t2, float t3, float u2, float u3) {
    // The cubic Bernstein sum plus the rounding half. With x values 0, 0, 10, 10 and t = 0.5 it is
    // 1.25 + 3.75 + 0 + 0.5 = 5.5, stored as 5. Below zero this is not round-to-nearest: -2.7
    // becomes -2.2 and is stored as -2.
    const float s = t3 * v[3] + ((t2 * v[2] * u + t * v[1] * u2) * 3.0f + u3 * v[0]) + 0.5f;
    return common::saturating_cast<std::int32_t>(s);
  };
  for (int k = 1; k <= 32; ++k) {
    // 0.03125 is 1/32 and exact in binary, so k = 32 gives t = 1 and u = 0 and the last sample is
    // the curve's end point. k = 0 is left out because that point is already in the path.
    const float t = static_cast<float>(k) * 0.03125f;
    const float u = 1.0f - t;
    const float t2 = t * t, t3 = t * t2, u2 = u * u, u3 = u * u2;
    pts.push_back({sample(x, t, u, t2, t3, u2, u3), sample(y, t, u, t2, t3, u2, u3)});
  }
}

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr Params params = {"Outline", {}, 0};
  if (!match_args(args, kwargs, params, nullptr)) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // The allocator runs no C++ constructors, so both members are built in place before any method
  // can use them.
  new (&as_outline(self)->points) Points();
  new (&as_outline(self)->holds) Holds();
  return self;
}

void tp_dealloc(PyObject* self) {
  // The vector was built by hand in tp_new, so its destructor must be called by hand, before the
  // object's memory goes.
  as_outline(self)->points.~Points();
  free_heap_object(self);
}

constexpr std::array<const char*, 2> XY = {"x", "y"};

// move and line: two 32-bit integers; the closure says whether the path
// starts anew.
template <bool MOVE>
PyObject* add_point(PyObject* self, PyObject* args, PyObject* kwargs) {
  constexpr Params params = {MOVE ? "move" : "line", XY, 2};
  PyObject* a[2];
  if (!match_args(args, kwargs, params, a)) return nullptr;
  // Taken before the arguments are converted, so the outline stays held through both the
  // conversion and the change to its points.
  ExclusiveHold hold(as_outline(self)->holds);
  if (!hold.ok()) return nullptr;
  std::int32_t x = 0, y = 0;
  // Both numbers are read before the path is touched: a bad `y` given to move leaves the old
  // points in place.
  if (!draw_arg_i32(a[0], params, "x", &x) || !draw_arg_i32(a[1], params, "y", &y)) return nullptr;
  Points& pts = as_outline(self)->points;
  // An outline holds a single path, so move discards everything added before. line needs no
  // earlier point; on an empty outline it simply sets the first one.
  if (MOVE) pts.clear();
  // A C++ exception must not unwind into the interpreter's C code, so running out of memory
  // becomes a MemoryError.
  try {
    pts.push_back({x, y});
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Py_RETURN_NONE;
}

constexpr std::array<const char*, 6> CURVE = {"x1", "y1", "x2", "y2", "x3", "y3"};

PyObject* curve(PyObject* self, PyObject* args, PyObject* kwargs) {
  constexpr Params params = {"curve", CURVE, 6};
  PyObject* a[6];
  if (!match_args(args, kwargs, params, a)) return nullptr;
  ExclusiveHold hold(as_outline(self)->holds);
  if (!hold.ok()) return nullptr;
  std::array<double, 6> c{};
  for (std::size_t i = 0; i < c.size(); ++i)
    if (!draw_arg_double(a[i], params, CURVE[i], &c[i])) return nullptr;
  Points& pts = as_outline(self)->points;
  // flatten_curve reads the last point, which an empty vector does not have. The arguments are
  // converted first, so a bad one is reported even when the outline is empty.
  if (pts.empty()) return fail_with(PyExc_ValueError, "outline has no current point");
  try {
    flatten_curve(pts, c);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Py_RETURN_NONE;
}

PyObject* close(PyObject* self, PyObject*) {
  ExclusiveHold hold(as_outline(self)->holds);
  if (!hold.ok()) return nullptr;
  try {
    close_path(as_outline(self)->points);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  Py_RETURN_NONE;
}

PyMethodDef METHODS[] = {
    {"move", cfunc<add_point<true>>(), METH_VARARGS | METH_KEYWORDS, "move($self, x, y)\n--\n\n"},
    {"line", cfunc<add_point<false>>(), METH_VARARGS | METH_KEYWORDS, "line($self, x, y)\n--\n\n"},
    {"curve", cfunc<curve>(), METH_VARARGS | METH_KEYWORDS,
     "curve($self, x1, y1, x2, y2, x3, y3)\n--\n\n"},
    {"close", cfunc<close>(), METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Outline()\n--\n\n")},
    {Py_tp_new, slot<tp_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

// No garbage collection flag: the object holds plain integers and no references that could form a
// cycle.
TypeCell g_type("_core_parallel.Outline", sizeof(PyOutline),
                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, SLOTS);

}  // namespace

PyObject* outline_type(PyObject* module) { return g_type.get(module); }

bool is_outline(PyObject* o) { return g_type.instance(o); }

// `o` must already have passed is_outline, as the cast checks nothing. The closing point is added
// to the outline itself and stays there, so a later line or curve continues from the first point.
// The caller gets its own copy, which it can use after the hold has ended.
bool outline_close_and_copy(PyObject* o, std::vector<IntPoint>* out) {
  ExclusiveHold hold(as_outline(o)->holds);
  if (!hold.ok()) return false;
  Points& pts = as_outline(o)->points;
  try {
    close_path(pts);
    *out = pts;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

}  // namespace quarne_py
