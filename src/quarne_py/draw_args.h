// Argument converters of the drawing classes. The colour and point readers
// never judge a value: they sort the Python object into the tagged cases of
// the drawing context, which words every error.
#pragma once
#include <cstdint>

#include "quarne/draw/context.h"
#include "quarne_py/py.h"

namespace quarne_py {

// nullptr and None are Absent. False only with an error set (memory).
bool draw_color_input_from_python(PyObject* obj, quarne::draw::DrawColorInput* out);

// Flat first, then pairs; a list or tuple that is neither is BadItems,
// anything else NotSequence. False only with an error set (memory).
bool draw_points_input_from_python(PyObject* obj, quarne::draw::DrawPointsInput* out);

// The box form: pairs first, then flat; anything else is BadItems.
bool draw_box_input_from_python(PyObject* obj, quarne::draw::DrawPointsInput* out);

// The standard readers with the note of arg_failed on failure.
bool draw_arg_double(PyObject* o, const Params& p, const char* name, double* out);
bool draw_arg_i32(PyObject* o, const Params& p, const char* name, std::int32_t* out);
// None (or not given) gives `none`, else an unsigned 32-bit integer.
bool draw_arg_width(PyObject* o, const Params& p, std::uint32_t none, std::uint32_t* out);

}  // namespace quarne_py
