// Image methods that analyse pixels. Each takes its hold on the receiver,
// converts its arguments, computes with the interpreter lock released and
// builds the Python result after taking the lock back.
#include "quarne_py/image_analysis.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "common/format.h"
#include "quarne/image/color_counts.h"
#include "quarne/image/pixel_extent.h"
#include "quarne/image/pixel_stats.h"
#include "quarne/ops/histogram.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_converters.h"
#include "quarne_py/image_object.h"
#include "quarne_py/result_converters.h"

namespace quarne_py::image_analysis {

using quarne::Image;

namespace {

// Turns pixel analyses into Python numbers, lists and tuples. An entry point matches its arguments
// against a Params table, then gives analyse three callables: prepare fills C++ locals from the
// Python arguments, core computes from them and the image, and build makes the Python value. The
// locals live in the entry point's frame and are captured by reference, which works because
// analyse runs the three in that order before it returns. Some entry points ask for an exclusive
// hold and others for a shared one. The helpers return null with a Python error set when they
// fail.
constexpr const char* MAXCOLORS_NAMES[] = {"maxcolors"};
constexpr Params GETCOLORS_PARAMS = {"getcolors_formatted", MAXCOLORS_NAMES, 1};
constexpr const char* MASK_NAMES[] = {"mask"};
constexpr Params HISTOGRAM_PARAMS = {"histogram_with_input", MASK_NAMES, 0};
constexpr Params STAT_PARAMS = {"stat_formatted", MASK_NAMES, 0};
constexpr Params ENTROPY_PARAMS = {"entropy_with_input", MASK_NAMES, 0};
constexpr Params EXTREMA_PARAMS = {"getextrema_formatted", {}, 0};
constexpr Params PROJECTION_PARAMS = {"getprojection", {}, 0};
constexpr const char* BBOX_NAMES[] = {"alpha_only"};
constexpr Params BBOX_PARAMS = {"getbbox", BBOX_NAMES, 1};

// Words the error as Python does for a missing attribute: a type name of int gives "'int' object
// has no attribute 'load'".
PyObject* no_load_error(const TypeName& t) {
  PyErr_SetString(PyExc_AttributeError,
                  common::format("'{}' object has no attribute 'load'", t.name).c_str());
  return nullptr;
}

// The mask of a converter's answer, or the AttributeError for a type name.
bool mask_or_error(std::variant<Absent, Image, TypeName>& in, std::optional<Image>* out) {
  if (auto* t = std::get_if<TypeName>(&in)) {
    no_load_error(*t);
    return false;
  }
  // Absent matches neither test, so *out stays empty and the core is told there is no mask.
  if (auto* im = std::get_if<Image>(&in)) *out = std::move(*im);
  return true;
}

template <class T>
PyObject* int_list(const std::vector<T>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(v[i]);
    // An early return drops the list through its Ref, along with the items stored so far; the
    // slots not yet filled are null, which list deallocation accepts.
    if (!item) return nullptr;
    // PyList_SET_ITEM takes over the reference, so item must not be released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Reads the same 32 bits in the way the kind asks for: 0xFFFFFFFF is -1 for Int but 4294967295 in
// the default case, and 0x3F800000 is 1.0 for Float.
PyObject* color_value(const quarne::image::ColorCounts& c, std::uint32_t bits) {
  using Kind = quarne::image::ColorCounts::Kind;
  switch (c.kind) {
    case Kind::Int: return PyLong_FromLong(static_cast<std::int32_t>(bits));
    case Kind::Float: {
      float f;
      // Copying the bytes reinterprets them without breaking the aliasing rules, as a pointer cast
      // would.
      std::memcpy(&f, &bits, 4);
      return PyFloat_FromDouble(f);
    }
    default: return PyLong_FromUnsignedLong(bits);
  }
}

// A tuple of the given new references (stolen), kept out of the cyclic
// collector: it holds only numbers and such tuples, so it can be in no cycle.
// Without this a list of millions of colours makes every young collection
// walk the tuples built so far.
PyObject* untracked_tuple(std::initializer_list<PyObject*> items) {
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  bool ok = static_cast<bool>(t);
  for (PyObject* item : items) {
    // A null item is a creation that failed with its error set. From then on nothing more is
    // stored and each later item is released, while the items already stored go when the tuple is
    // dropped. Callers can therefore pass creation calls straight in without checking them.
    if (!item) ok = false;
    if (ok) {
      PyTuple_SET_ITEM(t.get(), i++, item);
    } else {
      Py_XDECREF(item);
    }
  }
  if (!ok) return nullptr;
  PyObject_GC_UnTrack(t.get());
  return t.release();
}

// Builds a list of (count, colour) pairs. For Kind::Tuple the colour is itself a tuple of two,
// three or four ints, so a count of 5 with three bands 255, 0, 0 becomes (5, (255, 0, 0)); for the
// other kinds it is a single number from color_value.
PyObject* colors_to_python(const quarne::image::ColorCounts& c) {
  const bool tuples = c.kind == quarne::image::ColorCounts::Kind::Tuple;
  const std::size_t n = tuples ? c.tuples.size() : c.scalars.size();
  // The entries are made before the list, so no collection walks a growing list.
  std::vector<Ref> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* pair = nullptr;
    if (tuples) {
      const auto& e = c.tuples[i];
      PyObject* value = nullptr;
      switch (e.bands) {
        case 2:
          value = untracked_tuple({PyLong_FromLong(e.value[0]), PyLong_FromLong(e.value[1])});
          break;
        case 3:
          value = untracked_tuple({PyLong_FromLong(e.value[0]), PyLong_FromLong(e.value[1]),
                                   PyLong_FromLong(e.value[2])});
          break;
        default:
          value = untracked_tuple({PyLong_FromLong(e.value[0]), PyLong_FromLong(e.value[1]),
                                   PyLong_FromLong(e.value[2]), PyLong_FromLong(e.value[3])});
      }
      // value may be null here. untracked_tuple then releases the count and returns null, so the
      // inner failure needs no check of its own.
      pair = untracked_tuple({PyLong_FromUnsignedLong(e.count), value});
    } else {
      pair = untracked_tuple({PyLong_FromUnsignedLong(c.scalars[i].first),
                              color_value(c, c.scalars[i].second)});
    }
    if (!pair) return nullptr;
    // Ownership passes to the vector, so an early return in a later round releases the pairs made
    // so far.
    items.push_back(Ref::steal(pair));
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  // release gives each reference to the list; without it the Ref in items would drop it a second
  // time.
  for (std::size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return list.release();
}

// The L format reads a long long from the variable arguments, so the casts must stay whatever the
// field type is.
PyObject* range_to_python(const quarne::image::IntRange& r) {
  return Py_BuildValue("(LL)", static_cast<long long>(r.first), static_cast<long long>(r.second));
}

// The shape of the answer follows the variant. Without extrema, one band gives None and three
// bands give (None, None, None). One integer or float range gives a flat pair such as (0, 255),
// and band ranges give a tuple of pairs such as ((0, 255), (3, 90)).
PyObject* extrema_to_python(const quarne::image::Extrema& e) {
  using namespace quarne::image;
  if (const auto* none = std::get_if<NoExtrema>(&e)) {
    if (none->bands == 1) Py_RETURN_NONE;
    Ref t = Ref::steal(PyTuple_New(none->bands));
    if (!t) return nullptr;
    // PyTuple_SET_ITEM steals a reference, so each slot needs its own new reference to None.
    for (std::uint32_t i = 0; i < none->bands; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(Py_None));
    return t.release();
  }
  if (const auto* r = std::get_if<IntRange>(&e)) return range_to_python(*r);
  if (const auto* f = std::get_if<FloatRange>(&e)) return Py_BuildValue("(dd)", f->first, f->second);
  // The earlier tests have returned for the other alternatives handled here; std::get throws if
  // the variant holds anything but BandRanges.
  const auto& bands = std::get<BandRanges>(e);
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(bands.size())));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    PyObject* item = range_to_python(bands[i]);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), item);
  }
  return t.release();
}

// Takes the receiver's hold, runs `prepare` (argument conversion, lock held;
// false means an error is set), then `core` with the lock released, and
// hands the core's Result to `build` with the lock back and the hold kept.
template <Hold H, class Prepare, class Core, class Build>
PyObject* analyse(PyObject* self, Prepare&& prepare, Core&& core, Build&& build) {
  PyImage* o = as_image(self);
  // Kept as one lambda so that both hold kinds run the same steps. A false from prepare and a null
  // from build both mean that a Python error is already set, while a failed core still has to be
  // raised here.
  auto run = [&]() -> PyObject* {
    if (!prepare()) return nullptr;
    // core runs without the interpreter lock, so it must not touch Python objects; whatever it
    // needs from them has to be copied out by prepare.
    auto r = without_gil([&] { return core(static_cast<const Image&>(o->image)); });
    if (!r) return raise_error(std::move(r.error()));
    return build(*r);
  };
  // The two hold types differ, so each branch declares its own. run must be called inside the
  // branch, since the hold ends with that scope.
  if constexpr (H == Hold::Shared) {
    SharedHold hold(o->holds);
    if (!hold.ok()) return nullptr;
    return run();
  } else {
    ExclusiveHold hold(o->holds);
    if (!hold.ok()) return nullptr;
    return run();
  }
}

}  // namespace

// Arguments are matched before the hold is taken, so a wrong call fails without touching the
// receiver. An empty answer from the core becomes None, which a caller can tell from an empty
// list.
PyObject* getcolors_formatted(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, GETCOLORS_PARAMS, a)) return nullptr;
  // Used when absent accepts the argument, because arg_i32 is then skipped and leaves this value
  // alone.
  std::int32_t maxcolors = 256;
  return analyse<Hold::Exclusive>(
      self, [&] { return absent(a[0]) || arg_i32(a[0], GETCOLORS_PARAMS, "maxcolors", &maxcolors); },
      [&](const Image& im) { return quarne::image::getcolors(im, maxcolors); },
      [](const std::optional<quarne::image::ColorCounts>& c) -> PyObject* {
        if (!c) Py_RETURN_NONE;
        return colors_to_python(*c);
      });
}

PyObject* histogram_with_input(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, HISTOGRAM_PARAMS, a)) return nullptr;
  // Declared outside the callables because prepare fills it and core reads it later with the lock
  // released.
  std::optional<Image> mask;
  return analyse<Hold::Shared>(
      self,
      [&] {
        // The && chain stops at the first step that fails, so only that step's Python error is
        // set.
        AnalysisMask m;
        return refuse_bare_image(a[0], HISTOGRAM_PARAMS, "mask") &&
               image_analysis_mask_from_python(a[0], &m) && mask_or_error(m, &mask);
      },
      [&](const Image& im) { return quarne::analysis::histogram_with_mask(im, mask); },
      [](const quarne::analysis::Counts& c) { return int_list(c); });
}

// The result is handed to build by mutable reference so that it can be moved into the converter.
PyObject* stat_formatted(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, STAT_PARAMS, a)) return nullptr;
  std::optional<Image> mask;
  return analyse<Hold::Shared>(
      self,
      [&] {
        // This method converts its mask with a different function from histogram_with_input and
        // entropy_with_input, but the answer fits the same variant, so mask_or_error serves all
        // three.
        ImageOpsMask m;
        return refuse_bare_image(a[0], STAT_PARAMS, "mask") && imageops_mask_from_python(a[0], &m) &&
               mask_or_error(m, &mask);
      },
      [&](const Image& im) { return quarne::image::stat_with_mask(im, mask); },
      [](quarne::image::StatResult& r) { return stat_result_to_python(std::move(r)); });
}

PyObject* getextrema_formatted(PyObject* self, PyObject* args, PyObject* kwargs) {
  // No parameters are declared, so there is no slot array to fill and null is passed for it.
  if (!match_args(args, kwargs, EXTREMA_PARAMS, nullptr)) return nullptr;
  return analyse<Hold::Shared>(
      self, [] { return true; }, [](const Image& im) { return quarne::image::getextrema(im); },
      [](const quarne::image::Extrema& e) { return extrema_to_python(e); });
}

PyObject* getprojection(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!match_args(args, kwargs, PROJECTION_PARAMS, nullptr)) return nullptr;
  return analyse<Hold::Exclusive>(
      self, [] { return true; }, [](const Image& im) { return quarne::image::getprojection(im); },
      [](const quarne::image::Projection& p) -> PyObject* {
        Ref cols = Ref::steal(int_list(p.columns));
        Ref rows = Ref::steal(int_list(p.rows));
        // Both lists are attempted before the test; if one failed, the Ref of the other releases
        // it.
        if (!cols || !rows) return nullptr;
        // PyTuple_Pack takes its own references, unlike PyTuple_SET_ITEM, so the two Refs still
        // release theirs.
        return PyTuple_Pack(2, cols.get(), rows.get());
      });
}

PyObject* getbbox(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, BBOX_PARAMS, a)) return nullptr;
  bool alpha_only = true;  // None behaves as True
  // For None the || stops before arg_bool, which leaves alpha_only true.
  return analyse<Hold::Shared>(
      self, [&] { return a[0] == Py_None || arg_bool(a[0], BBOX_PARAMS, "alpha_only", &alpha_only); },
      [&](const Image& im) { return quarne::image::getbbox(im, alpha_only); },
      [](const std::optional<quarne::image::BBox>& b) -> PyObject* {
        if (!b) Py_RETURN_NONE;
        // Each k reads an unsigned long, so the casts must match the format. The order is left,
        // upper, right, lower.
        return Py_BuildValue("(kkkk)", static_cast<unsigned long>(b->left),
                             static_cast<unsigned long>(b->upper), static_cast<unsigned long>(b->right),
                             static_cast<unsigned long>(b->lower));
      });
}

// Follows the same mask steps as histogram_with_input, but asks for an exclusive hold, and its
// result is one Python float.
PyObject* entropy_with_input(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, ENTROPY_PARAMS, a)) return nullptr;
  std::optional<Image> mask;
  return analyse<Hold::Exclusive>(
      self,
      [&] {
        AnalysisMask m;
        return refuse_bare_image(a[0], ENTROPY_PARAMS, "mask") &&
               image_analysis_mask_from_python(a[0], &m) && mask_or_error(m, &mask);
      },
      [&](const Image& im) { return quarne::image::entropy_with_mask(im, mask); },
      [](double v) { return PyFloat_FromDouble(v); });
}

}  // namespace quarne_py::image_analysis
