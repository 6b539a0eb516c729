// Converters for image arguments: host wrappers that keep the native Image
// object in their `_inner_image` attribute.
#pragma once
#include <optional>
#include <variant>

#include "quarne/image/image.h"
#include "quarne_py/converters.h"

namespace quarne_py {

// A copy of the wrapped core image (pixels shared), taken under a shared hold;
// nullopt when obj wraps no native Image.
bool image_from_python(PyObject* obj, std::optional<quarne::Image>* out);

// The native Image object obj holds in `_inner_image`; empty when it holds
// none (a failed look-up is discarded).
Ref wrapped_image(PyObject* obj);

// What an argument read through `_inner_image` must be, in refusals.
inline constexpr const char* WRAPPED_IMAGE = "an object holding an Image in '_inner_image'";

// For the arguments read through `_inner_image`: a native Image passed as it
// is would read as "no image" and meet a complaint about something else, so
// it is refused here with the convention spelled out. False with the
// TypeError set; true for any other object or none.
bool refuse_bare_image(PyObject* obj, const Params& p, const char* name);

using AnalysisMask = std::variant<Absent, quarne::Image, TypeName>;
bool image_analysis_mask_from_python(PyObject* obj, AnalysisMask* out);

// The image-ops mask: None (or nothing) is no mask whatever else; any other
// object must wrap an image, a false value too, else its type name.
using ImageOpsMask = std::variant<Absent, quarne::Image, TypeName>;
bool imageops_mask_from_python(PyObject* obj, ImageOpsMask* out);

}  // namespace quarne_py
