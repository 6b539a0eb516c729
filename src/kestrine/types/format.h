// Container formats and codec stages: the small enumerations every codec
// record and error refers to.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrine {

enum class ImageFormat : std::uint8_t { Jpeg = 0, Png, Gif, Bmp, WebP, Tiff, Ico, Avif };
inline constexpr int IMAGE_FORMAT_COUNT = 8;

// "Png": the form used inside error texts.
std::string_view debug_name(ImageFormat f);
// "PNG": the form shown to users.
std::string_view display_name(ImageFormat f);

enum class CodecStage : std::uint8_t {
  Inspection = 0,
  StillDecode,
  StillEncode,
  SequenceDecode,
  SequenceEncode,
  Verification,
};
std::string_view debug_name(CodecStage s);

}  // namespace kestrine
