// The object behind the Python class Image: one core image and its holds word.
#pragma once
#include <optional>
#include <type_traits>

#include "quarne/image/image.h"
#include "quarne_py/py.h"

namespace quarne_py {

struct PyImage {
  PyObject_HEAD
  quarne::Image image;
  Holds holds;
};

// The process-wide Image type (borrowed); made on first use.
PyObject* image_type(PyObject* module = nullptr);

bool is_image(PyObject* o);
inline PyImage* as_image(PyObject* o) { return reinterpret_cast<PyImage*>(o); }

// A new object of class Image itself (never a subclass) holding `image`.
PyObject* wrap_image(quarne::Image image);

// Runs a core query that may wait on a once-only pixel cell: a pipeline
// node, or a file image whose header gave no size or mode and so is decoded
// on demand (perhaps by another thread already). Such a wait must not happen
// with the interpreter lock held, so the lock is released around it; other
// states answer at once.
inline bool may_compute_pixels(const quarne::Image& image) {
  if (image.is_pipeline()) return true;
  const quarne::EncodedData* encoded = image.encoded();
  return encoded && !encoded->info;
}

template <class F>
decltype(auto) query_image(const quarne::Image& image, F&& f) {
  if (may_compute_pixels(image)) return without_gil([&] { return f(image); });
  return f(image);
}

// How a method holds its receiver and whether it releases the interpreter
// lock around the core work.
enum class Hold { Shared, Exclusive };
enum class Lock { Held, Released };

// Runs `core` on the receiver's image under the method's hold: a shared hold
// passes a const image, an exclusive hold a mutable one. Returns nullopt when
// the hold could not be taken (the RuntimeError is set). The hold is given
// back after the lock has been taken back.
template <Hold H, Lock L, class F>
auto with_receiver(PyObject* self, F&& core) {
  PyImage* o = as_image(self);
  using Arg = std::conditional_t<H == Hold::Shared, const quarne::Image&, quarne::Image&>;
  using R = std::invoke_result_t<F, Arg>;
  std::optional<R> out;
  if constexpr (H == Hold::Shared) {
    SharedHold hold(o->holds);
    if (!hold.ok()) return out;
    if constexpr (L == Lock::Released) {
      out.emplace(without_gil([&]() -> R { return core(static_cast<Arg>(o->image)); }));
    } else {
      out.emplace(core(static_cast<Arg>(o->image)));
    }
  } else {
    ExclusiveHold hold(o->holds);
    if (!hold.ok()) return out;
    if constexpr (L == Lock::Released) {
      out.emplace(without_gil([&]() -> R { return core(o->image); }));
    } else {
      out.emplace(core(o->image));
    }
  }
  return out;
}

// A core result as a new Image object, or its mapped exception.
PyObject* image_result(quarne::Result<quarne::Image> r);

}  // namespace quarne_py
