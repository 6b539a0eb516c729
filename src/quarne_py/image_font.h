// The ImageFont class: a scalable font bound to the thread that made it,
// and the text argument converter its methods share with the drawing text
// calls.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "quarne/font/scalable_font.h"
#include "quarne/font/text_options.h"
#include "quarne_py/py.h"

namespace quarne_py {

bool is_image_font(PyObject* o);

// bytes (or a subclass) stay bytes; any other object becomes str() of it as
// UTF-8. False with the error of str() or of the encoding set.
bool imagefont_text_input_from_python(PyObject* obj, quarne::font::ImageFontTextInput* out);

// Converts the text-option parameters of p found in a[first..] (mode,
// direction, language, anchor, stroke_width, ink, stroke_filled,
// embedded_color) in signature order; any other parameter goes to `other`
// by index when given. `features` and `start` are read last and never fail:
// an unusable value marks the option unusable. False with the error set.
bool imagefont_options_from_python(std::span<PyObject* const> a, const Params& p, std::size_t first,
                                   const std::function<bool(std::size_t)>& other,
                                   quarne::font::ImageFontTextOptions* o);

// The built-in font at `size`, index 0, no encoding and no layout engine.
// Throws std::bad_alloc.
quarne::Result<quarne::font::ScalableFont> default_image_font(float size);

// The font of an ImageFont object for a call of another object: the creating
// thread checked, then a shared hold taken in *hold. nullptr with the error
// set when either fails.
quarne::font::ScalableFont* borrow_image_font(PyObject* o, std::optional<SharedHold>* hold);

}  // namespace quarne_py
