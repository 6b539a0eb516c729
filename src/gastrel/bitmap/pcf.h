// PCF, the compiled X11 bitmap font format: the table of contents and the
// properties, metrics, accelerator, bitmap and encoding tables a face needs.
#pragma once
#include "gastrel/bitmap/bitmap_face.h"
#include "gastrel/bytes.h"
#include "gastrel/error.h"

namespace gastrel {

// Whether the bytes start with the PCF magic.
bool is_pcf(Bytes data);

// Reads what a bitmap face is built from; the glyph images are not read.
FontResult<BitmapFaceSummary> read_pcf(Bytes data);

}  // namespace gastrel
