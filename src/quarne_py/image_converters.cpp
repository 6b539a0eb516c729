/*
 * Turns host objects that carry a native image in an attribute into image copies or mask
 * arguments. The lookup yields an empty Ref for "no image"; the copy and both mask converters
 * build on it and report that case through their output, keeping a false return for failures. The
 * two masks differ in how they treat false values.
 */
#include "quarne_py/image_converters.h"

#include <utility>

#include "quarne_py/image_object.h"

namespace quarne_py {

Ref wrapped_image(PyObject* obj) {
  Ref inner = Ref::steal(PyObject_GetAttrString(obj, "_inner_image"));
  if (!inner) drop_ordinary_error();
  return inner && is_image(inner.get()) ? std::move(inner) : Ref();
}

bool refuse_bare_image(PyObject* obj, const Params& p, const char* name) {
  // A native Image that itself carries a wrapped image passes too.
  return !obj || !is_image(obj) || wrapped_image(obj) ||
         arg_type_error(p, name, WRAPPED_IMAGE, obj);
}

bool image_from_python(PyObject* obj, std::optional<quarne::Image>* out) {
  *out = std::nullopt;
  Ref inner = wrapped_image(obj);
  if (!inner) return true;
  PyImage* o = as_image(inner.get());
  // The hold must span the clone below.
  SharedHold hold(o->holds);
  if (!hold.ok()) return false;
  *out = o->image.clone();
  return true;
}

bool image_analysis_mask_from_python(PyObject* obj, AnalysisMask* out) {
  if (absent(obj)) {
    *out = Absent{};
    return true;
  }
  // Truth testing can run Python code and raise, hence the negative case.
  const int truthy = PyObject_IsTrue(obj);
  if (truthy < 0) return false;
  if (!truthy) {
    *out = Absent{};
    return true;
  }
  std::optional<quarne::Image> image;
  if (!image_from_python(obj, &image)) return false;
  if (image) {
    *out = std::move(*image);
    return true;
  }
  *out = TypeName{type_name(obj)};
  return true;
}

bool imageops_mask_from_python(PyObject* obj, ImageOpsMask* out) {
  if (absent(obj)) {
    *out = Absent{};
    return true;
  }
  std::optional<quarne::Image> image;
  if (!image_from_python(obj, &image)) return false;
  if (image) {
    *out = std::move(*image);
  } else {
    *out = TypeName{type_name(obj)};
  }
  return true;
}

}  // namespace quarne_py
