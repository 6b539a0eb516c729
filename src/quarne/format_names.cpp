/*
 * Maps format names given by callers to ImageFormat values through a small table, and maps formats
 * back to display names through kestrine.
 */
#include "quarne/format_names.h"

#include <array>
#include <string>

namespace quarne::format {

namespace {

using kestrine::ImageFormat;

// `name` must be lower case, because the comparison folds only the caller's text.
struct NameEntry {
  std::string_view name;  // lower case
  ImageFormat format;
};

constexpr std::array<NameEntry, 15> FORMAT_NAMES{{
    {"jpg", ImageFormat::Jpeg},   {"jpe", ImageFormat::Jpeg}, {"jpeg", ImageFormat::Jpeg},
    {"jfif", ImageFormat::Jpeg},  {"png", ImageFormat::Png},  {"apng", ImageFormat::Png},
    {"gif", ImageFormat::Gif},    {"bmp", ImageFormat::Bmp},  {"webp", ImageFormat::WebP},
    {"tif", ImageFormat::Tiff},   {"tiff", ImageFormat::Tiff}, {"ico", ImageFormat::Ico},
    {"cur", ImageFormat::Ico},    {"avif", ImageFormat::Avif}, {"avifs", ImageFormat::Avif},
}};

// Folds A to Z by hand, so the result does not depend on the locale and bytes outside ASCII must
// match exactly.
bool equals_ignoring_ascii_case(std::string_view given, std::string_view lower) {
  if (given.size() != lower.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    char c = given[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// The whole name must match, so ".png" with its dot fails. The error repeats the name as the
// caller spelled it.
Result<ImageFormat> parse_format_str(std::string_view name) {
  for (const auto& e : FORMAT_NAMES)
    if (equals_ignoring_ascii_case(name, e.name)) return e.format;
  return fail(ZudError::make(ZudError::Kind::UnknownFormat,
                             "Unsupported format: " + std::string(name)));
}

std::string_view format_display_name(ImageFormat f) { return kestrine::display_name(f); }

// An absent format stays absent instead of becoming an empty name.
std::optional<std::string_view> format_name(const std::optional<ImageFormat>& f) {
  if (!f) return std::nullopt;
  return format_display_name(*f);
}

}  // namespace quarne::format
