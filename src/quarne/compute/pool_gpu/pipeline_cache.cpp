/*
 * Builds a GPU compute pipeline the first time a shader variant is asked for and hands the same
 * shared entry to later callers. The bind-group layout is read out of the WGSL text by plain line
 * searches: the highest binding number gives the count, and the count, with a search for the
 * writable binding where two orders are possible, gives the kinds. One lock covers lookup,
 * compilation and insertion. Callers get the same general error for each refused shader, while
 * validation messages go to the debug log.
 */
#include "quarne/compute/pool_gpu/pipeline_cache.h"

#include "common/format.h"
#include "common/log.h"
#include "quarne/compute/pool_gpu/device.h"

namespace quarne::compute::pool_gpu {

namespace {

constexpr std::string_view TARGET = "compute::gpu";
// Matched as exact text, so "@binding (0)" with a space before the parenthesis is not seen.
constexpr std::string_view BINDING = "@binding(";

// Calls f on every line, a trailing "\r" removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    // Tested after the call, so the last line is passed on without needing a newline; an empty
    // text gives one empty line.
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal below 2^31 with an optional leading "+", blanks around it.
std::optional<std::uint32_t> binding_number(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  // Blanks after the sign are not removed: " +3 " reads as 3, but "+ 3", "-1" and "3u" give no
  // number.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit: v is below 2^31 before the next one, so the 64-bit product cannot
    // overflow however long the text is, and the caller can add one to the result within 32 bits.
    if (v >= (std::uint64_t{1} << 31)) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

ZudError no_pipeline(std::string_view variant) {
  return ZudError::value(
      common::format("GPU operation '{}' has no validated executable pipeline", variant));
}

}  // namespace

std::uint32_t derive_binding_count(std::string_view wgsl) {
  std::optional<std::uint32_t> highest;
  for_each_line(wgsl, [&](std::string_view line) {
    // Only the first binding on a line is read, and one whose number does not parse is passed
    // over.
    const auto at = line.find(BINDING);
    if (at == std::string_view::npos) return;
    const std::string_view rest = line.substr(at + BINDING.size());
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return;
    if (auto n = binding_number(rest.substr(0, close)); n && (!highest || *n > *highest))
      highest = *n;
  });
  // Gaps count as bindings: numbers 0, 1 and 3 give 4.
  return highest ? *highest + 1 : 0;
}

std::optional<DerivedLayout> derive_layout(std::string_view wgsl, std::uint32_t count) {
  // The parameter block is read-only storage like the inputs (USAGE_PARAMS).
  constexpr BindingKind RO = BindingKind::ReadOnlyStorage, RW = BindingKind::Storage;
  DerivedLayout d;
  switch (count) {
    case 2: {
      // Both texts must stand on one line, with the single space after the comma; otherwise
      // binding 1 is taken as the output.
      bool output_first = false;
      for_each_line(wgsl, [&](std::string_view line) {
        if (line.find("@binding(0)") != std::string_view::npos &&
            line.find("var<storage, read_write>") != std::string_view::npos)
          output_first = true;
      });
      d.output_at_binding0 = output_first;
      d.bindings = {output_first ? RW : RO, output_first ? RO : RW};
      return d;
    }
    case 3:
      d.bindings = {RO, RW, RO};
      return d;
    case 4: {
      // The first line naming binding 1 settles the order, writable or not, so later mentions
      // cannot change it; without such a line the output is binding 2.
      std::optional<bool> first_is_output;
      for_each_line(wgsl, [&](std::string_view line) {
        if (!first_is_output && line.find("@binding(1)") != std::string_view::npos)
          first_is_output = line.find("read_write") != std::string_view::npos;
      });
      d.output_at_binding1 = first_is_output.value_or(false);
      d.bindings = d.output_at_binding1 ? std::vector{RO, RW, RO, RO} : std::vector{RO, RO, RW, RO};
      return d;
    }
    case 5:
      d.bindings = {RO, RO, RO, RW, RO};
      return d;
    default:
      return std::nullopt;
  }
}

Result<std::shared_ptr<const CachedPipeline>> GpuInner::resolve_pipeline(
    std::string_view variant, std::string_view shader_file, std::string_view source) {
  auto guard = pipeline_cache.lock();
  if (!guard) return fail(ZudError::internal("GPU pipeline-cache lock is poisoned"));
  auto& cache = **guard;
  if (auto it = cache.find(variant); it != cache.end()) return it->second;

  // The lock stays held for the whole compilation: one variant is compiled
  // once, and two compilations' error scopes never interleave.
  ZLOG(Debug, TARGET, common::format("[GPU] compiling shader on first use: {}", variant));
  GpuDevice& dev = *device_;
  dev.push_validation_scope();
  ObjectPtr module = dev.create_shader_module(variant, source);
  // The scope is popped before the result is judged, so the early return leaves no scope open on
  // the device.
  if (auto err = dev.pop_validation_scope(); err || !module) {
    ZLOG(Debug, TARGET,
         common::format("[GPU] shader module validation failed: variant={} file={}: {}", variant,
                        shader_file, err.value_or("the layer made no module")));
    return fail(no_pipeline(variant));
  }
  const std::uint32_t count = derive_binding_count(source);
  auto layout = derive_layout(source, count);
  if (!layout) {
    ZLOG(Debug, TARGET,
         common::format("[GPU] shader rejected: variant={} file={}: bindings={}", variant,
                        shader_file, count));
    return fail(no_pipeline(variant));
  }
  ObjectPtr group_layout = dev.create_bind_group_layout(variant, layout->bindings);
  ObjectPtr pipeline_layout = group_layout ? dev.create_pipeline_layout(variant, *group_layout)
                                           : nullptr;
  if (!pipeline_layout) return fail(no_pipeline(variant));
  dev.push_validation_scope();
  ObjectPtr pipeline = dev.create_compute_pipeline(variant, *pipeline_layout, *module);
  if (auto err = dev.pop_validation_scope(); err || !pipeline) {
    ZLOG(Debug, TARGET,
         common::format("[GPU] shader validation failed: variant={} file={}: {}", variant,
                        shader_file, err.value_or("the layer made no pipeline")));
    return fail(no_pipeline(variant));
  }
  // Reached only when each step passed: a refused variant leaves nothing in the cache, and the
  // next request for it compiles again.
  auto entry = std::make_shared<CachedPipeline>();
  entry->variant = variant;
  entry->shader_file = shader_file;
  entry->pipeline = std::move(pipeline);
  entry->bind_group_layout = std::move(group_layout);
  entry->binding_count = count;
  entry->output_at_binding1 = layout->output_at_binding1;
  entry->output_at_binding0 = layout->output_at_binding0;
  entry->alpha_composite = variant == "AlphaComposite";
  ZLOG(Debug, TARGET,
       common::format("[GPU] compiled shader on first use: {} ({} bindings)", variant, count));
  std::shared_ptr<const CachedPipeline> shared = entry;
  cache.emplace(variant, shared);
  return shared;
}

}  // namespace quarne::compute::pool_gpu
