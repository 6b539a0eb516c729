// Argument readers shared by the image-ops module functions.
#pragma once
#include <optional>

#include "quarne/image/image.h"
#include "quarne_py/py.h"

namespace quarne_py {

// An Image (or subclass) argument, copied under a shared hold.
bool arg_image(PyObject* o, const Params& p, const char* name, std::optional<quarne::Image>* out);

}  // namespace quarne_py
