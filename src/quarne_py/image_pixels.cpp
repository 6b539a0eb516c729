// Image methods on the receiver's own pixels: single pixel and whole-image
// reads and writes. The writers hold the interpreter lock throughout; the
// readers release it around materialisation.
#include "quarne_py/image_pixels.h"

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/format.h"
#include "quarne/checked_dims.h"
#include "quarne/color/convert.h"
#include "quarne/image/image_mode.h"
#include "quarne/image/materialize.h"
#include "quarne/image/palette.h"
#include "quarne/image/pixel_stats.h"
#include "quarne/image/pixel_writes.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"
#include "quarne_py/pixel_values.h"

namespace quarne_py::image_pixels {

using quarne::Image;
using quarne::Mode;
using quarne::Result;
using quarne::ZudError;
using quarne::image::PutPixelValue;
using quarne::raster::DynamicImage;
using quarne::raster::DynamicVariant;

namespace {

// Moves pixel values between Python and the image held by one object, as single pixels, as
// whole-image data or as the grey of a transparency colour, and also adds the spread operation.
// The entry points at the end parse arguments, take a hold and call the helpers above them.
// Helpers that may run with the interpreter lock released return plain C++ values or a Result, and
// these become Python objects once the lock is back. Writes convert the Python value first and
// then hand it to the core, with putdata trying its quick routes before the general ones.
constexpr const char* XY_NAMES[] = {"xy"};
constexpr Params GETPIXEL_PARAMS = {"getpixel_formatted", XY_NAMES, 1};
constexpr const char* PUTPIXEL_NAMES[] = {"xy", "value", "info"};
constexpr Params PUTPIXEL_PARAMS = {"putpixel_mode", PUTPIXEL_NAMES, 2};
constexpr const char* PUTDATA_NAMES[] = {"data", "scale", "offset"};
constexpr Params PUTDATA_PARAMS = {"putdata_formatted", PUTDATA_NAMES, 1};
constexpr const char* BAND_NAMES[] = {"band"};
constexpr Params GETDATA_PARAMS = {"getdata_formatted", BAND_NAMES, 1};
constexpr const char* VALUE_NAMES[] = {"value"};
constexpr Params TRANSPARENCY_PARAMS = {"color_transparency", VALUE_NAMES, 1};
constexpr const char* DISTANCE_NAMES[] = {"distance"};
constexpr Params SPREAD_PARAMS = {"effect_spread", DISTANCE_NAMES, 1};

PyObject* none_or_raise(Result<void> r) {
  if (!r) return raise_error(std::move(r.error()));
  Py_RETURN_NONE;
}

// ---- getpixel_formatted ----

// One pixel before it becomes a Python value.
using PixelValue = std::variant<std::uint8_t, std::int32_t, double, std::vector<std::uint8_t>>;

// Must run with the interpreter lock held. The single-value forms become an int or a float, and a
// byte vector becomes a tuple of ints with one item per byte.
PyObject* to_python(const PixelValue& v) {
  if (const auto* b = std::get_if<std::uint8_t>(&v)) return PyLong_FromLong(*b);
  if (const auto* i = std::get_if<std::int32_t>(&v)) return PyLong_FromLong(*i);
  if (const auto* d = std::get_if<double>(&v)) return PyFloat_FromDouble(*d);
  const auto& s = std::get<std::vector<std::uint8_t>>(v);
  Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(s.size())));
  if (!t) return nullptr;
  for (std::size_t i = 0; i < s.size(); ++i) {
    PyObject* item = PyLong_FromLong(s[i]);
    if (!item) return nullptr;
    // The tuple takes over the item's reference. On an early return above, dropping the tuple
    // releases the items stored so far.
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), item);
  }
  return t.release();
}

// The coordinates are unsigned, so only the upper edges need a test. An image with zero width or
// height refuses every coordinate.
Result<void> in_bounds(const DynamicImage& px, std::uint32_t x, std::uint32_t y) {
  if (x >= px.width() || y >= px.height()) return quarne::fail(ZudError::index("image index out of range"));
  return {};
}

// The four bytes of pixel (x, y) of "I" or "F" storage.
Result<std::array<std::uint8_t, 4>> scalar_bytes(const DynamicImage& px, std::uint32_t x,
                                                 std::uint32_t y) {
  // The test on x and y must come before the index is formed: x equal to the width would otherwise
  // land on the first pixel of the next row.
  if (auto b = in_bounds(px, x, y); !b) return quarne::fail(b.error());
  // Widening y first keeps the product in 64 bits. In an image 10 wide, pixel (3, 2) has index 23,
  // offset 92 and end 96.
  const std::uint64_t index = std::uint64_t{y} * px.width() + x;
  std::uint64_t offset = 0, end = 0;
  if (__builtin_mul_overflow(index, 4u, &offset) || __builtin_add_overflow(offset, 4u, &end))
    return quarne::fail(ZudError::internal("scalar pixel offset overflow"));
  const auto bytes = px.as_bytes();
  // The storage length is checked apart from the dimensions, because the memcpy below trusts only
  // this test for its range.
  if (bytes.size() < end) return quarne::fail(ZudError::internal("scalar pixel index out of bounds"));
  std::array<std::uint8_t, 4> out{};
  std::memcpy(out.data(), bytes.data() + offset, 4);
  return out;
}

Result<PixelValue> read_pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
  auto pixels = image.materialized_shared();
  if (!pixels) return quarne::fail(std::move(pixels.error()));
  const DynamicImage& px = **pixels;
  const Mode mode = image.mode_from_materialized(px.variant());
  if (quarne::mode_in(mode, {Mode::I, Mode::F})) {
    auto b = scalar_bytes(px, x, y);
    if (!b) return quarne::fail(b.error());
    if (mode == Mode::I) {
      // Copying the bytes avoids any demand on alignment and reads them in the host's byte order.
      std::int32_t v;
      std::memcpy(&v, b->data(), 4);
      return PixelValue(v);
    }
    float f;
    std::memcpy(&f, b->data(), 4);
    return PixelValue(static_cast<double>(f));
  }
  if (auto b = in_bounds(px, x, y); !b) return quarne::fail(b.error());
  if (quarne::mode_i16(mode)) {
    // The sample is read through a 16-bit view of the entire image, so the cost grows with the
    // image and not with the one pixel wanted.
    auto l16 = px.to_luma16();
    if (!l16) return quarne::fail(std::move(l16.error()));
    const std::size_t at = std::size_t{y} * px.width() + x;
    const auto s = l16->samples();
    if (at >= s.size()) return quarne::fail(ZudError::internal("I;16 pixel index out of bounds"));
    return PixelValue(static_cast<std::int32_t>(s[at]));
  }
  const auto c = px.get_pixel(x, y);
  using V = std::vector<std::uint8_t>;
  const unsigned bands = quarne::mode_bands(mode);
  if (bands == 1) return PixelValue(c[0]);
  // The pixel comes back as four channels with alpha in the last, so a two-band pixel takes
  // channels 0 and 3, not 0 and 1.
  if (bands == 2) return PixelValue(V{c[0], c[3]});
  // The second and third LAB channels are shifted by 128 and wrap at 256: a stored 0 reads as 128,
  // and a stored 200 gives 328, which becomes 72.
  if (mode == Mode::LAB)
    return PixelValue(V{c[0], static_cast<std::uint8_t>(c[1] + 128), static_cast<std::uint8_t>(c[2] + 128)});
  if (bands == 4) return PixelValue(V{c[0], c[1], c[2], c[3]});
  return PixelValue(V{c[0], c[1], c[2]});
}

// The constant false lets callers return this directly as their own failure.
bool xy_error(PyObject* o) {
  PyErr_SetString(PyExc_TypeError,
                  common::format("getpixel_formatted() argument 'xy' must be a tuple of two "
                                 "integers, not {}",
                                 type_name(o))
                      .c_str());
  return false;
}

// Only a tuple or a subclass of it is taken, so a list is refused. Negative coordinates fail in
// arg_u32, unlike in putpixel_mode, where they count from the far edge.
bool read_xy(PyObject* o, std::uint32_t* x, std::uint32_t* y) {
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) return xy_error(o);
  return image_io::arg_u32(PyTuple_GET_ITEM(o, 0), GETPIXEL_PARAMS, "xy", x) &&
         image_io::arg_u32(PyTuple_GET_ITEM(o, 1), GETPIXEL_PARAMS, "xy", y);
}

// ---- putpixel_mode ----

PyObject* sequence_class() {
  // The static cell keeps the class between calls. A null result is treated by the caller as a
  // failure with its exception set.
  static ObjectCell cell;
  return cell.get_or_init([] {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    return abc ? PyObject_GetAttrString(abc.get(), "Sequence") : nullptr;
  });
}

bool is_xy_sequence(PyObject* o) {
  // Lists and tuples are accepted without looking up the abstract class. Other objects must be
  // instances of it, so a set of two numbers is refused even though it has a length.
  if (PyList_Check(o) || PyTuple_Check(o)) return true;
  PyObject* cls = sequence_class();
  const int r = cls ? PyObject_IsInstance(o, cls) : -1;
  if (r < 0) {
    // An ordinary failure is reported and read as "not a sequence".
    if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_WriteUnraisable(o);
    drop_ordinary_error();
    return false;
  }
  return r == 1;
}

// Reads two coordinates that may be negative. The kind of object, its length and then each item
// are checked in that order, and each failure leaves its own exception.
bool read_signed_xy(PyObject* o, std::int32_t* x, std::int32_t* y) {
  if (!is_xy_sequence(o)) {
    PyErr_SetString(PyExc_TypeError,
                    common::format("argument 1 must be 2-item sequence, not {}",
                                   o == Py_None ? std::string("None") : type_name(o))
                        .c_str());
    return false;
  }
  const Py_ssize_t n = PyObject_Length(o);
  // A negative length means the object's own length method failed, and its exception is passed on
  // as it is.
  if (n < 0) return false;
  if (n != 2) {
    PyErr_SetString(PyExc_TypeError,
                    common::format("argument 1 must be sequence of length 2, not {}", n).c_str());
    return false;
  }
  std::int32_t* out[2] = {x, y};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    double d = 0;
    // The value arrives as a double and the cast drops the fraction toward zero, so 2.9 becomes 2
    // and -1.5 becomes -1.
    if (!chops_offset_from_python(item.get(), &d)) return false;
    *out[i] = static_cast<std::int32_t>(d);
  }
  return true;
}

// "background" then "transparency" of the info dict, where each is a whole
// number 0..255.
bool reserved_indices(PyObject* info, std::vector<std::uint32_t>* out) {
  // The order of the keys is the order of the indices in out. A missing key is skipped, and only a
  // failing lookup ends the call.
  for (const char* key : {"background", "transparency"}) {
    Ref name = Ref::steal(PyUnicode_FromString(key));
    if (!name) return false;
    PyObject* v = PyDict_GetItemWithError(info, name.get());  // borrowed
    if (!v) {
      if (PyErr_Occurred()) return false;
      continue;
    }
    const double d = PyFloat_AsDouble(v);
    // -1.0 is also a legal value, so the error state decides. An entry that is not a number, such
    // as a bytes transparency, is skipped and does not fail the write.
    if (d == -1.0 && PyErr_Occurred()) {
      drop_ordinary_error();
      continue;
    }
    // The range test comes first, so the cast to int cannot overflow. 12.0 is kept; 12.5, 256 and
    // NaN are passed over.
    if (d >= 0.0 && d <= 255.0 && d == static_cast<double>(static_cast<int>(d)))
      out->push_back(static_cast<std::uint32_t>(d));
  }
  return true;
}

// The colour of a palette write (step 4 of putpixel_mode): the items that
// form it and, for "PA", the alpha set aside.
struct PaletteColour {
  Ref items;  // a new tuple
  Ref alpha;  // "PA" only
};

// Returns true with *out left empty when value is not a list or tuple of three or four items; the
// caller then converts it as an ordinary pixel value. On success the items are copied into a new
// tuple, so the caller's object is not changed.
bool palette_colour(PyObject* value, const Image& img, Mode mode,
                    std::optional<PaletteColour>* out) {
  if (!(PyList_Check(value) || PyTuple_Check(value))) return true;
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  if (n != 3 && n != 4) return true;
  Py_ssize_t take = n;
  PaletteColour c;
  if (mode == Mode::PA) {
    // For PA the first three items form the colour, and a fourth is kept as the pixel's alpha,
    // with no need to be opaque.
    take = 3;
    if (n == 4) c.alpha = Ref::steal(PySequence_GetItem(value, 3));
    if (n == 4 && !c.alpha) return false;
  } else if (quarne::image::palette_mode(img) != "RGBA") {
    // A palette without alpha can take only an opaque colour: (10, 20, 30, 255) is cut to three
    // items, while (10, 20, 30, 128) raises ValueError. With an RGBA palette this branch is
    // skipped and all four items are kept.
    take = 3;
    if (n == 4) {
      Ref fourth = Ref::steal(PySequence_GetItem(value, 3));
      if (!fourth) return false;
      Ref v255 = Ref::steal(PyLong_FromLong(255));
      // This is Python equality, so 255.0 counts as opaque too, and a comparison that raises ends
      // the call.
      const int eq = PyObject_RichCompareBool(fourth.get(), v255.get(), Py_EQ);
      if (eq < 0) return false;
      if (eq == 0) {
        PyErr_SetString(PyExc_ValueError, "cannot add non-opaque RGBA color to RGB palette");
        return false;
      }
    }
  }
  c.items = Ref::steal(PyTuple_New(take));
  if (!c.items) return false;
  for (Py_ssize_t i = 0; i < take; ++i) {
    PyObject* item = PySequence_GetItem(value, i);
    if (!item) return false;
    PyTuple_SET_ITEM(c.items.get(), i, item);
  }
  out->emplace(std::move(c));
  return true;
}

// Writes straight to the object's live image, so the caller must already have the exclusive hold.
// In a palette mode a colour is prepared before the coordinates are read, so a bad colour is
// reported ahead of a bad xy; for other values the coordinates are judged first.
PyObject* putpixel_body(PyImage* o, PyObject* xy, PyObject* value, PyObject* info) {
  Image& img = o->image;
  auto mode_r = img.mode();
  if (!mode_r) return raise_error(std::move(mode_r.error()));
  const Mode mode = *mode_r;

  std::optional<PutPixelValue> prepared;
  Ref alpha;
  if (quarne::mode_palette(mode)) {
    std::optional<PaletteColour> colour;
    if (!palette_colour(value, img, mode, &colour)) return nullptr;
    if (colour) {
      PutPixelValue v;
      if (!putpixel_value_from_python(colour->items.get(), mode, &v)) return nullptr;
      std::vector<std::uint32_t> reserved;
      if (info && !reserved_indices(info, &reserved)) return nullptr;
      // The colour is turned into the value to store, with the indices named by info passed along.
      // Without info the reserved list is empty.
      auto p = quarne::image::prepare_putpixel_palette(img, v, reserved);
      if (!p) return raise_error(std::move(p.error()));
      prepared = std::move(*p);
      alpha = std::move(colour->alpha);
    }
  }

  std::int32_t x = 0, y = 0;
  if (!read_signed_xy(xy, &x, &y)) return nullptr;
  auto size = img.size();
  if (!size) return raise_error(std::move(size.error()));
  // Signed 64-bit values let a negative coordinate be added to an unsigned size. With a width of
  // 10, x = -1 becomes 9, while x = -11 becomes -1 and is refused by the test below.
  std::int64_t sx = x, sy = y;
  if (sx < 0) sx += size->first;
  if (sy < 0) sy += size->second;
  if (sx < 0 || sy < 0 || sx >= size->first || sy >= size->second)
    return fail_with(PyExc_IndexError, "image index out of range");
  const auto ux = static_cast<std::uint32_t>(sx), uy = static_cast<std::uint32_t>(sy);

  // Still empty here means no palette colour was given, so the raw value is converted now, after
  // the coordinates have passed.
  if (!prepared) {
    PutPixelValue v;
    if (!putpixel_value_from_python(value, mode, &v)) return nullptr;
    prepared = std::move(v);
  } else if (alpha) {
    // Only a prepared pair of integers has a place for the alpha. The second is replaced by the
    // fourth item of the colour, with its fraction dropped.
    auto* s = std::get_if<std::vector<std::int64_t>>(&*prepared);
    if (s && s->size() == 2) {
      double a = 0;
      if (!chops_offset_from_python(alpha.get(), &a)) return nullptr;
      (*s)[1] = static_cast<std::int64_t>(a);
    }
  }

  // An integer for an RGB image is a packed colour with red in the lowest byte: 0x030201 gives 1,
  // 2 and 3, with 0 as the fourth value. The cast keeps the low 32 bits, so -1 gives 255 in all
  // four.
  if (const auto* n = std::get_if<std::int64_t>(&*prepared); n && mode == Mode::RGB) {
    const auto u = static_cast<std::uint32_t>(*n);
    return none_or_raise(quarne::image::putpixel(
        img, ux, uy, static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
        static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)));
  }
  return none_or_raise(quarne::image::putpixel_value(img, ux, uy, *prepared));
}

// ---- getdata_formatted ----

using DataResult = std::variant<quarne::Bytes, std::vector<std::int32_t>, std::vector<double>>;

Result<DataResult> scalar_data(const Image& img, Mode mode) {
  auto pixels = img.materialized_shared();
  if (!pixels) return quarne::fail(std::move(pixels.error()));
  const DynamicImage& px = **pixels;
  // The byte length is worked out with overflow checks and must match the storage exactly, so the
  // division by 4 below leaves no remainder.
  auto dims = quarne::CheckedDims::create(px.width(), px.height(), 4);
  if (!dims) return quarne::fail(std::move(dims.error()));
  const auto bytes = px.as_bytes();
  if (bytes.size() != dims->byte_len)
    return quarne::fail(ZudError::internal(common::format("{} image has invalid scalar storage", quarne::mode_text(mode))));
  const std::size_t n = bytes.size() / 4;
  if (mode == Mode::I) {
    std::vector<std::int32_t> v(n);
    std::memcpy(v.data(), bytes.data(), n * 4);
    return DataResult(std::move(v));
  }
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    float f;
    std::memcpy(&f, bytes.data() + 4 * i, 4);
    // Widening to double is exact, so the nearest float to 0.1 appears in Python as
    // 0.10000000149011612.
    v[i] = f;
  }
  return DataResult(std::move(v));
}

Result<DataResult> getdata_core(const Image& img, std::optional<std::int32_t> band) {
  auto mode = img.mode();
  if (!mode) return quarne::fail(std::move(mode.error()));
  const bool i_or_f = quarne::mode_in(*mode, {Mode::I, Mode::F});
  // These modes have no separate bands to pick from, so naming one is an error, even band 0.
  if ((i_or_f || quarne::mode_i16(*mode)) && band)
    return quarne::fail(ZudError::value("image has wrong mode"));
  if (i_or_f) return scalar_data(img, *mode);
  if (quarne::mode_i16(*mode)) {
    auto pixels = img.materialized_shared();
    if (!pixels) return quarne::fail(std::move(pixels.error()));
    auto l16 = (*pixels)->to_luma16();
    if (!l16) return quarne::fail(std::move(l16.error()));
    const auto s = l16->samples();
    // 16-bit samples are widened to 32-bit integers, so 65535 stays positive and both integer
    // forms share one list builder.
    return DataResult(std::vector<std::int32_t>(s.begin(), s.end()));
  }
  auto bytes = quarne::image::getdata(img, band);
  if (!bytes) return quarne::fail(std::move(bytes.error()));
  return DataResult(std::move(*bytes));
}

// make must return a new reference, which the list takes over, or null with an exception set. A
// null abandons the partly filled list.
template <class T, class Make>
PyObject* list_of(const std::vector<T>& v, Make make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = make(v[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// ---- color_transparency ----

// The first form the value fits: an integer, integers, floats, a float, or
// none of these.
bool transparency_value(PyObject* o, PutPixelValue* out) {
  std::int64_t n = 0;
  // Here 1 means an integer was read, 0 that the object is not a usable integer, and a negative
  // value that an exception is set.
  int r = integer_from_python(o, &n);
  if (r < 0) return false;
  if (r == 1) {
    *out = n;
    return true;
  }
  // A str is also a sequence in Python, so it is excluded here and goes on to the float attempt.
  if (PySequence_Check(o) && !PyUnicode_Check(o)) {
    Ref fast = Ref::steal(PySequence_Fast(o, ""));
    if (!fast) return false;
    const Py_ssize_t len = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<std::int64_t> ints;
    bool all_ints = true;
    // The first item that is not an integer stops this pass, and the sequence is then read again
    // from its start as floats, so the integers before it become floats too. An empty sequence
    // passes as an empty list of integers.
    for (Py_ssize_t i = 0; i < len && all_ints; ++i) {
      r = integer_from_python(PySequence_Fast_GET_ITEM(fast.get(), i), &n);
      if (r < 0) return false;
      all_ints = r == 1;
      if (all_ints) ints.push_back(n);
    }
    if (all_ints) {
      *out = std::move(ints);
      return true;
    }
    std::vector<double> floats;
    for (Py_ssize_t i = 0; i < len; ++i) {
      const double d = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), i));
      if (d == -1.0 && PyErr_Occurred()) {
        drop_ordinary_error();
        // Stopping early leaves floats shorter than len, which is how the test below sees that an
        // item failed. The object as a whole is then tried as one float.
        break;
      }
      floats.push_back(d);
    }
    if (floats.size() == static_cast<std::size_t>(len)) {
      *out = std::move(floats);
      return true;
    }
  }
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    // A value that fits no form raises nothing here; it is marked as OtherValue and left for the
    // core write to judge.
    drop_ordinary_error();
    *out = quarne::image::OtherValue{};
    return true;
  }
  *out = d;
  return true;
}

// Finds the grey of a colour by writing it to a 1 by 1 image of the same mode, converting that to
// L and reading its only byte. The answer therefore follows the same conversion as real pixels.
Result<std::uint8_t> transparency_grey(const Image& img, Mode mode, PutPixelValue value) {
  // A packed integer is split with red in the lowest byte: 0x030201 becomes 1, 2 and 3. Bits above
  // the low 24 are dropped.
  if (const auto* n = std::get_if<std::int64_t>(&value); n && mode == Mode::RGB)
    value = std::vector<std::int64_t>{*n & 255, (*n >> 8) & 255, (*n >> 16) & 255};
  auto one = Image::new_image(quarne::mode_text(mode), 1, 1, 0);
  if (!one) return quarne::fail(std::move(one.error()));
  // An index means a colour only through the palette, so the one-pixel image gets the receiver's
  // palette before the write.
  if (mode == Mode::P) {
    if (auto palette = img.palette())
      if (auto r = quarne::image::putpalette(*one, *palette, "RGB"); !r) return quarne::fail(r.error());
  }
  if (auto r = quarne::image::putpixel_value(*one, 0, 0, value); !r) return quarne::fail(r.error());
  auto grey = quarne::convert::convert(*one, Mode::L);
  if (!grey) return quarne::fail(std::move(grey.error()));
  auto pixels = grey->materialized_shared();
  if (!pixels) return quarne::fail(std::move(pixels.error()));
  const auto bytes = (*pixels)->as_bytes();
  if (bytes.empty()) return quarne::fail(ZudError::internal("color_transparency produced no pixel"));
  return bytes[0];
}

}  // namespace

PyObject* getpixel_formatted(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, GETPIXEL_PARAMS, a)) return nullptr;
  std::uint32_t x = 0, y = 0;
  // The coordinates are converted before the hold is taken, so a malformed xy is reported even
  // while another call is using the image.
  if (!read_xy(a[0], &x, &y)) return nullptr;
  PyImage* o = as_image(self);
  SharedHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  const Image& img = o->image;
  // Computed 8-bit RGB pixels are read at once, with the lock held.
  if (const auto* l = img.loaded()) {
    // An explicit mode takes precedence over the storage variant, so RGB storage labelled with
    // another mode does not take this shortcut.
    const bool rgb = l->explicit_mode ? l->explicit_mode == Mode::RGB
                                      : l->pixels->variant() == DynamicVariant::ImageRgb8;
    if (rgb) {
      if (x >= l->pixels->width() || y >= l->pixels->height())
        return fail_with(PyExc_IndexError, "image index out of range");
      // Storage that is not an 8-bit RGB buffer falls through to the general read below.
      if (const auto* b = l->pixels->get_if<quarne::raster::Rgb8Buffer>()) {
        const auto p = b->get_pixel(x, y);
        return Py_BuildValue("(iii)", p[0], p[1], p[2]);
      }
    }
  }
  // img is a reference into the object; the shared hold keeps it from being changed by an
  // exclusive user while the lock is released.
  auto v = without_gil([&] { return read_pixel(img, x, y); });
  if (!v) return raise_error(std::move(v.error()));
  return to_python(*v);
}

PyObject* putpixel_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!match_args(args, kwargs, PUTPIXEL_PARAMS, a)) return nullptr;
  PyImage* o = as_image(self);
  // The hold stays in place while the value and coordinates are converted. That can run Python
  // code, and such code is refused if it tries another call needing a hold on this image.
  ExclusiveHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  // None counts as no info, so only another non-dict object meets the error below.
  PyObject* info = absent(a[2]) ? nullptr : a[2];
  if (info && !PyDict_Check(info)) {
    PyErr_SetString(PyExc_TypeError,
                    common::format("putpixel_mode() argument 'info' must be dict, not {}",
                                   type_name(info))
                        .c_str());
    return nullptr;
  }
  return putpixel_body(o, a[0], a[1], info);
}

PyObject* putdata_formatted(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!match_args(args, kwargs, PUTDATA_PARAMS, a)) return nullptr;
  double scale = 1.0, offset = 0.0;
  if (a[1] && !arg_double(a[1], PUTDATA_PARAMS, "scale", &scale)) return nullptr;
  if (a[2] && !arg_double(a[2], PUTDATA_PARAMS, "offset", &offset)) return nullptr;
  PyObject* data = a[0];
  // An object that is no sequence gives -1 with no exception set, while a failing length gives -1
  // with one. Both end in the same TypeError unless the exception is not an ordinary one.
  const Py_ssize_t len = PySequence_Check(data) ? PySequence_Size(data) : -1;
  if (len < 0) {
    if (!drop_ordinary_error()) return nullptr;
    return fail_with(PyExc_TypeError, "argument must be a sequence");
  }
  const auto count = static_cast<std::size_t>(len);
  // Converting items can run Python code that drops other references to the object, so one is kept
  // until the end.
  Ref keep = Ref::borrow(self);
  PyImage* o = as_image(self);

  std::optional<std::uint8_t> bands;
  {
    // The braces end this hold before the write routes begin. Each native route takes an exclusive
    // hold of its own, which could not be had while this one lasted.
    SharedHold hold(o->holds);
    if (!hold.ok()) return nullptr;
    auto size = o->image.size();
    if (!size) return raise_error(std::move(size.error()));
    // The product is formed in 64 bits. Fewer entries than pixels are accepted; only a surplus is
    // refused.
    if (count > std::uint64_t{size->first} * size->second)
      return raise_error(ZudError::type("too many data entries"));
    auto kind = quarne::image::putdata_value_kind(o->image);
    if (!kind) return raise_error(std::move(kind.error()));
    bands = *kind;
  }

  if (PyBytes_Check(data)) {
    ExclusiveHold hold(o->holds);
    if (!hold.ok()) return nullptr;
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
        static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    // Each fast path reports whether it did the write. When both decline, the hold ends with this
    // block and the bytes go on to the sequence routes.
    auto shared = quarne::image::putdata_shared_bytes_fast_path(o->image, bytes, count, scale, offset);
    if (!shared) return raise_error(std::move(shared.error()));
    if (*shared) Py_RETURN_NONE;
    auto plain = quarne::image::putdata_bytes_fast_path(o->image, bytes, count, scale, offset);
    if (!plain) return raise_error(std::move(plain.error()));
    if (*plain) Py_RETURN_NONE;
  } else if (PyList_CheckExact(data) || PyTuple_CheckExact(data)) {
    // Whole lists of plain numbers become one native vector.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(data);
    PyObject** items = PySequence_Fast_ITEMS(data);
    // Exact type checks leave out bool and other subclasses, which take the sequence routes.
    // Neither these checks nor the conversions of exact numbers run Python code, so the borrowed
    // items stay valid through the loops.
    bool pass = true;
    for (Py_ssize_t i = 0; i < n && pass; ++i)
      pass = PyLong_CheckExact(items[i]) || (!bands && PyFloat_CheckExact(items[i]));
    std::optional<quarne::image::PutDataInput> input;
    if (pass) {
      std::vector<std::int64_t> ints;
      ints.reserve(static_cast<std::size_t>(n));
      // Integers are tried first. A float, or an integer beyond 64 bits such as 2**63, clears
      // fits.
      bool fits = true;
      for (Py_ssize_t i = 0; i < n && fits; ++i) {
        int overflow = 0;
        fits = PyLong_CheckExact(items[i]);
        if (fits) ints.push_back(PyLong_AsLongLongAndOverflow(items[i], &overflow));
        fits = fits && overflow == 0;
      }
      if (fits) {
        input = std::move(ints);
      } else if (!bands) {
        // One float turns the entire list into doubles, so [1, 2.5] becomes 1.0 and 2.5. When
        // bands is set this step is skipped, and an integer that is too large leaves input empty
        // for the sequence routes.
        std::vector<double> floats;
        floats.reserve(static_cast<std::size_t>(n));
        bool ok = true;
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
          const double d = PyFloat_AsDouble(items[i]);
          // An integer too large for a double sets OverflowError. It is dropped below, and input
          // stays empty.
          ok = !(d == -1.0 && PyErr_Occurred());
          floats.push_back(d);
        }
        if (ok) input = std::move(floats);
        else drop_ordinary_error();
      }
    }
    if (input) {
      ExclusiveHold hold(o->holds);
      if (!hold.ok()) return nullptr;
      return none_or_raise(quarne::image::putdata_input(o->image, *input, scale, offset));
    }
  }

  const PutDataTarget target{self, bands, scale, offset};
  bool handled = false;
  // False means an exception is set, whereas a sequence this route does not deal with leaves
  // handled false and moves on to the generic one. No hold is taken here; the target carries self
  // for those functions to use.
  if (!putdata_exact_sequence(target, data, count, &handled)) return nullptr;
  if (!handled && !putdata_generic_sequence(target, data, count)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* getdata_formatted(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, GETDATA_PARAMS, a)) return nullptr;
  PyImage* o = as_image(self);
  ExclusiveHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  std::optional<std::int32_t> band;
  if (!absent(a[0])) {
    std::int64_t v = 0;
    const int r = integer_from_python(a[0], &v);
    if (r < 0) return nullptr;
    if (r == 0 || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      // An int that integer_from_python could not read is too large, so it gets OverflowError like
      // one outside 32 bits; any other type gets TypeError.
      PyErr_SetString(r == 0 && !PyLong_Check(a[0]) ? PyExc_TypeError : PyExc_OverflowError,
                      common::format("getdata_formatted() argument 'band' must be a signed 32-bit "
                                     "int, not {}",
                                     type_name(a[0]))
                          .c_str());
      return nullptr;
    }
    band = static_cast<std::int32_t>(v);
  }
  const Image& img = o->image;
  // The core work fills C++ containers without the lock, and the Python bytes or list is made only
  // after it is taken back.
  auto r = without_gil([&] { return getdata_core(img, band); });
  if (!r) return raise_error(std::move(r.error()));
  if (const auto* b = std::get_if<quarne::Bytes>(&*r))
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()),
                                     static_cast<Py_ssize_t>(b->size()));
  if (const auto* i = std::get_if<std::vector<std::int32_t>>(&*r))
    return list_of(*i, [](std::int32_t v) { return PyLong_FromLong(v); });
  return list_of(std::get<std::vector<double>>(*r), [](double v) { return PyFloat_FromDouble(v); });
}

PyObject* color_transparency(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, TRANSPARENCY_PARAMS, a)) return nullptr;
  PyImage* o = as_image(self);
  SharedHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  PutPixelValue value;
  if (!transparency_value(a[0], &value)) return nullptr;
  auto mode = o->image.mode();
  if (!mode) return raise_error(std::move(mode.error()));
  auto v = transparency_grey(o->image, *mode, std::move(value));
  if (!v) return raise_error(std::move(v.error()));
  // The single grey is repeated for RGB so that the answer has one value per band; other modes get
  // a plain integer.
  if (*mode == Mode::RGB) return Py_BuildValue("(iii)", *v, *v, *v);
  return PyLong_FromLong(*v);
}

PyObject* effect_spread(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1] = {};
  if (!match_args(args, kwargs, SPREAD_PARAMS, a)) return nullptr;
  PyImage* o = as_image(self);
  SharedHold hold(o->holds);
  if (!hold.ok()) return nullptr;
  std::uint32_t distance = 0;
  if (!image_io::arg_u32(a[0], SPREAD_PARAMS, "distance", &distance)) return nullptr;
  const Image& img = o->image;
  // push_op gives back another image with the spread added, and the receiver, seen here as const,
  // keeps its own. The wrapping follows outside this block because making a Python object needs
  // the interpreter lock.
  Image out = without_gil([&] {
    return img.push_op(quarne::op::EffectSpread{.distance = static_cast<std::int32_t>(distance)});
  });
  return wrap_image(std::move(out));
}

}  // namespace quarne_py::image_pixels
