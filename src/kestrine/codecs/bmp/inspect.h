// Header-only BMP inspection.
#pragma once
#include "kestrine/codecs/bmp/format.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::bmp::inspect {

CodecResult<ImageInfo> inspect(Span input);

}  // namespace kestrine::codecs::bmp::inspect
