// Image methods for construction, files, bytes and metadata: the entries
// the Image class's method table takes from here.
#pragma once
#include <string>

#include "kestrine/types/image.h"
#include "quarne/image/image.h"
#include "quarne_py/py.h"

namespace quarne_py::image_io {

// Declares the C entries behind the Image class's construction, file, byte and metadata methods,
// and lists them in a macro for the method table. The flags in that table decide what the first
// parameter is: the class for METH_CLASS, null for METH_STATIC, and the image for the rest. Every
// entry also takes a positional tuple and a keyword dict, and returns a new reference or nullptr
// with an exception set. Each docstring holds only a signature ending in "--", which CPython turns
// into __text_signature__. Names, flags and signatures therefore have to change together with the
// entries.
PyObject* new_image(PyObject* cls, PyObject* args, PyObject* kwargs);
// cls is not used, nor is it in new_image, so calling through a subclass does not change how the
// result is built. fp is either a path or an object whose read() gives the whole contents.
PyObject* open(PyObject* cls, PyObject* args, PyObject* kwargs);
// Returns None when mode and formats would pass the checks open() makes on them first, and raises
// the same exception otherwise.
PyObject* validate_open_inputs(PyObject* cls, PyObject* args, PyObject* kwargs);
// Looks only for a zero byte in a path given as bytes. It does not open the file or test that it
// exists, so None here does not promise that open() will succeed.
PyObject* validate_open_source(PyObject* cls, PyObject* args, PyObject* kwargs);
// Registered as a static method, so the first argument carries nothing and must not be used. The
// data is copied unless it is a bytes object.
PyObject* frombytes(PyObject* unused, PyObject* args, PyObject* kwargs);
// Static like frombytes. size must be a tuple of two integers that fit 32 unsigned bits, and both
// arguments are required.
PyObject* effect_noise_from_size(PyObject* unused, PyObject* args, PyObject* kwargs);

// The image as the format's encoder takes it: modes whose storage alone
// reads as RGBA are named as themselves for the formats that write (or
// refuse) them. Call without the interpreter lock.
quarne::Result<kestrine::DecodedImage> decoded_for_format(const quarne::Image& image, kestrine::ImageFormat format,
                                                          quarne::Mode mode);

// From here on the table has no class or static flag, so self is the image the method was called
// on. The signature gives fp and format no defaults, so callers are expected to pass both.
PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* load(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* verify(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs);
// The signature names its one argument frame. Keyword callers depend on that spelling, so it is
// part of the interface.
PyObject* seek(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tell(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* copy(PyObject* self, PyObject* args, PyObject* kwargs);
// Listed in the table as _clone_handle. The leading underscore marks it, by Python custom, as
// internal and not for users of the class.
PyObject* clone_handle(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* tobytes_unpacked(PyObject* self, PyObject* args, PyObject* kwargs);
// Takes mode, encoder_name and args, all without defaults, where tobytes_unpacked takes nothing
// beyond self.
PyObject* tobytes_encoded(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tobitmap(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* getim(PyObject* self, PyObject* args, PyObject* kwargs);

PyObject* getexif(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* getxmp(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_child_images(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* compatibility_info(PyObject* self, PyObject* args, PyObject* kwargs);
// Differs from compatibility_info in its signature by one required argument, target_mode.
PyObject* converted_compatibility_info(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quarne_py::image_io

// The entries of the Image method table, each docstring its text signature.
#define QUARNE_IMAGE_IO_METHODS                                                                   \
  {"new", cfunc<image_io::new_image>(), METH_VARARGS | METH_KEYWORDS | METH_CLASS,                 \
   "new($cls, mode, size, color=None)\n--\n\n"},                                                  \
      {"open", cfunc<image_io::open>(), METH_VARARGS | METH_KEYWORDS | METH_CLASS,                  \
       "open($cls, fp, mode=None, formats=None)\n--\n\n"},                                        \
      {"validate_open_inputs", cfunc<image_io::validate_open_inputs>(),                             \
       METH_VARARGS | METH_KEYWORDS | METH_CLASS,                                                 \
       "validate_open_inputs($cls, mode=None, formats=None)\n--\n\n"},                            \
      {"validate_open_source", cfunc<image_io::validate_open_source>(),                             \
       METH_VARARGS | METH_KEYWORDS | METH_CLASS, "validate_open_source($cls, fp)\n--\n\n"},      \
      {"frombytes", cfunc<image_io::frombytes>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC,       \
       "frombytes(mode, size, data, decoder_name=\"raw\")\n--\n\n"},                              \
      {"effect_noise_from_size", cfunc<image_io::effect_noise_from_size>(),                         \
       METH_VARARGS | METH_KEYWORDS | METH_STATIC, "effect_noise_from_size(size, sigma)\n--\n\n"}, \
      {"save", cfunc<image_io::save>(), METH_VARARGS | METH_KEYWORDS,                               \
       "save($self, fp, format)\n--\n\n"},                                                        \
      {"load", cfunc<image_io::load>(), METH_VARARGS | METH_KEYWORDS, "load($self)\n--\n\n"},       \
      {"verify", cfunc<image_io::verify>(), METH_VARARGS | METH_KEYWORDS, "verify($self)\n--\n\n"}, \
      {"close", cfunc<image_io::close>(), METH_VARARGS | METH_KEYWORDS, "close($self)\n--\n\n"},    \
      {"seek", cfunc<image_io::seek>(), METH_VARARGS | METH_KEYWORDS,                               \
       "seek($self, frame)\n--\n\n"},                                                             \
      {"tell", cfunc<image_io::tell>(), METH_VARARGS | METH_KEYWORDS, "tell($self)\n--\n\n"},       \
      {"copy", cfunc<image_io::copy>(), METH_VARARGS | METH_KEYWORDS, "copy($self)\n--\n\n"},       \
      {"_clone_handle", cfunc<image_io::clone_handle>(), METH_VARARGS | METH_KEYWORDS,              \
       "_clone_handle($self)\n--\n\n"},                                                           \
      {"tobytes_unpacked", cfunc<image_io::tobytes_unpacked>(), METH_VARARGS | METH_KEYWORDS,       \
       "tobytes_unpacked($self)\n--\n\n"},                                                        \
      {"tobytes_encoded", cfunc<image_io::tobytes_encoded>(), METH_VARARGS | METH_KEYWORDS,         \
       "tobytes_encoded($self, mode, encoder_name, args)\n--\n\n"},                               \
      {"tobitmap", cfunc<image_io::tobitmap>(), METH_VARARGS | METH_KEYWORDS,                       \
       "tobitmap($self)\n--\n\n"},                                                                \
      {"getim", cfunc<image_io::getim>(), METH_VARARGS | METH_KEYWORDS, "getim($self)\n--\n\n"},    \
      {"getexif", cfunc<image_io::getexif>(), METH_VARARGS | METH_KEYWORDS,                         \
       "getexif($self)\n--\n\n"},                                                                 \
      {"getxmp", cfunc<image_io::getxmp>(), METH_VARARGS | METH_KEYWORDS, "getxmp($self)\n--\n\n"}, \
      {"get_child_images", cfunc<image_io::get_child_images>(), METH_VARARGS | METH_KEYWORDS,       \
       "get_child_images($self)\n--\n\n"},                                                        \
      {"compatibility_info", cfunc<image_io::compatibility_info>(), METH_VARARGS | METH_KEYWORDS,   \
       "compatibility_info($self)\n--\n\n"},                                                      \
      {"converted_compatibility_info", cfunc<image_io::converted_compatibility_info>(),             \
       METH_VARARGS | METH_KEYWORDS, "converted_compatibility_info($self, target_mode)\n--\n\n"}
