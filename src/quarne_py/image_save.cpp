// Saving, and the file-like lifecycle of an image object: load, verify,
// close, seek, tell and the two copies.
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "common/format.h"
#include "kestrine/lib.h"
#include "quarne/format_names.h"
#include "quarne/image/decoded.h"
#include "quarne/image/file_io.h"
#include "quarne/image/materialize.h"
#include "quarne/image/open.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/image_io.h"
#include "quarne_py/image_io_args.h"
#include "quarne_py/image_object.h"

namespace quarne_py::image_io {

namespace {

using quarne::Image;
using quarne::Mode;
using quarne::Result;
using quarne::ZudError;

constexpr const char* SAVE_NAMES[] = {"fp", "format"};
constexpr Params SAVE_PARAMS = {"save", SAVE_NAMES, 2};

using kestrine::ImageFormat;

constexpr unsigned in(ImageFormat f) { return 1u << static_cast<unsigned>(f); }
constexpr unsigned PNG = in(ImageFormat::Png), JPEG = in(ImageFormat::Jpeg), WEBP = in(ImageFormat::WebP),
                   GIF = in(ImageFormat::Gif), TIFF = in(ImageFormat::Tiff), BMP = in(ImageFormat::Bmp),
                   ICO = in(ImageFormat::Ico);
constexpr unsigned CHECKED = PNG | JPEG | WEBP | GIF | TIFF | BMP | ICO;

// The formats whose files hold an image of each mode as its own pixels,
// within the format's loss. Any other pair would write other values and
// report success (palette indices, premultiplied or non-RGB samples read as
// grey or RGB, 32-bit samples as RGBA, 16-bit samples clamped to 8 bits),
// so it is refused before anything is encoded. Modes not listed are
// written by none of these formats.
struct ModeFormats {
  Mode mode;
  unsigned formats;
};
constexpr ModeFormats WRITABLE[] = {
    {Mode::One, CHECKED},
    {Mode::L, CHECKED},
    {Mode::RGB, CHECKED},
    {Mode::RGBX, CHECKED},  // written as RGB
    {Mode::RGBA, CHECKED & ~JPEG},
    {Mode::LA, PNG | WEBP | TIFF | ICO},
    {Mode::P, PNG | WEBP | GIF | BMP | ICO},
    {Mode::La, TIFF},    // as associated alpha
    {Mode::RGBa, TIFF},  // as associated alpha
    {Mode::CMYK, JPEG | TIFF | WEBP},
    {Mode::I, TIFF},
    {Mode::F, TIFF},
    {Mode::I16, PNG | TIFF | ICO},
    {Mode::I16L, PNG | TIFF | ICO},
    {Mode::I16B, PNG | TIFF | ICO},
    {Mode::I16N, PNG | TIFF | ICO},
};

bool writable(Mode mode, ImageFormat format) {
  if (!(CHECKED & in(format))) return true;  // the encoder answers for itself
  for (const auto& [name, formats] : WRITABLE)
    if (name == mode) return (formats & in(format)) != 0;
  return false;
}

// Modes whose storage alone reads as RGBA and that the encoders write as
// themselves (TIFF all three, JPEG and WebP CMYK).
constexpr std::pair<Mode, kestrine::ImageMode> OWN_MODES[] = {
    {Mode::CMYK, kestrine::ImageMode::Cmyk8}, {Mode::F, kestrine::ImageMode::F32}, {Mode::I, kestrine::ImageMode::I32}};

// Keeps the three colour bytes of every four-byte pixel.
void drop_padding(kestrine::DecodedImage& d) {
  const std::size_t n = d.pixels.size() / 4;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) d.pixels[3 * i + c] = d.pixels[4 * i + c];
  d.pixels.resize(3 * n);
  d.mode = kestrine::ImageMode::Rgb8;
  d.color_type = kestrine::ColorType::Rgb8;
}

}  // namespace

Result<kestrine::DecodedImage> decoded_for_format(const Image& image, kestrine::ImageFormat format,
                                                  Mode mode) {
  auto decoded = quarne::image::decoded_for_encoding(image);
  if (!decoded) return quarne::fail(std::move(decoded.error()));
  if (decoded->mode == kestrine::ImageMode::Rgba8) {
    for (const auto& [name, own] : OWN_MODES) {
      const bool own_mode = format == ImageFormat::Tiff || format == ImageFormat::WebP ||
                            (format == ImageFormat::Jpeg && own == kestrine::ImageMode::Cmyk8);
      if (own_mode && mode == name) {
        decoded->mode = own;
        decoded->color_type = kestrine::expected_color_type(own);
      }
    }
    if (mode == Mode::RGBX) drop_padding(*decoded);
  }
  if (quarne::mode_in(mode, {Mode::RGBa, Mode::La})) decoded->source.alpha_mode = kestrine::AlphaMode::Premultiplied;
  return decoded;
}

namespace {

bool names_storage_layout(const kestrine::ImageError& e, kestrine::ImageMode mode, kestrine::ColorType color_type) {
  if (e.kind != kestrine::ImageError::Kind::Unsupported) return false;
  return e.message.ends_with(kestrine::debug_name(mode)) || e.message.ends_with(kestrine::debug_name(color_type));
}

// Everything between the resolved name and the encoded file; runs with the
// interpreter lock released.
Result<quarne::Bytes> encode_for_save(const Image& image, const std::string& name) {
  auto format = quarne::format::parse_format_str(name);
  if (!format) return quarne::fail(std::move(format.error()));
  std::string upper = name;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  auto mode = image.mode();
  if (!mode) return quarne::fail(std::move(mode.error()));
  const std::string mode_name(quarne::mode_text(*mode));
  if (!writable(*mode, *format))
    return quarne::fail(ZudError::os("cannot write mode " + mode_name + " as " + upper));
  // No format holds an image without pixels; the codecs would only say that
  // the pixel bytes do not match the size.
  auto size = image.size();
  if (!size) return quarne::fail(std::move(size.error()));
  if (size->first == 0 || size->second == 0)
    return quarne::fail(ZudError::os(common::format(
        "cannot write an image of size {}x{} as {}: it has no pixels", size->first, size->second,
        upper)));
  // The codecs name a layout they refuse by its storage name (Rgba8, La8),
  // which the caller never sees: the refusal is told in the image's mode.
  auto told = [&](kestrine::ImageResult<kestrine::Bytes> bytes, kestrine::ImageMode storage,
                  kestrine::ColorType color_type) -> Result<quarne::Bytes> {
    if (bytes) return std::move(*bytes);
    if (names_storage_layout(bytes.error(), storage, color_type))
      return quarne::fail(ZudError::os("cannot write mode " + mode_name + " as " + upper));
    return quarne::fail(ZudError::image_error(std::move(bytes.error())));
  };
  // JPEG reads RGB and grey pixels where they are, without the copy.
  if (*format == ImageFormat::Jpeg && quarne::mode_in(*mode, {Mode::RGB, Mode::L})) {
    auto in_place = quarne::image::pixels_in_place(image);
    if (!in_place) return quarne::fail(std::move(in_place.error()));
    if (*in_place) {
      const kestrine::PixelsView& view = (*in_place)->view;
      if (view.mode == kestrine::ImageMode::Rgb8 || view.mode == kestrine::ImageMode::L8)
        return told(kestrine::encode_default_jpeg(view), view.mode, kestrine::expected_color_type(view.mode));
    }
  }
  auto decoded = decoded_for_format(image, *format, *mode);
  if (!decoded) return quarne::fail(std::move(decoded.error()));
  return told(kestrine::encode_default(*decoded, *format), decoded->mode, decoded->color_type);
}

// The format name kept for a save: the explicit one, else the extension.
Result<std::string> resolve_format_name(PyObject* format_obj, const std::string& format_text,
                                        const std::optional<std::string>& path) {
  if (!absent(format_obj)) {
    if (!quarne::format::parse_format_str(format_text))
      return quarne::fail(ZudError::make(ZudError::Kind::KeyError, format_text));
    return format_text;
  }
  std::optional<std::string> ext;
  if (path) ext = quarne::image::path_extension(*path);
  if (!ext) return quarne::fail(ZudError::value("unknown file extension: "));
  if (!quarne::format::parse_format_str(*ext))
    return quarne::fail(ZudError::value("unknown file extension: ." + *ext));
  return *ext;
}

// 1 when fp is a raw stream (io.RawIOBase), whose write() answers None for
// "nothing written, it would block"; 0 when not; -1 with an error set.
int is_raw_stream(PyObject* fp) {
  Ref io = Ref::steal(PyImport_ImportModule("io"));
  Ref raw = io ? Ref::steal(PyObject_GetAttrString(io.get(), "RawIOBase")) : Ref();
  return raw ? PyObject_IsInstance(fp, raw.get()) : -1;
}

// A view of `whole` from byte `from` on, without copying; the memoryview
// over `whole` is made on the first use.
Ref rest_of(const Ref& whole, Ref& view, Py_ssize_t from) {
  if (!view) view = Ref::steal(PyMemoryView_FromObject(whole.get()));
  if (!view) return {};
  Ref start = Ref::steal(PyLong_FromSsize_t(from));
  Ref range = start ? Ref::steal(PySlice_New(start.get(), nullptr, nullptr)) : Ref();
  return range ? Ref::steal(PyObject_GetItem(view.get(), range.get())) : Ref();
}

// Hands the encoded file to fp.write(), in one call when the object takes it
// all. A write() that reports fewer bytes is given the rest; one that takes
// nothing, or reports a count it cannot have written, fails the save rather
// than losing the tail. None is "all written" from a simple writer and
// "would block" from a raw stream, which fails with the count written so far.
// The rest goes out as a memoryview slice of the one bytes object, so a sink
// that takes a little at a time costs what its bytes cost, and a sink that
// keeps a chunk keeps the bytes alive with it.
bool write_to_file_object(PyObject* fp, const quarne::Bytes& encoded) {
  const auto total = static_cast<Py_ssize_t>(encoded.size());
  Ref whole = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded.data()), total));
  if (!whole) return false;
  Ref view;
  Py_ssize_t done = 0;
  do {
    const Py_ssize_t rest = total - done;
    Ref chunk = done == 0 ? Ref::borrow(whole.get()) : rest_of(whole, view, done);
    if (!chunk) return false;
    Ref r = Ref::steal(PyObject_CallMethod(fp, "write", "O", chunk.get()));
    if (!r) return false;
    if (r.get() == Py_None) {
      const int raw = is_raw_stream(fp);
      if (raw <= 0) return raw == 0;
      Ref exc = Ref::steal(PyObject_CallFunction(
          PyExc_BlockingIOError, "isn", EAGAIN,
          common::format("write() returned None for {} bytes: {} of the {} bytes of the image were "
                         "written",
                         rest, done, total)
              .c_str(),
          done));
      if (exc) PyErr_SetObject(PyExc_BlockingIOError, exc.get());
      return false;
    }
    if (!PyIndex_Check(r.get())) {
      PyErr_Format(PyExc_TypeError, "write() returned %s for %zd bytes, not an integer or None",
                   type_name(r.get()).c_str(), rest);
      return false;
    }
    // Saturates beyond the range of a count.
    const Py_ssize_t n = PyNumber_AsSsize_t(r.get(), nullptr);
    if (n == -1 && PyErr_Occurred()) return false;
    if (n > rest) {
      PyErr_Format(PyExc_OSError, "write() returned %R for %zd bytes, more than it was given", r.get(),
                   rest);
      return false;
    }
    if (n < 0 || (n == 0 && rest > 0)) {
      PyErr_Format(PyExc_OSError,
                   "write() returned %R for %zd bytes: %zd of the %zd bytes of the image were "
                   "written",
                   r.get(), rest, done, total);
      return false;
    }
    done += n;
  } while (done < total);
  return true;
}

PyObject* no_args(PyObject* args, PyObject* kwargs, const char* name) {
  const Params p = {name, {}, 0};
  if (!match_args(args, kwargs, p, nullptr)) return nullptr;
  return Py_None;  // borrowed marker only
}

}  // namespace

PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {};
  if (!match_args(args, kwargs, SAVE_PARAMS, a)) return nullptr;
  std::string format_text;
  if (!absent(a[1]) && !PyUnicode_Check(a[1])) {
    PyErr_SetString(PyExc_TypeError,
                    ("save() argument 'format' must be str or None, not " + type_name(a[1])).c_str());
    return nullptr;
  }
  if (!absent(a[1]) && !utf8_from_str(a[1], &format_text)) return nullptr;

  PyImage* o = as_image(self);
  ExclusiveHold hold(o->holds);
  if (!hold.ok()) return nullptr;

  std::optional<std::string> path;
  if (!host_path_from_python(a[0], &path)) return nullptr;
  if (path) {
    const auto problem = quarne::image::check_save_target(*path);
    if (problem != quarne::image::SaveTargetProblem::None) {
      Ref name = Ref::steal(to_str(*path));
      if (!name) return nullptr;
      if (problem == quarne::image::SaveTargetProblem::IsDirectory)
        return raise_os_error(PyExc_IsADirectoryError, 21, "Is a directory", name.get());
      return raise_os_error(PyExc_FileNotFoundError, 2, "No such file or directory", name.get());
    }
  }
  auto name = resolve_format_name(a[1], format_text, path);
  if (!name) return raise_error(std::move(name.error()));

  auto encoded = without_gil([&]() -> Result<quarne::Bytes> {
    try {
      return encode_for_save(o->image, *name);
    } catch (const std::bad_alloc&) {
      return quarne::fail(ZudError::memory("out of memory while encoding the image"));
    }
  });
  if (!encoded) return raise_error(std::move(encoded.error()));

  if (!path) {
    if (!write_to_file_object(a[0], *encoded)) return nullptr;
    Py_RETURN_NONE;
  }
  auto written = without_gil([&] { return quarne::image::write_whole_file(*path, *encoded); });
  // A failure of the system names the caller's path, whichever file it met
  // (the temporary one beside it included), as open(path, "wb") would. A
  // path holding a NUL byte never reached the system.
  if (const auto& io = written ? nullptr : written.error().io;
      io && io->code != 0 && path->find('\0') == std::string::npos) {
    Ref name = Ref::steal(to_str(*path));
    if (!name) return nullptr;
    return raise_os_error(PyExc_OSError, io->code, std::strerror(io->code), name.get());
  }
  return none_result(written);
}

PyObject* load(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "load")) return nullptr;
  auto r = with_receiver<Hold::Exclusive, Lock::Released>(
      self, [](Image& im) { return quarne::load(im); });
  if (!r) return nullptr;
  return none_result(*r);
}

PyObject* verify(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "verify")) return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Released>(self, [](const Image& im) -> Result<void> {
    if (const auto* e = im.encoded()) return quarne::image::verify_encoded_source(*e->source);
    if (const auto* p = im.pipeline()) {
      auto px = quarne::evaluate_pipeline_uncached(*p->source, p->ops.as_slice(), p->explicit_mode,
                                                   p->backend, p->palette, p->palette_alpha);
      if (!px) return quarne::fail(std::move(px.error()));
    }
    return {};
  });
  if (!r) return nullptr;
  return none_result(*r);
}

PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "close")) return nullptr;
  SharedHold hold(as_image(self)->holds);
  if (!hold.ok()) return nullptr;
  Py_RETURN_NONE;
}

namespace {
constexpr const char* SEEK_NAMES[] = {"frame"};
constexpr Params SEEK_PARAMS = {"seek", SEEK_NAMES, 1};
}  // namespace

PyObject* seek(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* frame_obj = nullptr;
  if (!match_args(args, kwargs, SEEK_PARAMS, &frame_obj)) return nullptr;
  std::uint32_t frame = 0;
  if (!arg_u32(frame_obj, SEEK_PARAMS, "frame", &frame)) return nullptr;
  auto r = with_receiver<Hold::Exclusive, Lock::Released>(self, [frame](Image&) { return frame; });
  if (!r) return nullptr;
  if (*r != 0) return fail_with(PyExc_EOFError, "no more images in file");
  Py_RETURN_NONE;
}

PyObject* tell(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "tell")) return nullptr;
  SharedHold hold(as_image(self)->holds);
  if (!hold.ok()) return nullptr;
  return PyLong_FromLong(0);
}

PyObject* copy(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "copy")) return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Held>(self, [](const Image& im) { return im.copy(); });
  if (!r) return nullptr;
  return wrap_image(std::move(*r));
}

PyObject* clone_handle(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!no_args(args, kwargs, "_clone_handle")) return nullptr;
  auto r = with_receiver<Hold::Shared, Lock::Held>(self, [](const Image& im) { return im.clone(); });
  if (!r) return nullptr;
  return wrap_image(std::move(*r));
}

}  // namespace quarne_py::image_io
