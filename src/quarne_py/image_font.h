// The ImageFont class: a scalable font bound to the thread that made it,
// and the text argument converter its methods share with the drawing text
// calls.
#pragma once
#include "quarne/font/text_options.h"
#include "quarne_py/py.h"

namespace quarne_py {

bool is_image_font(PyObject* o);

// bytes (or a subclass) stay bytes; any other object becomes str() of it as
// UTF-8. False with the error of str() or of the encoding set.
bool imagefont_text_input_from_python(PyObject* obj, quarne::font::ImageFontTextInput* out);

}  // namespace quarne_py
