// The operation registry: one entry per operation key tying it to the GPU
// shader text, the CPU entry and the SIMD adapter, built once from the core
// rows (compute/core_op.h) and the SIMD rows, then only read. Lookups by
// operation are an index by kind; the keys name entries in messages,
// telemetry and the shader cache.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarne/compute/backend.h"
#include "quarne/compute/core_op.h"
#include "quarne/pipeline_op.h"
#include "quarne/error.h"
#include "quarne/raster/dynamic.h"

namespace quarne::compute::registry {

using compute::CpuOpFn;
using SimdOpFn = CpuOpFn;

struct OpEntry {
  std::optional<std::string_view> shader_file;
  std::string_view shader_source;
  CpuOpFn cpu = nullptr;
  SimdOpFn simd = nullptr;
};

using RegistryMap = std::unordered_map<std::string_view, OpEntry>;

// The 81 keys in kind order with their shader file names.
struct KeyRow {
  std::string_view key;
  std::string_view shader_file;
};
std::span<const KeyRow> key_table();

// The map, built on the first call from any thread; a build error is kept
// and returned (as a copy) from then on.
Result<const RegistryMap*> registry();

// Attaches a SIMD adapter during the build.
Result<void> simd_set(RegistryMap& map, std::string_view key, SimdOpFn adapter);

Result<raster::DynamicImage> execute_cpu(const PipelineOp& op, const raster::DynamicImage& image,
                                         const std::optional<Mode>& mode);
Result<bool> cpu_supports(const PipelineOp& op);
Result<bool> simd_supports(const PipelineOp& op);
Result<bool> gpu_supports(const PipelineOp& op);

}  // namespace quarne::compute::registry
