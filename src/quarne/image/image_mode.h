// The one mapping between the codec library's pixel layouts and the core's
// modes.
#pragma once
#include <optional>

#include "kestrine/types/image.h"
#include "quarne/error.h"
#include "quarne/image/image.h"
#include "quarne/mode.h"

namespace quarne {

// The mode a codec layout names: 16-bit and float colour layouts name their
// channel mode ("LA", "RGB", "RGBA"), 16-bit grey is "I;16".
Mode layout_mode(kestrine::ImageMode m);
// The mode a file's header names: its layout's, or "La"/"RGBa" for
// associated (premultiplied) alpha.
Mode info_mode(const kestrine::ImageInfo& info);
// The explicit mode the image of a file keeps once decoded: "P" for an
// index plane, the header's mode where the storage alone names another
// ("1", "CMYK", "I", "F", "La", "RGBa"), none otherwise. A file not yet
// decoded answers with it too, so that every operation sees the same image
// whether or not the file was loaded first.
std::optional<Mode> loaded_explicit_mode(const kestrine::ImageInfo& info);

}  // namespace quarne
