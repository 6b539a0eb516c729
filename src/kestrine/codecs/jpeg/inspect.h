// Header-only reading of JPEG files: the light marker walk up to the first
// scan and the frame header it finds.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "kestrine/codecs/error.h"
#include "kestrine/types/outcome.h"

namespace kestrine::codecs::jpeg {

// The payload of the first SOF0 or SOF2 segment before the first scan.
CodecResult<std::optional<std::span<const std::uint8_t>>> verify_header(
    std::span<const std::uint8_t> input);

namespace inspect {
CodecResult<ImageInfo> inspect(std::span<const std::uint8_t> input);
}  // namespace inspect

}  // namespace kestrine::codecs::jpeg
