// The option and input records of the scalable-font text calls, as the
// binding hands them over.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarne/error.h"

namespace quarne::font {

// More characters than this in one text call are refused.
inline constexpr std::size_t MAX_TEXT_CHARACTERS = 1'000'000;

struct ImageFontTextOptions {
  std::optional<std::pair<double, double>> start;
  std::optional<std::int64_t> ink;  // bits 0-7 red, 8-15 green, 16-23 blue
  std::optional<std::string> mode;
  std::optional<std::string> direction;
  std::optional<std::vector<std::string>> features;
  std::optional<std::string> language;
  std::optional<std::string> anchor;
  float stroke_width = 0.0f;
  bool embedded_color = false;
  bool features_invalid = false;  // features given, but not a list of texts
  bool stroke_filled = false;
  bool multiline = false;         // only picks the wording of an anchor error
  bool start_is_float = false;    // start given as one number

  // No mode, no shaping request, no stroke (NaN is a stroke) and no anchor.
  bool is_plain() const;
  // A non-zero ink was given.
  bool has_ink() const { return ink && *ink != 0; }
  bool wants_shaping() const { return direction || features || features_invalid || language; }
  // Mode "RGBA", or embedded colour without a stroke.
  bool uses_color_mask() const;
  // Load flags for the mode: monochrome for "1", colour for "RGBA" and for
  // embedded colour without a stroke.
  std::int32_t mode_load_flags() const;
};

// A text argument: a string, or bytes taken as Latin-1.
struct ImageFontTextInput {
  std::variant<std::string, std::vector<std::uint8_t>> value;
  std::string into_text() const;
};

// UTF-8 text of a Latin-1 byte string.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes);

// ValueError "too many characters in string" above the limit.
Result<void> check_text_length(std::string_view text);

// The next scalar value of UTF-8 text at pos, advancing pos; a broken
// sequence stands for U+FFFD and consumes one byte.
std::uint32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace quarne::font
