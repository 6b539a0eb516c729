// The one mapping between the codec library's pixel layouts and the core's
// modes.
#pragma once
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

}  // namespace quarne
