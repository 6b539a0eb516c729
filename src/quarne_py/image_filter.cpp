/*
 * Turns the filter calls of a Python image into pipeline operations or direct calls to the filter
 * layer. Arguments become plain C++ values first, while the interpreter lock is held. The kernel,
 * box, Gaussian and rank-type calls then go through record, which checks the image mode, builds
 * the operation and pushes it with the lock released. Because of that order, a mode error is
 * reported before a bad size or radius found while building. The filter call differs: it runs the
 * Python code of the filter object and does not release the lock itself.
 */
#include "quarne_py/image_filter.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "quarne/compute/pool_cpu/ops/blur.h"
#include "quarne/ops/filter.h"
#include "quarne/ops/filter_eager.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_filter {

using quarne::Image;
using quarne::Result;
using quarne::ZudError;
namespace front = quarne::ops::filter;

namespace {

constexpr const char* NAME_NAMES[] = {"filter_name"};
// The last number counts the required parameters; the order of the names is the order of the slots
// in each method's a array.
constexpr Params VALIDATE_PARAMS = {"validate_filter", NAME_NAMES, 1};
constexpr const char* TYPE_NAMES[] = {"filter_type"};
constexpr Params FILTER_NAME_PARAMS = {"filter_name", TYPE_NAMES, 1};
constexpr Params FILTER_PARAMS = {"filter", TYPE_NAMES, 1};
constexpr const char* KERNEL_NAMES[] = {"kernel", "scale", "offset", "size"};
constexpr Params KERNEL_PARAMS = {"kernel_filter", KERNEL_NAMES, 4};
constexpr const char* RADIUS_NAMES[] = {"radius"};
constexpr Params BOX_PARAMS = {"box_blur", RADIUS_NAMES, 0};
constexpr Params GAUSSIAN_PARAMS = {"gaussian_blur", RADIUS_NAMES, 0};
constexpr const char* RANK_NAMES[] = {"size", "rank"};
constexpr Params RANK_PARAMS = {"rank_filter", RANK_NAMES, 2};
constexpr const char* SIZE_NAMES[] = {"size"};
constexpr Params MEDIAN_PARAMS = {"median_filter", SIZE_NAMES, 1};
constexpr Params MIN_PARAMS = {"min_filter", SIZE_NAMES, 1};
constexpr Params MAX_PARAMS = {"max_filter", SIZE_NAMES, 1};
constexpr Params MODE_PARAMS = {"mode_filter", SIZE_NAMES, 1};
constexpr const char* UNSHARP_NAMES[] = {"radius", "percent", "threshold"};
constexpr Params UNSHARP_PARAMS = {"unsharp_mask", UNSHARP_NAMES, 3};

// One past the largest std::uint32_t: 4294967295 is accepted and 4294967296 is refused.
constexpr std::int64_t U32_LIMIT = std::int64_t{1} << 32;

// An int argument read as a signed 64-bit value; ints beyond that range are
// pinned to its ends, which every caller treats as out of range.
bool arg_wide_int(PyObject* o, const Params& p, const char* name, std::int64_t* out) {
  // Three outcomes: negative is an error already set, 1 is a stored value, and the rest falls
  // through to find out whether the object is an integer too wide for 64 bits or not an integer.
  const int r = integer_from_python(o, out);
  if (r < 0) return false;
  if (r == 1) return true;
  if (!PyLong_Check(o) && !PyIndex_Check(o)) return int_type_error(p, name, o);
  Ref zero = Ref::steal(PyLong_FromLong(0));
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!zero || !index) return false;
  // The sign is enough to pin the value, so 10**30 becomes the int64 maximum and -10**30 the
  // minimum.
  const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
  if (negative < 0) return false;
  *out = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return true;
}

// True means refusal with OverflowError set, the reverse of the arg_ helpers, where false is the
// failure. Negative values pass, so callers deal with those first.
bool too_large(std::int64_t v) {
  if (v < U32_LIMIT) return false;
  PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
  return true;
}

// A signed 32-bit argument (None gives the default).
bool arg_i32(PyObject* o, const Params& p, const char* name, std::int32_t fallback, std::int32_t* out) {
  if (absent(o)) {
    *out = fallback;
    return true;
  }
  std::int64_t v = 0;
  if (!arg_wide_int(o, p, name, &v)) return false;
  // The comma operator discards what fail_with returns and yields false. 2147483647 is accepted
  // and 2147483648 raises OverflowError.
  if (v > std::numeric_limits<std::int32_t>::max())
    return fail_with(PyExc_OverflowError, "signed integer is greater than maximum"), false;
  if (v < std::numeric_limits<std::int32_t>::min())
    return fail_with(PyExc_OverflowError, "signed integer is less than minimum"), false;
  *out = static_cast<std::int32_t>(v);
  return true;
}

// The window size of the rank-type filters: None gives 3.
bool arg_kernel_size(PyObject* o, const Params& p, std::uint32_t* out) {
  // Negative sizes raise ValueError and sizes from 2**32 up raise OverflowError. Evenness is not
  // looked at here; check_filter_size does that inside record, after the mode check.
  std::int64_t v = 3;
  if (!absent(o) && !arg_wide_int(o, p, "size", &v)) return false;
  if (v < 0) return fail_with(PyExc_ValueError, "bad kernel size"), false;
  if (too_large(v)) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// The low-bit test refuses zero along with the other even sizes. The cap keeps size * size within
// 32 bits: 65535 * 65535 is 4294836225.
Result<void> check_filter_size(std::uint32_t size) {
  if ((size & 1) == 0 || size > 65535) return quarne::fail(ZudError::value("bad filter size"));
  return {};
}

// Records op on the receiver after the mode check under `name`.
template <class MakeOp>
PyObject* record(PyObject* self, const char* name, MakeOp make) {
  // make runs with the interpreter lock released, so it may use captured numbers and vectors but
  // no Python objects.
  auto r = with_receiver<Hold::Shared, Lock::Released>(self, [&](const Image& im) -> Result<Image> {
    if (auto v = front::validate_filter(im, name); !v) return quarne::fail(std::move(v.error()));
    auto op = make();
    if (!op) return quarne::fail(std::move(op.error()));
    return im.push_op(std::move(*op));
  });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

template <class Op>
PyObject* rank_type(PyObject* self, PyObject* args, PyObject* kwargs, const Params& p,
                    const char* name) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, p, a)) return nullptr;
  std::uint32_t size = 0;
  if (!arg_kernel_size(a[0], p, &size)) return nullptr;
  return record(self, name, [&]() -> Result<quarne::PipelineOp> {
    if (auto c = check_filter_size(size); !c) return quarne::fail(std::move(c.error()));
    return quarne::PipelineOp(Op{.size = size});
  });
}

}  // namespace

// Checks without recording: the result is None when the named filter accepts the image, otherwise
// the error is raised.
PyObject* validate_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  std::string name;
  if (!match_args(args, kwargs, VALIDATE_PARAMS, a) ||
      !image_io::arg_str(a[0], VALIDATE_PARAMS, "filter_name", &name))
    return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Held>(
      self, [&](const Image& im) { return query_image(im, [&](const Image& i) { return front::validate_filter(i, name); }); });
  if (!r) return nullptr;
  return image_io::none_result(*r);
}

PyObject* filter_name(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  std::string name;
  if (!match_args(args, kwargs, FILTER_NAME_PARAMS, a) ||
      !image_io::arg_str(a[0], FILTER_NAME_PARAMS, "filter_type", &name))
    return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(
      self, [&](const Image& im) { return front::filter(im, name); });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

// Runs the protocol of Python filter objects: get an instance, learn its name, check the image
// mode, then call _apply with a wrapped clone of the image.
PyObject* filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, FILTER_PARAMS, a)) return nullptr;
  PyImage* o = as_image(self);
  // The hold lasts until return, so it covers the Python code run by the constructor, the
  // attribute reads and _apply.
  SharedHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  // A class is callable and is called without arguments to get an instance; an object that is not
  // callable is used as it is.
  Ref obj = PyCallable_Check(a[0]) ? Ref::steal(PyObject_CallNoArgs(a[0])) : Ref::borrow(a[0]);
  if (!obj) return nullptr;
  std::string name;
  Ref attr = Ref::steal(PyObject_GetAttrString(obj.get(), "name"));
  // A name that is not a str is ignored in favour of the type name, as is a missing one.
  if (attr && PyUnicode_Check(attr.get())) {
    if (!utf8_from_str(attr.get(), &name)) return nullptr;
  } else {
    if (!attr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
    }
    name = type_name(obj.get());
  }
  // Done before _apply is looked up, so an unsupported mode is reported ahead of the TypeError for
  // an object that is no filter.
  auto valid = query_image(o->image, [&](const Image& im) { return front::validate_filter(im, name); });
  if (!valid) return raise_error(std::move(valid.error()));
  Ref apply = Ref::steal(PyObject_GetAttrString(obj.get(), "_apply"));
  if (!apply) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return fail_with(PyExc_TypeError, "filter argument should be ImageFilter.Filter instance or class");
  }
  Ref arg = Ref::steal(wrap_image(o->image.clone()));
  if (!arg) return nullptr;
  Ref result = Ref::steal(PyObject_CallOneArg(apply.get(), arg.get()));
  if (!result) return nullptr;
  if (!is_image(result.get())) {
    PyErr_SetString(PyExc_TypeError, common::format("_apply() must return Image, not {}",
                                                    type_name(result.get()))
                                         .c_str());
    return nullptr;
  }
  // The result is wrapped afresh, so the caller gets a new object even when _apply returns its own
  // argument.
  return wrap_image(as_image(result.get())->image.clone());
}

// None for kernel means all ones, and None for scale means the sum of the coefficients. With size
// (3, 3), offset 0 and both of these None, the scale is 9, so the filter averages nine pixels.
PyObject* kernel_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4] = {};
  if (!match_args(args, kwargs, KERNEL_PARAMS, a)) return nullptr;
  std::optional<std::vector<double>> kernel;
  if (!absent(a[0])) {
    Ref fast = Ref::steal(PySequence_Fast(a[0], ""));
    // A str passes as a sequence, so it is refused by its own test. Errors that
    // drop_ordinary_error does not clear are passed on instead of being replaced by this
    // TypeError.
    if (!fast || PyUnicode_Check(a[0])) {
      if (!drop_ordinary_error()) return nullptr;
      PyErr_SetString(PyExc_TypeError,
                      common::format("kernel_filter() argument 'kernel' must be a sequence of "
                                     "numbers, not {}",
                                     type_name(a[0]))
                          .c_str());
      return nullptr;
    }
    auto& k = kernel.emplace();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      double v = 0;
      if (!arg_double(PySequence_Fast_GET_ITEM(fast.get(), i), KERNEL_PARAMS, "kernel", &v))
        return nullptr;
      k.push_back(v);
    }
  }
  std::optional<double> scale;
  if (!absent(a[1]) && !arg_double(a[1], KERNEL_PARAMS, "scale", &scale.emplace())) return nullptr;
  double offset = 0;
  std::uint32_t w = 0, h = 0;
  if (!arg_double(a[2], KERNEL_PARAMS, "offset", &offset) ||
      !image_io::arg_size(a[3], KERNEL_PARAMS, &w, &h))
    return nullptr;
  return record(self, "Kernel", [&]() -> Result<quarne::PipelineOp> {
    if (w != h || (w != 3 && w != 5)) return quarne::fail(ZudError::value("bad kernel size"));
    const std::size_t n = std::size_t{w} * w;
    std::vector<double> k = kernel ? *kernel : std::vector<double>(n, 1.0);
    // Too many coefficients are refused with the same message: a 5x5 filter needs exactly 25.
    if (k.size() != n) return quarne::fail(ZudError::value("not enough coefficients in kernel"));
    double s = 0;
    if (scale) {
      s = *scale;
    } else {
      for (double v : k) s += v;
    }
    // A kernel summing to zero (an edge detector) is applied undivided.
    if (s == 0.0) s = 1.0;
    if (w == 3) {
      quarne::op::Filter3x3 f;
      for (std::size_t i = 0; i < 9; ++i) f.kernel[i] = static_cast<float>(k[i]);
      f.scale = static_cast<float>(s);
      f.offset = static_cast<float>(offset);
      return quarne::PipelineOp(f);
    }
    quarne::op::Filter5x5 f;
    for (std::size_t i = 0; i < 25; ++i) f.kernel[i] = static_cast<float>(k[i]);
    f.scale = static_cast<float>(s);
    f.offset = static_cast<float>(offset);
    return quarne::PipelineOp(f);
  });
}

PyObject* box_blur(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  std::pair<double, double> radius;
  if (!match_args(args, kwargs, BOX_PARAMS, a) || !blur_radius_pair_from_python(a[0], &radius))
    return nullptr;
  return record(self, "BoxBlur", [&]() -> Result<quarne::PipelineOp> {
    const float rx = static_cast<float>(radius.first), ry = static_cast<float>(radius.second);
    // Tested after narrowing to float, so a double beyond float range is refused as well as NaN
    // and negative values.
    if (!std::isfinite(rx) || rx < 0 || !std::isfinite(ry) || ry < 0)
      return quarne::fail(ZudError::value("radius must be >= 0"));
    const double wide = rx;
    // Equal whole radii become the integer operation; 2.5, or 2 with 3, goes to the separable one
    // with a single pass.
    if (rx == ry && std::trunc(wide) == wide && wide <= 4294967552.0) {
      // The float 4294967296 meets the bound above but does not fit std::uint32_t, and casting it
      // would be undefined, so it is pinned to 4294967295.
      const std::uint32_t r = wide >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(wide);
      return quarne::PipelineOp(quarne::op::BoxBlur{.radius = r});
    }
    return quarne::PipelineOp(quarne::op::BoxBlurSeparable{.radius_x = rx, .radius_y = ry, .passes = 1});
  });
}

PyObject* rank_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!match_args(args, kwargs, RANK_PARAMS, a)) return nullptr;
  std::int64_t size = 3, rank = 0;
  if (!absent(a[0]) && !arg_wide_int(a[0], RANK_PARAMS, "size", &size)) return nullptr;
  if (size < 0) return fail_with(PyExc_ValueError, "bad kernel size");
  if (too_large(size)) return nullptr;
  if (!absent(a[1]) && !arg_wide_int(a[1], RANK_PARAMS, "rank", &rank)) return nullptr;
  if (rank < 0) return fail_with(PyExc_ValueError, "bad rank value");
  if (too_large(rank)) return nullptr;
  return record(self, "RankFilter", [&]() -> Result<quarne::PipelineOp> {
    const auto s = static_cast<std::uint32_t>(size);
    if (auto c = check_filter_size(s); !c) return quarne::fail(std::move(c.error()));
    // The product is taken in 64 bits. Size 3 allows ranks 0 to 8, and an accepted rank fits 32
    // bits since size is at most 65535.
    if (static_cast<std::uint64_t>(rank) >= std::uint64_t{s} * s)
      return quarne::fail(ZudError::value("bad rank value"));
    return quarne::PipelineOp(quarne::op::RankFilter{.size = s, .rank = static_cast<std::uint32_t>(rank)});
  });
}

PyObject* median_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return rank_type<quarne::op::MedianFilter>(self, args, kwargs, MEDIAN_PARAMS, "MedianFilter");
}

PyObject* min_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return rank_type<quarne::op::MinFilter>(self, args, kwargs, MIN_PARAMS, "MinFilter");
}

PyObject* max_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return rank_type<quarne::op::MaxFilter>(self, args, kwargs, MAX_PARAMS, "MaxFilter");
}

PyObject* gaussian_blur(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  std::pair<double, double> radius;
  if (!match_args(args, kwargs, GAUSSIAN_PARAMS, a) || !blur_radius_pair_from_python(a[0], &radius))
    return nullptr;
  return record(self, "GaussianBlur", [&]() -> Result<quarne::PipelineOp> {
    const float rx = static_cast<float>(radius.first), ry = static_cast<float>(radius.second);
    if (rx == ry) return quarne::PipelineOp(quarne::op::GaussianBlur{.radius = rx});
    using quarne::compute::pool_cpu::ops::filter::extended_box_radius;
    // Unequal radii use repeated box blurs, since three passes of a box come close to a Gaussian.
    // The sign is dropped here, so -2 acts as 2 on this path.
    return quarne::PipelineOp(quarne::op::BoxBlurSeparable{
        .radius_x = extended_box_radius(std::fabs(static_cast<double>(rx))),
        .radius_y = extended_box_radius(std::fabs(static_cast<double>(ry))),
        .passes = 3});
  });
}

// Does not go through record or check_filter_size, so this method lets even sizes through and
// gives the filter layer a radius.
PyObject* mode_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, MODE_PARAMS, a)) return nullptr;
  std::int64_t size = 3;
  if (!absent(a[0]) && !arg_wide_int(a[0], MODE_PARAMS, "size", &size)) return nullptr;
  // Negative sizes count as 0 here instead of raising as they do in the rank-type filters.
  if (size < 0) size = 0;
  if (too_large(size)) return nullptr;
  // Integer halving: 3 gives 1, and 4 and 5 both give 2.
  const auto radius = static_cast<std::uint32_t>(size / 2);
  auto r = with_receiver<Hold::Shared, Lock::Released>(
      self, [&](const Image& im) { return front::mode_filter(im, radius); });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

// All three arguments must be passed, but None selects the default: radius 2.0, percent 150,
// threshold 3. Values are converted before the lock is released.
PyObject* unsharp_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!match_args(args, kwargs, UNSHARP_PARAMS, a)) return nullptr;
  double radius = 2.0;
  std::int32_t percent = 150, threshold = 3;
  if ((!absent(a[0]) && !arg_double(a[0], UNSHARP_PARAMS, "radius", &radius)) ||
      !arg_i32(a[1], UNSHARP_PARAMS, "percent", 150, &percent) ||
      !arg_i32(a[2], UNSHARP_PARAMS, "threshold", 3, &threshold))
    return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(self, [&](const Image& im) {
    return front::unsharp_mask(im, static_cast<float>(radius), percent, threshold);
  });
  if (!r) return nullptr;
  return image_result(std::move(*r));
}

}  // namespace quarne_py::image_filter
