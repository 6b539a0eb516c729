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
// lock around the core work. `None` is for the property reads and the
// palette and info queries: they read a copy of the image made with the
// lock held, take no hold, so they never fail beside another call on the
// same object nor make that call fail.
enum class Hold { None, Shared, Exclusive };
enum class Lock { Held, Released };

// Every change of a PyImage's image is stored with the interpreter lock
// held: a method that changes it with the lock released works on a copy
// (which shares the pixels) and puts it back once the lock is taken again.
// A reader holding the lock therefore never sees a half-made change.
template <class F>
decltype(auto) change_image(PyImage* o, F&& core) {
  quarne::Image work = o->image;
  struct PutBack {
    PyImage* o;
    quarne::Image& work;
    ~PutBack() { o->image = std::move(work); }
  } put_back{o, work};
  return without_gil([&]() -> decltype(auto) { return core(work); });
}

// Runs `core` on the receiver's image under the method's hold: a shared hold
// (or none) passes a const image, an exclusive hold a mutable one. Returns
// nullopt when the hold could not be taken (the RuntimeError is set). The
// hold is given back after the lock has been taken back.
template <Hold H, Lock L, class F>
auto with_receiver(PyObject* self, F&& core) {
  PyImage* o = as_image(self);
  using Arg = std::conditional_t<H == Hold::Exclusive, quarne::Image&, const quarne::Image&>;
  using R = std::invoke_result_t<F, Arg>;
  std::optional<R> out;
  if constexpr (H == Hold::None) {
    static_assert(L == Lock::Held, "a read without a hold copies the image with the lock held");
    const quarne::Image snapshot = o->image;
    out.emplace(core(snapshot));
  } else if constexpr (H == Hold::Shared) {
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
      out.emplace(change_image(o, [&](quarne::Image& im) -> R { return core(im); }));
    } else {
      out.emplace(core(o->image));
    }
  }
  return out;
}

// A core result as a new Image object, or its mapped exception.
PyObject* image_result(quarne::Result<quarne::Image> r);

}  // namespace quarne_py
