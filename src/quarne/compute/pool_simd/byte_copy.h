// Whole-buffer tests and copies the filter adapters share: an image whose
// pixels are all zero (or all equal, see filter_shape.h) leaves a box or
// rank filter unchanged, and such an image, or a parameter that changes
// nothing, is answered by a plain copy of its bytes.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarne/compute/mod.h"
#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::pool_simd {

// True when the image has 1 to 65,536 pixels, exactly width × height ×
// channels bytes, and every byte is 0.
bool native_zero_byte_image(const raster::DynamicImage& image, std::uint64_t channels);

// The copy layout takes the image, its pixel bytes number at least 16 and its
// buffer holds exactly those bytes: the parameters that change nothing may
// be answered by a copy.
bool has_vectorized_native_identity_copy(const raster::DynamicImage& image, const ModeText& mode);

// A new image of the same storage and size holding a copy of the bytes, with
// the path "native-copy" and the copy's 16-byte blocks and tail bytes in the
// open telemetry record; none when the copy layout refuses the image or its
// buffer does not hold exactly width × height × channels bytes.
Result<std::optional<raster::DynamicImage>> native_copy_image_bytes(const raster::DynamicImage& image,
                                                                    const ModeText& mode);

// That copy as an adapter's answer: key's refusal where it declines.
// identity_copy also gives the copy its storage's own mode.
Result<raster::DynamicImage> copy_or_refuse(const raster::DynamicImage& image, const ModeText& mode,
                                            std::string_view key);
Result<raster::DynamicImage> identity_copy(const raster::DynamicImage& image, const ModeText& mode,
                                           std::string_view key);

}  // namespace quarne::compute::pool_simd
