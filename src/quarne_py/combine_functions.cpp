// Module functions that merge bands, blend and composite images. Each
// records one operation on a new pipeline image; no pixel is computed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/format.h"
#include "quarne/mode.h"
#include "quarne/ops/alpha_composite.h"
#include "quarne/ops/combine.h"
#include "quarne/ops/module_fns.h"
#include "quarne_py/bindings.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/function_args.h"
#include "quarne_py/image_converters.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"

namespace quarne_py {

namespace {

using quarne::Image;
using quarne::Result;
namespace qo = quarne::ops;

// Runs a front over cloned images; a mode or size that has to be computed is
// never waited for with the interpreter lock held.
template <class F>
PyObject* run_front(std::initializer_list<const Image*> images, F&& front) {
  // One image that may still need computing is enough to run the front without the lock. The front
  // must then touch no Python object: the callers' lambdas use only C++ images and numbers from
  // their own stack frames, which outlive this call.
  bool release = false;
  for (const Image* im : images) release = release || may_compute_pixels(*im);
  return image_result(release ? without_gil(front) : front());
}

constexpr std::array<const char*, 2> MERGE_NAMES = {"mode", "bands"};
constexpr Params MERGE_PARAMS = noted({"image_merge", MERGE_NAMES, 2});

PyObject* image_merge(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::string mode;
  // The mode is read before the bands are iterated, so a bad mode is reported before an iterator
  // can run Python code.
  if (!match_args(args, kwargs, MERGE_PARAMS, a) ||
      !image_io::arg_str(a[0], MERGE_PARAMS, "mode", &mode)) {
    return nullptr;
  }
  Ref it = Ref::steal(PyObject_GetIter(a[1]));
  if (!it) return nullptr;
  // Every item is read before anything is judged. A count above the most
  // bands of any mode is refused whatever the items are, so only the first
  // few are kept; the rest are read and counted.
  std::vector<std::variant<Image, TypeName>> items;
  std::uint64_t count = 0;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    // The count goes up before the comparison, so exactly MAX_MODE_BANDS items can be kept. Later
    // items still pass through the same checks below and can still raise.
    const bool keep = ++count <= quarne::MAX_MODE_BANDS;
    std::optional<Image> image;
    if (!refuse_bare_image(item.get(), MERGE_PARAMS, "bands") || !image_from_python(item.get(), &image))
      return nullptr;
    if (image) {
      if (keep) items.emplace_back(std::move(*image));
    } else {
      // An item that is no image is not an error yet. Only its type name is kept for a later
      // message, so the item itself can be released at once.
      PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(item.get()));
      Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
      std::string text;
      if (!name || !str_of(name.get(), &text)) return nullptr;
      if (keep) items.emplace_back(TypeName{std::move(text)});
    }
  }
  // PyIter_Next returns null both at the end and on an error, and only the error indicator tells
  // them apart.
  if (PyErr_Occurred()) return nullptr;
  // Clamped rather than cut: a count of 4294967297 would otherwise turn into 1 and look like a
  // single band.
  const auto bands_given = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
  // The shape is judged before the item types, so a wrong band count wins over an item that is no
  // image. Past this check items holds everything that was given, since a count over the limit has
  // been refused.
  if (auto ok = qo::module_fns::validate_merge_shape(mode, bands_given); !ok)
    return raise_error(std::move(ok.error()));
  std::vector<Image> bands;
  bands.reserve(items.size());
  for (auto& item : items) {
    // The first item in the given order that is no image decides the message.
    if (auto* t = std::get_if<TypeName>(&item)) {
      return fail_with(PyExc_AttributeError,
                       common::format("'{}' object has no attribute 'load'", t->name).c_str());
    }
    bands.push_back(std::move(std::get<Image>(item)));
  }
  bool release = false;
  // This has to look at the bands before front runs, because front moves them away. For the same
  // reason front may be called only once.
  for (const Image& b : bands) release = release || may_compute_pixels(b);
  auto front = [&] { return qo::combine::merge(mode, std::move(bands)); };
  return image_result(release ? without_gil(front) : front());
}

constexpr std::array<const char*, 3> BLEND_NAMES = {"image1", "image2", "alpha"};
constexpr Params BLEND_PARAMS = noted({"image_blend", BLEND_NAMES, 3});

PyObject* image_blend(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  double alpha = 0;
  std::optional<Image> image1, image2;
  // The checks run in this order and the first failure returns. Both image arguments are looked at
  // before alpha is read, and image1 and image2 are filled only after alpha has converted, so the
  // dereferences below rely on all six having passed.
  if (!match_args(args, kwargs, BLEND_PARAMS, a) ||
      !arg_image_object(a[0], BLEND_PARAMS, "image1") ||
      !arg_image_object(a[1], BLEND_PARAMS, "image2") ||
      !arg_double(a[2], BLEND_PARAMS, "alpha", &alpha) ||
      !arg_image(a[0], BLEND_PARAMS, "image1", &image1) ||
      !arg_image(a[1], BLEND_PARAMS, "image2", &image2)) {
    return nullptr;
  }
  return run_front({&*image1, &*image2},
                   [&] { return qo::module_fns::blend(*image1, *image2, alpha); });
}

constexpr std::array<const char*, 2> ALPHA_NAMES = {"image1", "image2"};
constexpr Params ALPHA_PARAMS = noted({"image_alpha_composite", ALPHA_NAMES, 2});

PyObject* image_alpha_composite(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::optional<Image> image1, image2;
  if (!match_args(args, kwargs, ALPHA_PARAMS, a) ||
      !arg_image_object(a[0], ALPHA_PARAMS, "image1") ||
      !arg_image_object(a[1], ALPHA_PARAMS, "image2") ||
      !arg_image(a[0], ALPHA_PARAMS, "image1", &image1) ||
      !arg_image(a[1], ALPHA_PARAMS, "image2", &image2)) {
    return nullptr;
  }
  // The composite is written into a copy, so the caller's image1 stays as it was. The return type
  // is spelled out because one path returns a failure and the other an Image.
  return run_front({&*image1, &*image2}, [&]() -> Result<Image> {
    Image dest = image1->copy();
    if (auto ok = qo::alpha_composite(dest, *image2); !ok) return quarne::fail(std::move(ok.error()));
    return dest;
  });
}

constexpr std::array<const char*, 3> COMPOSITE_NAMES = {"image1", "image2", "mask"};
constexpr Params COMPOSITE_PARAMS = noted({"image_composite", COMPOSITE_NAMES, 3});

PyObject* image_composite(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  std::optional<Image> image1, image2, mask;
  if (!match_args(args, kwargs, COMPOSITE_PARAMS, a) ||
      !arg_image_object(a[0], COMPOSITE_PARAMS, "image1") ||
      !arg_image_object(a[1], COMPOSITE_PARAMS, "image2") ||
      !arg_image_object(a[2], COMPOSITE_PARAMS, "mask") ||
      !arg_image(a[0], COMPOSITE_PARAMS, "image1", &image1) ||
      !arg_image(a[1], COMPOSITE_PARAMS, "image2", &image2) ||
      !arg_image(a[2], COMPOSITE_PARAMS, "mask", &mask)) {
    return nullptr;
  }
  // The mask is listed too: a mask that still has to be computed is reason enough to release the
  // lock.
  return run_front({&*image1, &*image2, &*mask},
                   [&] { return qo::combine::composite(*image1, *image2, *mask); });
}

}  // namespace

// The docstring starts with the name and signature followed by "--" and a blank line, the form
// from which Python fills __text_signature__. For example, image_blend gives "image_blend(image1,
// image2, alpha)". The parameter names are typed by hand and must match the *_NAMES arrays.
#define QUARNE_FN(DEF, fname, sig) QUARNE_KW_FUNCTION(DEF, fname, #fname sig "\n--\n\n")
QUARNE_FN(IMAGE_MERGE_DEF, image_merge, "(mode, bands)");
QUARNE_FN(IMAGE_BLEND_DEF, image_blend, "(image1, image2, alpha)");
QUARNE_FN(IMAGE_ALPHA_COMPOSITE_DEF, image_alpha_composite, "(image1, image2)");
QUARNE_FN(IMAGE_COMPOSITE_DEF, image_composite, "(image1, image2, mask)");
#undef QUARNE_FN

}  // namespace quarne_py
