// Python values as pixel values: the converter of single-pixel writes, the
// item writers of putdata, and the signed 32-bit integer reader that both
// share with the channel-operation functions.
#pragma once
#include <cstdint>
#include <optional>

#include "quarne/image/pixel_writes.h"
#include "quarne_py/py.h"

namespace quarne_py {

// An integer-like object as a signed 32-bit value held in a double; false
// with the host's OverflowError or TypeError set otherwise.
bool chops_offset_from_python(PyObject* obj, double* out);

// The value of one pixel write for an image of `mode`; false with the
// Python error set.
bool putpixel_value_from_python(PyObject* value, quarne::Mode mode,
                                quarne::image::PutPixelValue* out);

// What the item writers need to know of the receiver's mode.
struct PutDataTarget {
  PyObject* image;                    // the receiving Image object
  std::optional<std::uint8_t> bands;  // none for single-value modes
  double scale = 1.0;
  double offset = 0.0;
};

// Writes one item at a pixel index under the receiver's exclusive hold.
bool write_item(const PutDataTarget& t, std::size_t index, PyObject* value);
// Items 0..count-1 of an exact list or tuple; *handled false (nothing
// written) for any other object.
bool putdata_exact_sequence(const PutDataTarget& t, PyObject* data, std::size_t count,
                            bool* handled);
// Any iterable: every item collected first, then the first `count` written.
bool putdata_generic_sequence(const PutDataTarget& t, PyObject* data, std::size_t count);

}  // namespace quarne_py
