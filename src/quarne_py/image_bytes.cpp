// Byte export (raw bytes, the X bitmap text, the handle capsule) and the
// metadata an image reports to the host package.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/format.h"
#include "kestrine/types/format.h"
#include "quarne/image/compat_info.h"
#include "quarne/image/open.h"
#include "quarne/image/raw_bytes_io.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"
#include "quarne_py/result_converters.h"

namespace quarne_py::image_io {

namespace {

using quarne::Bytes;
using quarne::Image;
using quarne::Result;
using quarne::ZudError;

// Exports pixels as Python bytes and answers metadata calls. A raw export has two stages: with the
// interpreter lock released, the image is described as an Export that either borrows stored
// samples or owns formatted ones; then export_to_bytes allocates the exact size and writes into
// it. The second stage runs after with_receiver has returned, so an Export must keep its samples
// alive by itself. As elsewhere, an empty outer result means that a Python error is set, and an
// inner error is raised here.
PyObject* to_bytes(std::span<const std::uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

// A Params without names makes match_args refuse whatever is passed; the name is there for its
// error text.
bool no_args(PyObject* args, PyObject* kwargs, const char* name) {
  const Params p = {name, {}, 0};
  return match_args(args, kwargs, p, nullptr);
}

// Bytes to export, described so that they are written once, straight into
// the new bytes object: a view of stored samples (kept alive by `keep`) with
// the reshaping each output byte needs, or bytes the core formatted.
struct Export {
  enum class Shape : std::uint8_t { Copy, SwapPairs, RgbToRgba, SwapRb3, SwapRb4 };
  std::shared_ptr<const void> keep;
  std::span<const std::uint8_t> src;
  Shape shape = Shape::Copy;
  Bytes owned;

  static Export of(Bytes b) {
    Export e;
    e.owned = std::move(b);
    // src points into owned, so it is set after the bytes have moved in. An Export made this way
    // should be moved, not copied, since the copy's src would still point at the first one's
    // buffer.
    e.src = e.owned;
    return e;
  }
  // src must lie in memory that keep owns, or it dangles once the image lets go of its pixels.
  static Export view(std::shared_ptr<const void> keep, std::span<const std::uint8_t> src) {
    Export e;
    e.keep = std::move(keep);
    e.src = src;
    return e;
  }
  // Must agree with write, because the output buffer is allocated from this number. Incomplete
  // groups are left out: 5 bytes give 4 for SwapPairs, and 7 bytes give 8 for RgbToRgba, two whole
  // pixels of four bytes.
  std::size_t size() const {
    switch (shape) {
      case Shape::SwapPairs: return src.size() / 2 * 2;
      case Shape::RgbToRgba: return src.size() / 3 * 4;
      default: return src.size();
    }
  }
  void write(std::uint8_t* out) const {
    const std::uint8_t* s = src.data();
    const std::size_t n = src.size();
    switch (shape) {
      case Shape::Copy:
        // An empty span may have a null pointer, which memcpy does not allow even for a length of
        // zero.
        if (n) std::memcpy(out, s, n);
        break;
      case Shape::SwapPairs:
        for (std::size_t i = 0; i + 1 < n; i += 2) {
          out[i] = s[i + 1];
          out[i + 1] = s[i];
        }
        break;
      case Shape::RgbToRgba:
        // Input and output advance at different steps, 3 and 4, so 10, 20, 30 becomes 10, 20, 30,
        // 255 with an opaque fourth byte.
        for (std::size_t i = 0, o = 0; i + 3 <= n; i += 3, o += 4) {
          out[o] = s[i];
          out[o + 1] = s[i + 1];
          out[o + 2] = s[i + 2];
          out[o + 3] = 255;
        }
        break;
      case Shape::SwapRb3:
      case Shape::SwapRb4: {
        const std::size_t g = shape == Shape::SwapRb3 ? 3 : 4;
        if (n) std::memcpy(out, s, n);
        // Exchanges the first and third byte of each group and leaves the rest as copied: 1, 2, 3,
        // 4 becomes 3, 2, 1, 4. Bytes after the last whole group stay unchanged, in line with
        // size().
        for (std::size_t i = 0; i + g <= n; i += g) std::swap(out[i], out[i + 2]);
        break;
      }
    }
  }
};

// A new bytes object holding the export; its bytes are written with the
// interpreter lock released (nothing else can see the object yet).
PyObject* export_to_bytes(const Export& e) {
  // A null source makes a bytes object of this size with its content unset, so write has to fill
  // every byte of it.
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(e.size()));
  if (!b) return nullptr;
  auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b));
  without_gil([&] { e.write(out); });
  return b;
}

// The image in the named raw layout: palette indices, byte-swapped pairs
// for "I;16B", the storage itself, or (for packed "1" rows) the core's
// formatting.
Result<Export> formatted(const Image& image, std::string_view raw_mode) {
  // Comes first, so a paletted image gives its indices whatever raw_mode says, and without
  // materializing pixels.
  if (const auto* p = image.paletted()) return Export::view(p->indices, p->indices->samples());
  auto px = image.materialized_shared();
  if (!px) return quarne::fail(std::move(px.error()));
  // Only one-byte-per-pixel storage needs packing; "1" pixels stored in another buffer type are
  // viewed as they are.
  if (raw_mode == "1" && (*px)->get_if<quarne::raster::Luma8Buffer>()) {
    auto packed = quarne::image::tobytes_formatted(image, raw_mode);
    if (!packed) return quarne::fail(std::move(packed.error()));
    return Export::of(std::move(*packed));
  }
  // Taken before *px is moved from. The span points at the pixels, not at the shared_ptr, so it
  // stays valid while the Export keeps them.
  const auto bytes = (*px)->as_bytes();
  Export e = Export::view(std::move(*px), bytes);
  if (raw_mode == "I;16B") e.shape = Export::Shape::SwapPairs;
  return e;
}

Result<Export> encode_raw(const Image& image, const std::string& mode, const std::string& encoder,
                          const std::vector<std::string>& args) {
  if (encoder != "raw")
    return quarne::fail(ZudError::make(ZudError::Kind::IOError,
                                       "encoder " + encoder + " not available"));
  const std::string raw = args.empty() ? mode : args.front();
  // With no args and none of the special layouts, the stored bytes are the answer, and the packer
  // check below is skipped.
  if (args.empty() && !image.paletted() && mode != "1" && mode != "I;16B") {
    auto own = image.mode();
    if (!own) return quarne::fail(std::move(own.error()));
    auto px = image.materialized_shared();
    if (!px) return quarne::fail(std::move(px.error()));
    const auto bytes = (*px)->as_bytes();
    return Export::view(std::move(*px), bytes);
  }
  // Accepts the image's own layout, RGBA to BGRA, and RGB to RGBA or BGR. Mode "L" with raw "RGB"
  // fits none of these and gives "No packer found from L to RGB".
  const bool packs = raw == mode || (mode == "RGBA" && raw == "BGRA") ||
                     (mode == "RGB" && (raw == "RGBA" || raw == "BGR"));
  if (!packs) return quarne::fail(ZudError::value("No packer found from " + mode + " to " + raw));
  // Formats for mode, not raw; the step from mode to raw is added afterwards as a shape.
  auto base = formatted(image, mode);
  if (!base) return quarne::fail(std::move(base.error()));
  Export::Shape shape = Export::Shape::Copy;
  if (mode == "RGB" && raw == "RGBA") shape = Export::Shape::RgbToRgba;
  else if (!args.empty() && raw == "BGR") shape = Export::Shape::SwapRb3;
  else if (!args.empty() && raw == "BGRA") shape = Export::Shape::SwapRb4;
  // base keeps the shape formatted gave it, so an "I;16B" export still swaps its pairs.
  if (shape == Export::Shape::Copy) return base;
  if (base->shape != Export::Shape::Copy) {
    // Two reshapings in a row: let the first write its bytes.
    Bytes first(base->size());
    base->write(first.data());
    *base = Export::of(std::move(first));
  }
  base->shape = shape;
  return base;
}

constexpr const char* ENCODED_NAMES[] = {"mode", "encoder_name", "args"};
constexpr Params ENCODED_PARAMS = {"tobytes_encoded", ENCODED_NAMES, 3};

bool str_sequence(PyObject* o, std::vector<std::string>* out) {
  // A str is itself a sequence, so without this test "RGB" would be taken as the three args "R",
  // "G" and "B".
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    PyErr_SetString(PyExc_TypeError,
                    ("tobytes_encoded() argument 'args' must be a sequence of str, not " +
                     type_name(o))
                        .c_str());
    return false;
  }
  // The items read below are borrowed, so seq has to live until the loop is done.
  Ref seq = Ref::steal(PySequence_Fast(o, "argument 'args' must be a sequence of str"));
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    std::string s;
    if (!arg_str(PySequence_Fast_GET_ITEM(seq.get(), i), ENCODED_PARAMS, "args", &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

// The X bitmap text of a bilevel image: least significant bit first.
std::string xbm_text(const quarne::raster::Luma8Buffer& px) {
  const std::uint32_t w = px.width(), h = px.height();
  // Rows are padded to whole bytes. A width of 10 gives (10 + 7) / 8 = 2 bytes, and the pixel at x
  // = 9 sets bit 1 of the second byte; the six bits left over stay 0.
  const std::size_t stride = (std::size_t{w} + 7) / 8;
  Bytes packed(stride * h, 0);
  const auto s = px.samples();
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (s[std::size_t{y} * w + x])
        packed[y * stride + x / 8] |= static_cast<std::uint8_t>(1u << (x % 8));
  std::string text = common::format("#define image_width {}\n#define image_height {}\n", w, h);
  text += "static char image_bits[] = {\n";
  static constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    text += "0x";
    text += HEX[packed[i] >> 4];
    text += HEX[packed[i] & 15];
    // The last byte gets a newline and no comma, and this test comes first so that it also holds
    // when the count is a multiple of 15. With 16 bytes, the 15th ends its line with a comma and
    // the 16th closes the list.
    if (i + 1 == packed.size()) text += '\n';
    else text += (i + 1) % 15 == 0 ? ",\n" : ",";
  }
  text += "};";
  return text;
}

}  // namespace

PyObject* tobytes_unpacked(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "tobytes_unpacked")) return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(self, [](const Image& im) -> Result<Export> {
    auto mode = im.mode();
    if (!mode) return quarne::fail(std::move(mode.error()));
    // Only bilevel images are handled apart, because formatted would pack rows of luma storage
    // eight pixels to a byte.
    if (*mode != quarne::Mode::One) return formatted(im, quarne::mode_text(*mode));
    // One byte per pixel: the grey storage as it lies.
    auto px = im.materialized_shared();
    if (!px) return quarne::fail(std::move(px.error()));
    if ((*px)->get_if<quarne::raster::Luma8Buffer>()) {
      const auto bytes = (*px)->as_bytes();
      return Export::view(std::move(*px), bytes);
    }
    auto grey = (*px)->to_luma8();
    if (!grey) return quarne::fail(std::move(grey.error()));
    // The converted buffer is local to this lambda, so it moves into a shared_ptr that the Export
    // can keep. The span is taken from its new place.
    auto kept = std::make_shared<const quarne::raster::Luma8Buffer>(std::move(*grey));
    const auto bytes = kept->samples();
    return Export::view(std::move(kept), bytes);
  });
  if (!r) return nullptr;
  if (!*r) return raise_error(std::move(r->error()));
  return export_to_bytes(**r);
}

PyObject* tobytes_encoded(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {};
  if (!match_args(args, kwargs, ENCODED_PARAMS, a)) return nullptr;
  std::string mode, encoder;
  std::vector<std::string> raw_args;
  // The arguments become C++ strings while the lock is held, since encode_raw uses them after it
  // is released.
  if (!arg_str(a[0], ENCODED_PARAMS, "mode", &mode) ||
      !arg_str(a[1], ENCODED_PARAMS, "encoder_name", &encoder) || !str_sequence(a[2], &raw_args))
    return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(self, [&](const Image& im) -> Result<Export> {
    try {
      // Building the strings and buffers can throw; catching it here makes running out of memory
      // an ordinary Result error, raised once the lock is back.
      return encode_raw(im, mode, encoder, raw_args);
    } catch (const std::bad_alloc&) {
      return quarne::fail(ZudError::memory("out of memory while formatting image bytes"));
    }
  });
  if (!r) return nullptr;
  if (!*r) return raise_error(std::move(r->error()));
  return export_to_bytes(**r);
}

PyObject* tobitmap(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "tobitmap")) return nullptr;
  auto r = with_receiver<Hold::Exclusive, Lock::Released>(self, [](Image& im) -> Result<std::string> {
    auto mode = im.mode();
    if (!mode) return quarne::fail(std::move(mode.error()));
    // Other modes are refused, not reduced to two levels.
    if (*mode != quarne::Mode::One) return quarne::fail(ZudError::value("not a bitmap"));
    auto px = im.materialized_shared();
    if (!px) return quarne::fail(std::move(px.error()));
    auto grey = (*px)->to_luma8();
    if (!grey) return quarne::fail(std::move(grey.error()));
    try {
      return xbm_text(*grey);
    } catch (const std::bad_alloc&) {
      return quarne::fail(ZudError::memory("out of memory while writing the bitmap text"));
    }
  });
  if (!r) return nullptr;
  if (!*r) return raise_error(std::move(r->error()));
  // The size is passed explicitly and the text copied, so the bytes object does not depend on the
  // string, which ends with this call.
  return PyBytes_FromStringAndSize((*r)->data(), static_cast<Py_ssize_t>((*r)->size()));
}

namespace {
// The capsule name must equal the one given to PyCapsule_New; with another name
// PyCapsule_GetPointer returns null and the block would leak.
void free_placeholder(PyObject* capsule) {
  std::free(PyCapsule_GetPointer(capsule, "ZUD Imaging"));
}
}  // namespace

// The capsule gives no access to pixels. It holds a single zero byte, because PyCapsule_New does
// not accept a null pointer.
PyObject* getim(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "getim")) return nullptr;
  SharedHold hold(as_image(self)->holds);
  if (!hold.ok()) return nullptr;
  auto* placeholder = static_cast<unsigned char*>(std::calloc(1, 1));
  if (!placeholder) return PyErr_NoMemory();
  PyObject* capsule = PyCapsule_New(placeholder, "ZUD Imaging", free_placeholder);
  // A capsule that was never made runs no destructor, so the block must be freed here.
  if (!capsule) std::free(placeholder);
  return capsule;
}

// ---- metadata ----

PyObject* getexif(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "getexif")) return nullptr;
  auto r = with_receiver<Hold::None, Lock::Held>(
      self, [](const Image& im) { return quarne::image::getexif(im); });
  if (!r) return nullptr;
  return to_bytes(*r);
}

// The answer is an empty dict whatever the image holds. The hold is still taken, so the call fails
// when a shared hold is refused.
PyObject* getxmp(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "getxmp")) return nullptr;
  SharedHold hold(as_image(self)->holds);
  if (!hold.ok()) return nullptr;
  return PyDict_New();
}

// Returns a new empty list on each call, so a caller may change it without affecting later
// answers.
PyObject* get_child_images(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "get_child_images")) return nullptr;
  SharedHold hold(as_image(self)->holds);
  if (!hold.ok()) return nullptr;
  return PyList_New(0);
}

namespace {
constexpr const char* CONVERTED_NAMES[] = {"target_mode"};
constexpr Params CONVERTED_PARAMS = {"converted_compatibility_info", CONVERTED_NAMES, 1};
}  // namespace

PyObject* compatibility_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "compatibility_info")) return nullptr;
  auto entries = with_receiver<Hold::None, Lock::Held>(
      self, [](const Image& im) { return quarne::image::compatibility_entries(im); });
  if (!entries) return nullptr;
  return image_info_to_python(std::move(*entries));
}

// The target mode is converted before the receiver is used, so a wrong argument type raises first.
// The name goes to the core as given, with no check of its value here.
PyObject* converted_compatibility_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* target_obj = nullptr;
  if (!match_args(args, kwargs, CONVERTED_PARAMS, &target_obj)) return nullptr;
  std::string target;
  if (!arg_str(target_obj, CONVERTED_PARAMS, "target_mode", &target)) return nullptr;
  auto entries = with_receiver<Hold::None, Lock::Held>(self, [&](const Image& im) {
    return quarne::image::converted_compatibility_entries(im, target);
  });
  if (!entries) return nullptr;
  return image_info_to_python(std::move(*entries));
}

}  // namespace quarne_py::image_io
