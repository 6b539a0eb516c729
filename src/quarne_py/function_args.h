// Argument readers of the module functions that take the module's own Image
// objects and small unsigned integers.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "quarne/image/image.h"
#include "quarne_py/py.h"

namespace quarne_py {

// An object of the module's Image class (or a subclass); anything else is
// the argument error naming it.
bool arg_image_object(PyObject* o, const Params& p, const char* name);
// The same check, then a clone of its core image taken under a shared hold
// ("Already mutably borrowed" when another call holds it exclusively).
bool arg_image(PyObject* o, const Params& p, const char* name, std::optional<quarne::Image>* out);
// An integer 0 to 255; OverflowError "out of range integral type conversion
// attempted" outside it, TypeError for a non-integer, both naming it.
bool arg_u8(PyObject* o, const Params& p, const char* name, std::uint8_t* out);

// bytes, bytearray or any non-str sequence of integers 0 to 255, copied.
bool arg_bytes(PyObject* o, const Params& p, const char* name, std::vector<std::uint8_t>* out);
// Any non-str sequence whose items all convert to floats.
bool arg_doubles(PyObject* o, const Params& p, const char* name, std::vector<double>* out);

}  // namespace quarne_py
