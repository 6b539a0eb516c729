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

std::string_view Backend::display() const {
  switch (v_) {
    case Cpu: return "Cpu";
    case Gpu: return "Gpu";
    case Simd: return "Simd";
  }
  return "Cpu";
}

std::string_view Backend::lower_name() const {
  switch (v_) {
    case Cpu: return "cpu";
    case Gpu: return "gpu";
    case Simd: return "simd";
  }
  return "cpu";
}

std::string_view Backend::upper_name() const {
  switch (v_) {
    case Cpu: return "CPU";
    case Gpu: return "GPU";
    case Simd: return "SIMD";
  }
  return "CPU";
}

}  // namespace quarne
