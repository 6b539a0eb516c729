// Names of image file formats as callers write them ("jpg", "PNG", "tiff")
// and as images report them ("JPEG").
#pragma once
#include <optional>
#include <string_view>

#include "kestrine/types/format.h"
#include "quarne/error.h"

namespace quarne::format {

// Letters compared without regard to ASCII case; nothing else is forgiven.
// UnknownFormat "Unsupported format: {name}" for a name outside the table.
Result<kestrine::ImageFormat> parse_format_str(std::string_view name);

// "JPEG", "PNG", "GIF", "BMP", "WEBP", "TIFF", "ICO", "AVIF".
std::string_view format_display_name(kestrine::ImageFormat f);

// The display name of an image's source format, if it has one.
std::optional<std::string_view> format_name(const std::optional<kestrine::ImageFormat>& f);

}  // namespace quarne::format
