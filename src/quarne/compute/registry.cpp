#include "quarne/compute/registry.h"

#include <array>
#include <memory>
#include <vector>

#include "common/format.h"
#include "common/lazy.h"
#include "quarne/compute/core_op.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/pool_simd/op_table.h"

namespace quarne::compute::registry {
namespace {

// The map with, for each kind, its key's entry (kinds sharing a key share
// one entry).
struct Built {
  RegistryMap map;
  std::array<const OpEntry*, OP_KIND_COUNT> by_kind{};
};

Result<Built> register_all() {
  Built b;
  RegistryMap& map = b.map;
  for (const CoreOp* r : core_ops()) {
    if (map.contains(r->key)) continue;
    OpEntry e;
    // A shader file is only named once its text is embedded.
    if (auto src = pool_gpu::embedded_shader(r->shader_file)) {
      e.shader_file = r->shader_file;
      e.shader_source = *src;
    }
    e.cpu = r->cpu;
    map.emplace(r->key, e);
  }
  for (const pool_simd::SimdOp* row : pool_simd::simd_ops()) {
    if (auto r = simd_set(map, variant_key(static_cast<std::size_t>(row->kind)), row->run); !r)
      return fail(r.error());
  }
  // Node addresses stay put when the map is moved.
  for (std::size_t k = 0; k < OP_KIND_COUNT; ++k)
    if (auto it = map.find(variant_key(k)); it != map.end()) b.by_kind[k] = &it->second;
  return b;
}

// Published on first use without a guard, as it reads the operation tables
// other units make at load; racing first callers each build one.
const Result<Built>& cell() {
  static constinit common::Lazy<const Result<Built>> value;
  return value.get([] { return std::make_unique<const Result<Built>>(register_all()); });
}

// The entry of op's kind, or null for a kind without a row.
Result<const OpEntry*> lookup(const PipelineOp& op) {
  const auto& c = cell();
  if (!c) return fail(c.error());
  return c->by_kind[op.index()];
}

}  // namespace

std::span<const KeyRow> key_table() {
  static constinit common::Lazy<const std::vector<KeyRow>> table;
  return table.get([] {
    auto t = std::make_unique<std::vector<KeyRow>>();
    for (std::size_t k = 0; k < OP_KIND_COUNT; ++k) {
      const CoreOp& row = core_op(static_cast<OpKind>(k));
      if (t->empty() || t->back().key != row.key) t->push_back({row.key, row.shader_file});
    }
    return std::unique_ptr<const std::vector<KeyRow>>(std::move(t));
  });
}

Result<const RegistryMap*> registry() {
  const auto& c = cell();
  if (!c) return fail(c.error());
  return &c->map;
}

Result<void> simd_set(RegistryMap& map, std::string_view key, SimdOpFn adapter) {
  auto it = map.find(key);
  if (it == map.end())
    return fail(ZudError::internal(common::format("SIMD key not registered: {}", key)));
  it->second.simd = adapter;
  return {};
}

Result<raster::DynamicImage> execute_cpu(const PipelineOp& op, const raster::DynamicImage& image,
                                         const std::optional<Mode>& mode) {
  const CoreOp& row = core_op(op);
  if (row.cpu == nullptr)
    return fail(ZudError::value(common::format("CPU: no impl for {}", variant_key(op))));
  return row.cpu(image, op, mode);
}

Result<bool> cpu_supports(const PipelineOp& op) { return core_op(op).cpu != nullptr; }

Result<bool> simd_supports(const PipelineOp& op) {
  auto entry = lookup(op);
  if (!entry) return fail(entry.error());
  return *entry != nullptr && (*entry)->simd != nullptr;
}

Result<bool> gpu_supports(const PipelineOp& op) {
  // Targets the shaders cannot write, refused before the registry is built.
  if (const auto* m = op.get_if<op::Merge>()) {
    static constexpr std::string_view REFUSED[] = {"1",    "F",     "I",     "P",    "LAB",
                                                   "I;16", "I;16L", "I;16B", "I;16N"};
    for (auto r : REFUSED)
      if (m->mode_text == r) return false;
  }
  // Kinds decided per batch are refused there, not here.
  if (!pool_gpu::gpu_op(op).has(pool_gpu::GPU_DECIDED_PER_BATCH) && !pool_gpu::gpu_contract_holds(op))
    return false;
  auto entry = lookup(op);
  if (!entry) return fail(entry.error());
  return *entry != nullptr && (*entry)->shader_file.has_value();
}

}  // namespace quarne::compute::registry
