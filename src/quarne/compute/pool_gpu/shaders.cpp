/*
 * Holds the shader table, filled at compile time from the included list, and finds an entry by
 * binary search.
 */
#include "quarne/compute/pool_gpu/shaders.h"

#include <algorithm>

namespace quarne::compute::pool_gpu {

namespace {
constexpr EmbeddedShader SHADERS[] = {
#include "quarne/compute/pool_gpu/embedded_shaders.inc"
};
}  // namespace

std::span<const EmbeddedShader> embedded_shaders() { return SHADERS; }

std::optional<std::string_view> embedded_shader(std::string_view file) {
  // Needs the list in ascending order of file; a misplaced entry could be missed.
  const auto it = std::lower_bound(std::begin(SHADERS), std::end(SHADERS), file,
                                   [](const EmbeddedShader& s, std::string_view f) { return s.file < f; });
  // The search yields the first name not less than file, so equality is still to be tested.
  if (it == std::end(SHADERS) || it->file != file) return std::nullopt;
  return it->source;
}

}  // namespace quarne::compute::pool_gpu
