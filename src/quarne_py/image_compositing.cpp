// Image methods that change the receiver in place.
#include "quarne_py/image_compositing.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/format.h"
#include "quarne/color/color_string.h"
#include "quarne/color/color_value.h"
#include "quarne/ops/alpha_composite.h"
#include "quarne/ops/paste.h"
#include "quarne/ops/paste_args.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/function_args.h"
#include "quarne_py/image_converters.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_compositing {

using quarne::Image;
using quarne::Result;
using quarne::ZudError;
namespace qo = quarne::ops;

namespace {

// Implements the two methods that modify their receiver, paste and alpha_composite. Both go
// through in_place, which holds the receiver exclusively, reads the Python arguments into plain
// C++ values and then runs the core on them through change_image. For paste, the read_ functions
// sort each argument into a variant, keeping an unsuitable one as a type name or length so that
// paste_core can refuse it in its own order of checks. paste_core then works out the source, mask
// and position and hands them to paste_impl.
constexpr const char* PASTE_NAMES[] = {"im", "box_coords", "mask"};
constexpr Params PASTE_PARAMS = {"paste", PASTE_NAMES, 1};
constexpr const char* ALPHA_NAMES[] = {"im", "dest", "source"};
constexpr Params ALPHA_PARAMS = {"alpha_composite", ALPHA_NAMES, 1};

struct Ints {
  std::vector<std::int64_t> v;
};
struct Text {
  std::string s;
};
// The `im` argument of paste, in the order it is tried.
using PasteIm = std::variant<Image, std::int64_t, double, Ints, Text, TypeName>;

// A box that has a length but did not read as integers. Only the length is kept, for the error
// text: a length of 3 gives "argument 2 must be sequence of length 4, not 3".
struct HasLen {
  Py_ssize_t n;
};
// A box without a length; its type name goes into the "has no len()" message.
struct NoLen {
  std::string type;
};
using PasteBoxArg = std::variant<Absent, Image, Ints, HasLen, NoLen>;
using PasteMaskArg = std::variant<Absent, Image, TypeName>;

// Returns false only with an exception pending. An object of no usable kind still returns true, as
// a TypeName, and paste_source refuses it later. The order matters: integers are tried before
// floats, so 5 stays an integer and does not become 5.0.
bool read_im(PyObject* o, PasteIm* out) {
  std::optional<Image> image;
  if (!image_from_python(o, &image)) return false;
  if (image) return *out = std::move(*image), true;
  std::int64_t i = 0;
  if (int r = integer_from_python(o, &i); r < 0) return false;
  else if (r > 0) return *out = i, true;
  // A str cannot convert to a float, so it skips this attempt and is picked up as text further
  // down.
  if (!PyUnicode_Check(o)) {
    const double d = PyFloat_AsDouble(o);
    // PyFloat_AsDouble returns -1.0 both for a failure and for a real -1.0; only a pending
    // exception tells them apart.
    if (!(d == -1.0 && PyErr_Occurred())) return *out = d, true;
    drop_ordinary_error();
  }
  Ints ints;
  if (int r = int64_sequence_from_python(o, &ints.v); r < 0) return false;
  else if (r > 0) return *out = std::move(ints), true;
  if (PyUnicode_Check(o)) {
    Text t;
    if (!utf8_from_str(o, &t.s)) return false;
    return *out = std::move(t), true;
  }
  return *out = TypeName{type_name(o)}, true;
}

// An image is accepted here because paste lets the mask stand in second place; paste_core moves it
// over. Lengths are not checked at this point, so a list of three integers passes as Ints and is
// refused later.
bool read_box(PyObject* o, PasteBoxArg* out) {
  if (absent(o)) return *out = Absent{}, true;
  std::optional<Image> image;
  if (!image_from_python(o, &image)) return false;
  if (image) return *out = std::move(*image), true;
  Ints ints;
  if (int r = int64_sequence_from_python(o, &ints.v); r < 0) return false;
  else if (r > 0) return *out = std::move(ints), true;
  const Py_ssize_t n = PyObject_Length(o);
  if (n < 0) {
    drop_ordinary_error();
    return *out = NoLen{type_name(o)}, true;
  }
  return *out = HasLen{n}, true;
}

bool read_mask(PyObject* o, PasteMaskArg* out) {
  if (absent(o)) return *out = Absent{}, true;
  std::optional<Image> image;
  if (!image_from_python(o, &image)) return false;
  if (image) return *out = std::move(*image), true;
  return *out = TypeName{type_name(o)}, true;
}

// Picks one representation for the whole colour: bytes if each value lies in 0..255, otherwise the
// wide form for all. So (10, 20, 30) becomes PasteBytes3, while (10, 20, 300) becomes PasteInts3
// with all three values unchanged. The caller must pass at least N values, as the loops index
// without a check.
template <std::size_t N, class Bytes, class Wide>
qo::PasteSource components(const std::vector<std::int64_t>& v) {
  bool bytes = true;
  for (std::int64_t x : v) bytes = bytes && x >= 0 && x <= 255;
  if (bytes) {
    Bytes b{};
    for (std::size_t i = 0; i < N; ++i) b.v[i] = static_cast<std::uint8_t>(v[i]);
    return b;
  }
  Wide w{};
  for (std::size_t i = 0; i < N; ++i) w.v[i] = v[i];
  return w;
}

// Resolves a colour string for the mode of the receiver: the text is parsed to four components,
// getcolor turns them into that mode's components, and each must then pass byte_color. The number
// of components getcolor returns, not the text, decides which PasteSource comes out.
Result<qo::PasteSource> colour_text(const std::string& text, quarne::Mode mode) {
  auto rgba = quarne::color::parse_color_str_unclamped(text);
  if (!rgba) return quarne::fail(std::move(rgba.error()));
  auto c = quarne::color::getcolor((*rgba)[0], (*rgba)[1], (*rgba)[2], (*rgba)[3], quarne::mode_text(mode));
  if (!c) return quarne::fail(std::move(c.error()));
  std::array<std::uint8_t, 4> b{};
  for (std::size_t i = 0; i < c->size(); ++i) {
    auto v = qo::paste::byte_color(c->v[i]);
    if (!v) return quarne::fail(std::move(v.error()));
    b[i] = *v;
  }
  switch (c->size()) {
    case 1: return qo::PasteByte{b[0]};
    case 2: return qo::PasteBytes2{{b[0], b[1]}};
    case 3: return qo::PasteBytes3{{b[0], b[1], b[2]}};
    default: return qo::PasteBytes4{b};
  }
}

// Turns the argument into a source for paste_impl. im is taken by value so that an image can be
// moved out of it.
Result<qo::PasteSource> paste_source(PasteIm im, quarne::Mode mode) {
  return std::visit(
      [&](auto& v) -> Result<qo::PasteSource> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Image>) {
          return qo::PasteSource{std::move(v)};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return qo::paste_scalar_source(v, mode);
        } else if constexpr (std::is_same_v<T, double>) {
          return qo::PasteFloat{v};
        } else if constexpr (std::is_same_v<T, Ints>) {
          // A one-item sequence counts as a plain scalar, so [7] acts like 7. An empty one, or one
          // of more than four items, gets the same error as an object of unusable type.
          switch (v.v.size()) {
            case 1: return qo::paste_scalar_source(v.v[0], mode);
            case 2: return components<2, qo::PasteBytes2, qo::PasteInts2>(v.v);
            case 3: return components<3, qo::PasteBytes3, qo::PasteInts3>(v.v);
            case 4: return components<4, qo::PasteBytes4, qo::PasteInts4>(v.v);
            default: return quarne::fail(qo::paste::invalid_component_error(mode));
          }
        } else if constexpr (std::is_same_v<T, Text>) {
          return colour_text(v.s, mode);
        } else {
          return quarne::fail(qo::paste::invalid_component_error(mode));
        }
      },
      im);
}

ZudError length4_error(std::size_t n) {
  return ZudError::type(common::format("argument 2 must be sequence of length 4, not {}", n));
}

// The order of checks decides which error a call with several mistakes reports: the mode of the
// receiver first, then the source, the mask and last the box.
Result<void> paste_core(Image& dest, PasteIm im, PasteBoxArg box, PasteMaskArg mask) {
  auto mode = dest.mode();
  if (!mode) return quarne::fail(std::move(mode.error()));
  auto source = paste_source(std::move(im), *mode);
  if (!source) return quarne::fail(std::move(source.error()));
  // In the form paste(im, mask) the second argument is an image. It moves to mask, and box becomes
  // absent, so the position stays at (0, 0).
  if (auto* box_image = std::get_if<Image>(&box)) {
    if (!std::holds_alternative<Absent>(mask))
      return quarne::fail(ZudError::value(
          "If using second argument as mask, third argument must be None"));
    mask = std::move(*box_image);
    box = Absent{};
  }
  if (const auto* t = std::get_if<TypeName>(&mask))
    return quarne::fail(ZudError::make(ZudError::Kind::AttributeError,
                                       common::format("'{}' object has no attribute 'load'", t->name)));
  // Points into the local mask, so mask must not be reassigned from here on.
  const Image* mask_image = std::get_if<Image>(&mask);

  qo::PasteBox where = qo::PastePosition{0, 0};
  if (const auto* n = std::get_if<NoLen>(&box)) {
    return quarne::fail(ZudError::type(common::format("object of type '{}' has no len()", n->type)));
  } else if (const auto* h = std::get_if<HasLen>(&box)) {
    return quarne::fail(length4_error(static_cast<std::size_t>(h->n)));
  } else if (const auto* ints = std::get_if<Ints>(&box)) {
    const auto& v = ints->v;
    std::array<std::int32_t, 4> c{};
    if (v.size() == 2) {
      // Two coordinates give only a corner, so they are used when the source or the mask is an
      // image. For a plain colour without a mask they are not even converted, and paste_impl
      // receives position (0, 0).
      if (std::holds_alternative<Image>(*source) || mask_image) {
        for (std::size_t i = 0; i < 2; ++i) {
          auto x = qo::paste::coordinate(v[i]);
          if (!x) return quarne::fail(std::move(x.error()));
          c[i] = *x;
        }
        where = qo::PastePosition{c[0], c[1]};
      }
    } else if (v.size() == 4) {
      for (std::size_t i = 0; i < 4; ++i) {
        // Narrows 64 bits to 32 and fails on a value that coordinate rejects, so the cast never
        // happens silently.
        auto x = qo::paste::coordinate(v[i]);
        if (!x) return quarne::fail(std::move(x.error()));
        c[i] = *x;
      }
      where = qo::PasteCorners{c[0], c[1], c[2], c[3]};
    } else {
      return quarne::fail(length4_error(v.size()));
    }
  }
  return qo::paste_impl(dest, std::move(*source), where, mask_image);
}

// None when the receiver could not be held (its RuntimeError is set).
template <class Read, class Core>
PyObject* in_place(PyObject* self, Read&& read, Core&& core) {
  PyImage* o = as_image(self);
  // Taken before read and kept until the function returns, so one hold covers both the argument
  // conversion and the change itself.
  ExclusiveHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  if (!read()) return nullptr;
  Result<void> r = change_image(o, core);
  if (!r) return raise_error(std::move(r.error()));
  Py_RETURN_NONE;
}

// Three outcomes: an omitted argument becomes [0, 0], a sequence of integers is kept at whatever
// length it has, and anything else becomes nullopt. The last is not an error here but is passed on
// to alpha_composite_public. False means an exception is pending.
bool read_coords(PyObject* o, qo::CoordList* out) {
  if (absent(o)) return *out = std::vector<std::int64_t>{0, 0}, true;
  std::vector<std::int64_t> v;
  const int r = int64_sequence_from_python(o, &v);
  if (r < 0) return false;
  if (r > 0) *out = std::move(v);
  else *out = std::nullopt;
  return true;
}

}  // namespace

PyObject* paste(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!match_args(args, kwargs, PASTE_PARAMS, a)) return nullptr;
  // A placeholder, since the variant needs some value; read_im overwrites it before the core runs.
  PasteIm im = TypeName{};
  PasteBoxArg box;
  PasteMaskArg mask;
  return in_place(
      self,
      [&] {
        // All three arguments pass this check before the first is converted. The && chain below
        // then stops at the first failed read, leaving its exception as the one reported.
        for (int i = 0; i < 3; ++i)
          if (!refuse_bare_image(a[i], PASTE_PARAMS, PASTE_NAMES[i])) return false;
        return read_im(a[0], &im) && read_box(a[1], &box) && read_mask(a[2], &mask);
      },
      [&](Image& dest) { return paste_core(dest, std::move(im), std::move(box), std::move(mask)); });
}

PyObject* alpha_composite(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!match_args(args, kwargs, ALPHA_PARAMS, a)) return nullptr;
  // Must come before in_place, because the reader casts a[0] with as_image.
  if (!arg_image_object(a[0], ALPHA_PARAMS, "im")) return nullptr;
  std::optional<Image> im;
  qo::CoordList dest, source;
  return in_place(
      self,
      [&] {
        // This hold lasts only for the reader. The core works on the clone and no longer touches
        // the other image object.
        SharedHold h(as_image(a[0])->holds);
        if (!h.ok()) return false;
        im = as_image(a[0])->image.clone();
        return read_coords(a[1], &dest) && read_coords(a[2], &source);
      },
      [&](Image& receiver) { return qo::alpha_composite_public(receiver, *im, dest, source); });
}

}  // namespace quarne_py::image_compositing
