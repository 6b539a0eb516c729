// Header-only PNG inspection: IHDR and the chunks before the first IDAT.
#pragma once
#include <cstdint>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::png::inspect {

CodecResult<ImageInfo> inspect(std::span<const std::uint8_t> data);

}  // namespace kestrine::codecs::png::inspect
