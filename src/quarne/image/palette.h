// Setting and reading an image's palette, and the transparency questions
// asked of palette images.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quarne/error.h"
#include "quarne/image/image.h"

namespace quarne::image {

// Transparency recorded in the header of the chain's root, not yet applied:
// none, one fully transparent index, or the alpha bytes themselves.
using PendingTransparency = std::variant<std::monostate, std::uint8_t, Bytes>;

// "L" becomes a paletted "P" image and "LA" a "PA" image; the pixels are
// computed as part of the call. Changes nothing on failure.
Result<void> putpalette(Image& img, std::span<const std::uint8_t> data, std::string_view raw_mode);

Result<std::optional<Bytes>> getpalette_with_input(const Image& img,
                                                   std::optional<std::string_view> raw_mode);
std::optional<Bytes> getpalette_rgba(const Image& img);

std::optional<std::string> palette_mode(const Image& img);
bool has_transparency_data(const Image& img);
// The colour key of the chain root's file (a grey value repeated, or R, G,
// B) while the image keeps the file's mode: pixels equal to it are
// transparent.
std::optional<std::array<std::uint16_t, 3>> color_key(const Image& img);
PendingTransparency pending_palette_transparency(const Image& img);

// Folds the pending transparency of a palette image into its palette alpha,
// which then holds one entry per palette entry. Changes nothing on failure.
Result<void> apply_transparency(Image& img);

// Records RemapPalette; the input is not changed.
Result<Image> remap_palette_with_source(const Image& img, std::span<const std::uint8_t> dest_map,
                                        std::optional<std::span<const std::uint8_t>> source);

// The profile of the newest Lab conversion in the image's chain, if any.
std::optional<Bytes> pipeline_lab_icc_profile(const Image& img);

}  // namespace quarne::image
