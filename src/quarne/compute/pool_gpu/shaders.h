// The WGSL sources embedded in the program, looked up by file name.
#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace quarne::compute::pool_gpu {

struct EmbeddedShader {
  std::string_view file;
  std::string_view source;
};

// Every embedded shader, sorted by file name.
std::span<const EmbeddedShader> embedded_shaders();

// The embedded text of a shader file, or none when the program carries none.
std::optional<std::string_view> embedded_shader(std::string_view file);

}  // namespace quarne::compute::pool_gpu
