// Argument readers shared by the construction, file and byte methods.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "quarne/error.h"
#include "quarne_py/py.h"

namespace quarne_py::image_io {

// A str argument as UTF-8; anything else is the argument error naming it.
bool arg_str(PyObject* o, const Params& p, const char* name, std::string* out);
// An integer that fits an unsigned 32-bit value.
bool arg_u32(PyObject* o, const Params& p, const char* name, std::uint32_t* out);
// A tuple (or subclass) of exactly two unsigned 32-bit integers.
bool arg_size(PyObject* o, const Params& p, std::uint32_t* w, std::uint32_t* h);

// The host's byte-vector conversion: bytes, bytearray or a sequence of
// integers 0 to 255, copied. Its refusals name no argument ("a bytes-like
// object is required, not 'str'").
bool byte_vector(PyObject* o, std::vector<std::uint8_t>* out);

// Raises OSError(errno, text, filename) of the given class; returns nullptr.
PyObject* raise_os_error(PyObject* type, int code, const char* text, PyObject* filename);

// A result that is either nothing (None) or a core error.
PyObject* none_result(const quarne::Result<void>& r);

}  // namespace quarne_py::image_io
