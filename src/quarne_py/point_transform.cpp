/*
 * Records arithmetic on a pixel value as a scale and an offset instead of computing it. Starting
 * from (1, 0), x * 0.5 + 3 goes through (0.5, 0) to (0.5, 3). The binary operators share arith,
 * which reads the transform under a shared hold, sorts the other operand into transform or number,
 * and returns a new object. Operands are left unchanged, and a result has the base class even when
 * an operand is of a subclass.
 */
#include "quarne_py/point_transform.h"

#include <structmember.h>

#include <array>
#include <cstddef>
#include <new>

#include "quarne_py/bindings.h"

namespace quarne_py {

namespace {

// The instance layout. No member needs a destructor, so the dealloc slot can free the memory
// directly.
struct PyPointTransform {
  PyObject_HEAD
  double scale;
  double offset;
  Holds holds;
};

PyObject* make(PyTypeObject* type, double scale, double offset) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* t = reinterpret_cast<PyPointTransform*>(self);
  t->scale = scale;
  t->offset = offset;
  // tp_alloc returns raw zeroed memory, so the C++ member has to be constructed in place.
  new (&t->holds) Holds();
  return self;
}

constexpr std::array<const char*, 2> NEW_NAMES = {"scale", "offset"};
constexpr Params NEW_PARAMS = {"ImagePointTransform", NEW_NAMES, 2};

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, NEW_PARAMS, a)) return nullptr;
  double scale = 0, offset = 0;
  if (!arg_double(a[0], NEW_PARAMS, "scale", &scale)) return nullptr;
  if (!arg_double(a[1], NEW_PARAMS, "offset", &offset)) return nullptr;
  return make(type, scale, offset);
}

// Scale and offset of a transform, read under a shared hold.
bool read_fields(PyObject* o, double* scale, double* offset) {
  // The cast is unchecked: o must already be known to be a transform, by is_point_transform or
  // because the type's own slot was called.
  auto* t = reinterpret_cast<PyPointTransform*>(o);
  SharedHold hold(t->holds);
  if (!hold.ok()) return false;
  *scale = t->scale;
  *offset = t->offset;
  return true;
}

enum class Op { Add, Sub, Mul, Div };

// Python calls the same slot for x - 3 and 3 - x, so either side may be the transform. The left
// one is tried first, which also covers two transforms.
PyObject* arith(PyObject* l, PyObject* r, Op op) {
  if (is_point_transform(l)) {
    double s = 0, o = 0;
    if (!read_fields(l, &s, &o)) return nullptr;
    PointTransformOperand b;
    if (!point_transform_operand(r, &b)) return nullptr;
    const double n = b.number;
    switch (op) {
      // Two transforms add field by field: (2, 1) + (3, 4) is (5, 5). A number moves the offset
      // alone.
      case Op::Add:
        return b.is_transform ? new_point_transform(s + b.scale, o + b.offset)
                              : new_point_transform(s, o + n);
      case Op::Sub:
        return b.is_transform ? new_point_transform(s - b.scale, o - b.offset)
                              : new_point_transform(s, o - n);
      case Op::Mul:
        // The product of two transforms would hold a squared pixel value, which a scale and an
        // offset cannot express.
        if (b.is_transform) return fail_with(PyExc_TypeError, "cannot multiply two point transforms");
        // A factor applies to both fields: (2v + 1) * 3 is 6v + 3.
        return new_point_transform(s * n, o * n);
      case Op::Div:
        if (b.is_transform) return fail_with(PyExc_TypeError, "cannot divide by a point transform");
        // -0.0 compares equal too; a NaN divisor goes through.
        if (n == 0.0) return fail_with(PyExc_ZeroDivisionError, "float division by zero");
        return new_point_transform(s / n, o / n);
    }
  }
  // The left side is no transform here, so a can only be a number and a.is_transform needs no
  // test.
  if (is_point_transform(r)) {
    double s = 0, o = 0;
    if (!read_fields(r, &s, &o)) return nullptr;
    PointTransformOperand a;
    if (!point_transform_operand(l, &a)) return nullptr;
    const double n = a.number;
    switch (op) {
      case Op::Add: return new_point_transform(s, o + n);
      // The number comes first, so the scale changes sign: 10 - (2v + 1) gives scale -2 and offset
      // 9.
      case Op::Sub: return new_point_transform(-s, n - o);
      case Op::Mul: return new_point_transform(s * n, o * n);
      // A number divided by a transform is not of the form v * scale + offset. Declining lets
      // Python raise its usual TypeError.
      case Op::Div: Py_RETURN_NOTIMPLEMENTED;
    }
  }
  Py_RETURN_NOTIMPLEMENTED;
}

PyObject* nb_add(PyObject* l, PyObject* r) { return arith(l, r, Op::Add); }
PyObject* nb_sub(PyObject* l, PyObject* r) { return arith(l, r, Op::Sub); }
PyObject* nb_mul(PyObject* l, PyObject* r) { return arith(l, r, Op::Mul); }
PyObject* nb_div(PyObject* l, PyObject* r) { return arith(l, r, Op::Div); }

PyObject* nb_neg(PyObject* self) {
  double s = 0, o = 0;
  if (!read_fields(self, &s, &o)) return nullptr;
  return new_point_transform(-s, -o);
}

PyMemberDef MEMBERS[] = {
    {"scale", T_DOUBLE, offsetof(PyPointTransform, scale), READONLY, nullptr},
    {"offset", T_DOUBLE, offsetof(PyPointTransform, offset), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "ImagePointTransform(scale, offset)\n--\n\n"
                    "Temporary affine transform object passed to scalar Image.point callables.\n"
                    "The host package uses it to recognise expressions such as x + 1 and\n"
                    "x * 0.5 without enumerating a byte lookup table. It is an adapter only;\n"
                    "the resulting scale and offset are applied by the native core.")},
    {Py_tp_new, slot<tp_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_heap_object)},
    {Py_tp_members, MEMBERS},
    {Py_nb_add, slot<nb_add>()},
    {Py_nb_subtract, slot<nb_sub>()},
    {Py_nb_multiply, slot<nb_mul>()},
    {Py_nb_true_divide, slot<nb_div>()},
    {Py_nb_negative, slot<nb_neg>()},
    {0, nullptr},
};

// The type object is not built here but by the first get(). Python code may subclass it.
TypeCell g_type("_core_parallel.ImagePointTransform", sizeof(PyPointTransform),
                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, SLOTS);

}  // namespace

PyObject* point_transform_type(PyObject* module) { return g_type.get(module); }

bool is_point_transform(PyObject* o) { return g_type.instance(o); }

PyObject* new_point_transform(double scale, double offset) {
  PyObject* type = point_transform_type();
  if (!type) return nullptr;
  return make(reinterpret_cast<PyTypeObject*>(type), scale, offset);
}

bool point_transform_operand(PyObject* o, PointTransformOperand* out) {
  // Tested before the float conversion, which would refuse a transform because the type defines no
  // __float__.
  if (is_point_transform(o)) {
    out->is_transform = true;
    return read_fields(o, &out->scale, &out->offset);
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    // The host's error gives way to the fixed text, so even 10**400, which overflows a double, is
    // reported as not numeric. An interrupt is set aside instead and must not be reworded.
    if (!drop_ordinary_error()) return false;
    PyErr_SetString(PyExc_TypeError, "point transform operands must be numeric");
    return false;
  }
  out->is_transform = false;
  out->number = v;
  return true;
}

}  // namespace quarne_py
