// ICO and CUR decoding: the largest entry of the directory, read as an
// embedded PNG, an icon bitmap with its AND mask or a cursor bitmap.
#pragma once
#include <cstddef>

#include "kestrine/codecs/ico/directory.h"

namespace kestrine::codecs::ico::decode {

// The decode driver: header, directory, entry choice, entry and hotspot.
CodecResult<DecodedImage> decode(Span input, const WorkToken* token);

// One entry's payload; `cursor` is true in a type-2 file.
CodecResult<DecodedImage> decode_entry(Span input, std::size_t index, bool cursor,
                                       const WorkToken* token);

}  // namespace kestrine::codecs::ico::decode
