#include "quarne/compute/backend.h"

#include <string>

#include "common/format.h"

namespace quarne {

namespace {

// Full Unicode lower-casing maps no non-ASCII character to the ASCII-only
// text of a back-end name (U+0130 lowers to "i" plus a combining dot), so
// ASCII case-folding of the whole name decides exactly the same way.
bool equals_lowered(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

struct Names {
  std::string_view display, lower, upper;
};

// Indexed by Backend::Value; anything else reads as Cpu.
constexpr Names NAMES[] = {{"Cpu", "cpu", "CPU"}, {"Gpu", "gpu", "GPU"}, {"Simd", "simd", "SIMD"}};

const Names& names_of(Backend::Value v) {
  return static_cast<std::size_t>(v) < std::size(NAMES) ? NAMES[v] : NAMES[0];
}

}  // namespace

std::optional<Backend> Backend::parse(std::string_view name) {
  for (Backend b : {Backend::Cpu, Backend::Gpu, Backend::Simd}) {
    if (equals_lowered(name, b.lower_name())) return b;
  }
  return std::nullopt;
}

Result<Backend> Backend::parse_or_error(std::string_view name) {
  if (auto b = parse(name)) return *b;
  return fail(ZudError::value(common::format("unknown backend: {}", name)));
}

std::string_view Backend::display() const { return names_of(v_).display; }
std::string_view Backend::lower_name() const { return names_of(v_).lower; }
std::string_view Backend::upper_name() const { return names_of(v_).upper; }

}  // namespace quarne
