#include "quarne/compute/pool_gpu/shaders.h"

namespace quarne::compute::pool_gpu {

// No shader text is embedded yet: every GPU admission is refused.
std::optional<std::string_view> embedded_shader(std::string_view) { return std::nullopt; }

}  // namespace quarne::compute::pool_gpu
