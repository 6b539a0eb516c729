// Header-only ICO and CUR inspection of the largest entry.
#pragma once
#include "kestrine/codecs/ico/directory.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::ico::inspect {

CodecResult<ImageInfo> inspect(Span input);

CodecResult<ImageInfo> inspect_icon_dib(Span payload);
// The BMP inspector on the file built around the bitmap.
CodecResult<ImageInfo> inspect_cursor_dib(Span payload);

}  // namespace kestrine::codecs::ico::inspect
