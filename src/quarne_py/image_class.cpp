// The Image class: constructor, representation, properties and the table of
// its methods.
#include <array>
#include <cstdint>
#include <new>
#include <string>

#include "common/format.h"
#include "kestrine/types/format.h"
#include "quarne_py/backend_functions.h"
#include "quarne_py/bindings.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_analysis.h"
#include "quarne_py/image_bands.h"
#include "quarne_py/image_compositing.h"
#include "quarne_py/image_convert.h"
#include "quarne_py/image_geometry.h"
#include "quarne_py/image_enhance.h"
#include "quarne_py/image_filter.h"
#include "quarne_py/image_io.h"
#include "quarne_py/image_object.h"
#include "quarne_py/image_palette.h"
#include "quarne_py/image_transform.h"
#include "quarne_py/image_pixels.h"
#include "quarne_py/image_point.h"

namespace quarne_py {

namespace {

// Builds the Python type for images and the objects of that type. Python code reaches alloc_with
// through tp_new, C++ results through image_result and wrap_image. It constructs the image and its
// holds with placement new, because tp_alloc runs no C++ constructors, and tp_dealloc destroys the
// image by hand for the same reason. get_size, get_mode and tp_repr copy the image and put their
// question to the copy through query_image, so a failure there becomes an exception or, in
// tp_repr, substitute text. GETSET and METHODS feed SLOTS, from which g_type makes the type.
PyObject* alloc_with(PyTypeObject* type, quarne::Image image) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* o = as_image(self);
  new (&o->image) quarne::Image(std::move(image));
  new (&o->holds) Holds();
  return self;
}

constexpr Params NEW_PARAMS = {"Image", {}, 0};

// Accepts no arguments, so match_args gets no output array. The new object holds a 1x1 RGB image
// and therefore always has a valid image to query and destroy. Passing on type, not the base type,
// lets a Python subclass get an instance of its own class.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!match_args(args, kwargs, NEW_PARAMS, nullptr)) return nullptr;
  auto made = quarne::Image::new_image("RGB", 1, 1, 0);
  if (!made) return raise_error(std::move(made.error()));
  return alloc_with(type, std::move(*made));
}

// The destructor must run before free_heap_object, which gives up the memory the image lives in.
void tp_dealloc(PyObject* self) {
  as_image(self)->image.~Image();
  free_heap_object(self);
}

// Empty when the image records no format. The callers word that differently: tp_repr prints
// Unknown, get_format returns None.
std::optional<std::string> format_name(const quarne::Image& image) {
  const auto& f = image.format();
  if (!f) return std::nullopt;
  return std::string(kestrine::display_name(*f));
}

// The representation and the properties are reads: they take no hold (see
// Hold::None) and work on a copy of the image.
PyObject* tp_repr(PyObject* self) {
  const quarne::Image image = as_image(self)->image;
  auto size = query_image(image, [](const quarne::Image& im) { return im.size(); });
  // A size that cannot be read ends in this text and not in an exception, so printing a broken
  // image still works. A mode that fails after that shows as "?".
  if (!size) return PyUnicode_FromString("<Image [error loading]>");
  auto mode = query_image(image, [](const quarne::Image& im) { return im.mode(); });
  const std::string format = format_name(image).value_or("Unknown");
  return to_str(common::format("<Image size={}x{} mode={} format={}>", size->first, size->second,
                               mode ? quarne::mode_text(*mode) : std::string_view("?"), format));
}

// size, width and height: the getter's closure says which part to return.
enum SizePart : std::intptr_t { WHOLE, WIDTH, HEIGHT };

PyObject* get_size(PyObject* self, void* part) {
  const quarne::Image image = as_image(self)->image;
  auto size = query_image(image, [](const quarne::Image& im) { return im.size(); });
  if (!size) return raise_error(std::move(size.error()));
  // The closure pointer is not an address: GETSET stores a SizePart cast to void*, and this cast
  // turns it back into the number.
  switch (reinterpret_cast<std::intptr_t>(part)) {
    case WIDTH: return PyLong_FromUnsignedLong(size->first);
    case HEIGHT: return PyLong_FromUnsignedLong(size->second);
    default:
      // The k format takes an unsigned long from the variable arguments, where nothing converts
      // the type, so both casts are needed.
      return Py_BuildValue("(kk)", static_cast<unsigned long>(size->first),
                           static_cast<unsigned long>(size->second));
  }
}

PyObject* get_mode(PyObject* self, void*) {
  const quarne::Image image = as_image(self)->image;
  auto mode = query_image(image, [](const quarne::Image& im) { return im.mode(); });
  if (!mode) return raise_error(std::move(mode.error()));
  return to_str(quarne::mode_text(*mode));
}

PyObject* get_format(PyObject* self, void*) {
  auto name = format_name(as_image(self)->image);
  if (!name) Py_RETURN_NONE;
  return to_str(*name);
}

PyGetSetDef GETSET[] = {
    {"size", entry<get_size>, nullptr, nullptr, reinterpret_cast<void*>(WHOLE)},
    {"width", entry<get_size>, nullptr, nullptr, reinterpret_cast<void*>(WIDTH)},
    {"height", entry<get_size>, nullptr, nullptr, reinterpret_cast<void*>(HEIGHT)},
    {"mode", entry<get_mode>, nullptr, nullptr, nullptr},
    {"format", entry<get_format>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The methods of Image; each docstring starts with its text signature.
PyMethodDef METHODS[] = {
    QUARNE_IMAGE_IO_METHODS,
    QUARNE_IMAGE_CONVERT_METHODS,
    QUARNE_IMAGE_ANALYSIS_METHODS,
    QUARNE_IMAGE_PALETTE_METHODS,
    QUARNE_IMAGE_GEOMETRY_METHODS,
    QUARNE_IMAGE_TRANSFORM_METHODS,
    QUARNE_IMAGE_FILTER_METHODS,
    QUARNE_IMAGE_ENHANCE_METHODS,
    QUARNE_IMAGE_POINT_METHODS,
    QUARNE_IMAGE_PIXEL_METHODS,
    QUARNE_IMAGE_COMPOSITING_METHODS,
    QUARNE_IMAGE_BANDS_METHODS,
    QUARNE_IMAGE_BACKEND_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// tp_new and tp_repr go in through slot<>, while tp_dealloc, which returns nothing, is cast
// directly. The entry with id 0 ends the table.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Image()\n--\n\n")},
    {Py_tp_new, slot<tp_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
    {Py_tp_repr, slot<tp_repr>()},
    {Py_tp_getset, GETSET},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

// sizeof(PyImage) makes tp_alloc reserve room for the members alloc_with constructs. BASETYPE
// permits subclassing from Python.
TypeCell g_type("_core_parallel.Image", sizeof(PyImage),
                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, SLOTS);

}  // namespace

PyObject* image_type(PyObject* module) { return g_type.get(module); }

bool is_image(PyObject* o) { return g_type.instance(o); }

// Turns the outcome of a core call into what a method returns: a new image object, or nullptr with
// the error raised.
PyObject* image_result(quarne::Result<quarne::Image> r) {
  if (!r) return raise_error(std::move(r.error()));
  return wrap_image(std::move(*r));
}

// Takes over the image. The result has the type from image_type(), even when the method ran on an
// instance of a subclass.
PyObject* wrap_image(quarne::Image image) {
  PyObject* type = image_type();
  if (!type) return nullptr;
  return alloc_with(reinterpret_cast<PyTypeObject*>(type), std::move(image));
}

}  // namespace quarne_py
