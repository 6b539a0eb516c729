// Compiled compute pipelines and the bind-group layouts derived from their
// WGSL texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/layer.h"

namespace quarne::compute::pool_gpu {

// One compiled shader variant; shared and never changed once built. The
// variant, file and source texts live for the process.
struct CachedPipeline {
  std::string_view variant;
  std::string_view shader_file;
  ObjectPtr pipeline;
  ObjectPtr bind_group_layout;
  std::uint32_t binding_count = 0;
  bool output_at_binding1 = false;  // 4 bindings: input, output, params, table
  bool output_at_binding0 = false;  // 2 bindings: output, params
  bool alpha_composite = false;     // the variant is "AlphaComposite"
};

// The highest binding number the text declares, plus one; 0 without any.
// Every line holding "@binding(" counts, comment lines included.
std::uint32_t derive_binding_count(std::string_view wgsl);

// The layout of group 0 for a binding count of 2 to 5, with the flags it sets.
struct DerivedLayout {
  std::vector<BindingKind> bindings;
  bool output_at_binding1 = false;
  bool output_at_binding0 = false;
};
std::optional<DerivedLayout> derive_layout(std::string_view wgsl, std::uint32_t count);

}  // namespace quarne::compute::pool_gpu
