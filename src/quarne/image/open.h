// Opening a file held in memory: detection and header inspection now, one
// decode on first need; and the small services around open, format and EXIF.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrine/types/outcome.h"
#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::image {

// The `mode` argument of open as the binding hands it over.
struct OpenModeText {
  std::string text;  // a str
};
struct OpenModeOther {
  std::string text;  // str() of another object
};
using OpenModeInput = std::variant<std::monostate, OpenModeText, OpenModeOther>;

// The `formats` argument: absent, a list of texts, or something else.
struct OpenFormatsOther {};
using OpenFormatsInput =
    std::variant<std::monostate, std::vector<std::string>, OpenFormatsOther>;

// Mode first ("r" or absent), then formats; the allowed names or none.
Result<std::optional<std::vector<std::string>>> validate_python_open_inputs(
    const OpenModeInput& mode, OpenFormatsInput formats);

// Detects and inspects a whole file and returns it not yet decoded. Every
// detection or inspection failure, and a format outside `formats`, is
// UnidentifiedImageError "memory"; an unknown name in `formats` fails
// first, before the bytes are looked at.
Result<Image> open_bytes_with_formats(std::vector<std::uint8_t> bytes,
                                      const std::optional<std::vector<std::string>>& formats);

// The decode step of a not-yet-decoded image: decodes the source once
// (whichever copy asks first) and turns the result into storage.
Result<SharedPixels> decode_encoded_source(const EncodedSource& source);

// The same from scratch through the codec's general decode entry, using and
// filling no cell: each call decodes the file again.
Result<SharedPixels> decode_encoded_source_again(const EncodedSource& source);

// How many times the codec library was asked to decode a file, by either of
// the two above, in this process.
std::uint64_t codec_decode_count();

// The codec's structural verification of the source, once per source.
Result<void> verify_encoded_source(const EncodedSource& source);

// The root of an image's pipeline chain (the image itself when it is no node).
const Image& pipeline_root(const Image& img);

// EXIF of the chain's root: stored bytes, the first Exif APP1 payload of a
// JPEG, the whole file of a TIFF; empty otherwise.
Bytes getexif(const Image& img);
std::optional<Bytes> exif_metadata(const Image& img);

// A copy of the root's header record.
std::optional<kestrine::ImageInfo> image_info(const Image& img);

// The image's own source format as a display name ("PNG").
std::optional<std::string> format_name(const Image& img);

// The EXIF payload of a JPEG file, or empty.
Bytes jpeg_exif_payload(std::span<const std::uint8_t> file);

}  // namespace quarne::image
