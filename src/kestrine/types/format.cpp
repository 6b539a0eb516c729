/*
 * Maps formats and stages to fixed names through tables indexed by enumerator value. The returned
 * views point at string literals and stay valid for the whole run; a value past the table's end
 * throws std::out_of_range.
 */
#include "kestrine/types/format.h"

#include <array>

namespace kestrine {

namespace {
constexpr std::array<std::string_view, IMAGE_FORMAT_COUNT> FORMAT_DEBUG = {
    "Jpeg", "Png", "Gif", "Bmp", "WebP", "Tiff", "Ico", "Avif"};
constexpr std::array<std::string_view, IMAGE_FORMAT_COUNT> FORMAT_DISPLAY = {
    "JPEG", "PNG", "GIF", "BMP", "WEBP", "TIFF", "ICO", "AVIF"};
// Follows the order of CodecStage, which differs from that of CodecOperation.
constexpr std::array<std::string_view, 6> STAGE_DEBUG = {
    "Inspection", "StillDecode", "StillEncode", "SequenceDecode", "SequenceEncode", "Verification"};
}  // namespace

std::string_view debug_name(ImageFormat f) { return FORMAT_DEBUG.at(static_cast<std::size_t>(f)); }
std::string_view display_name(ImageFormat f) {
  return FORMAT_DISPLAY.at(static_cast<std::size_t>(f));
}
std::string_view debug_name(CodecStage s) { return STAGE_DEBUG.at(static_cast<std::size_t>(s)); }

}  // namespace kestrine
