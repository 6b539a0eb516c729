// Runs one embedded shader on the process's device with words the test
// chooses: inputs, an optional second and third read-only buffer, an optional
// table bound after the parameters, and the parameter words. The output buffer
// starts with `output_init` (for shaders that read their output) and is
// filled with a sentinel after it, so words a shader must not write stay
// visible, and it reaches 64 words past the words read back: a write there
// (past the image) fails the run.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/host_geometry.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/registry.h"
#include "quarne/raster/dynamic.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu::testing {

// The parameter-word input the road builds for one operation on `image`:
// sizes before and after, the mode code and, for Contrast, the image's mean.
inline ParamWordsInput road_param_input(const PipelineOp& op, const raster::DynamicImage& image,
                                        std::optional<Mode> mode) {
  const auto [w, h] = image.dimensions();
  const auto [ow, oh] = op_output_dims(op, w, h).value_or(Dims{w, h});
  ParamWordsInput in;
  in.width = w;
  in.height = h;
  in.out_width = ow;
  in.out_height = oh;
  in.mode_code = execution_mode_code(image.variant(), mode);
  in.mode = mode;
  if (op.is<op::Contrast>()) in.contrast_midpoint = gpu_contrast_mean(image, mode);
  return in;
}

inline constexpr std::uint32_t SENTINEL = 0xDEADBEEF;

struct ShaderRun {
  std::string_view variant{};
  std::string_view file{};
  std::vector<std::uint32_t> input{};   // binding 0 (unused by output-only shaders)
  std::vector<std::uint32_t> second{};  // read-only buffer bound before the output
  std::vector<std::uint32_t> third{};   // 5 bindings: the read-only buffer after `second`
  std::vector<std::uint32_t> output_init{};  // the output's first words before the dispatch
  std::vector<std::uint32_t> table{};   // buffer bound after the parameters
  std::vector<std::uint32_t> params{};
  std::uint32_t groups_x = 1;
  std::uint32_t groups_y = 1;
  std::size_t output_words = 1;  // words read back from the output
};

inline GpuInner& shader_device() {
  setenv("NODEVICE_SELECT", "1", 0);
  auto inner = GpuPool::ensure_init();
  if (!inner) {
    ADD_FAILURE() << inner.error().message;
    std::abort();
  }
  return **inner;
}

inline std::span<const std::uint8_t> word_bytes(const std::vector<std::uint32_t>& w) {
  return {reinterpret_cast<const std::uint8_t*>(w.data()), 4 * w.size()};
}

// The words of the output after one dispatch, or the first failure.
inline Result<std::vector<std::uint32_t>> run_shader(const ShaderRun& run) {
  GpuInner& g = shader_device();
  GpuDevice& dev = g.device();
  const auto source = embedded_shader(run.file);
  if (!source) return fail(ZudError::value(std::string("no embedded ") + std::string(run.file)));
  auto p = g.resolve_pipeline(run.variant, run.file, *source);
  if (!p) return fail(p.error());
  const CachedPipeline& pipe = **p;

  constexpr std::uint32_t STORAGE = USAGE_STORAGE | USAGE_COPY_DST | USAGE_COPY_SRC;
  auto buffer = [&](std::string_view label, const std::vector<std::uint32_t>& words,
                    std::uint32_t usage) {
    BufferPtr b = dev.create_buffer(label, std::max<std::uint64_t>(16, 4 * words.size()), usage);
    if (b && !words.empty()) dev.write_buffer(*b, 0, word_bytes(words));
    return b;
  };
  // Sizes are rounded up to whole 16-byte units for the parameter block.
  std::vector<std::uint32_t> params = run.params;
  while (params.size() % 4 != 0) params.push_back(0);
  BufferPtr input = buffer("harness_input", run.input, STORAGE);
  BufferPtr second = buffer("harness_second", run.second, STORAGE);
  BufferPtr table = buffer("harness_table", run.table, STORAGE);
  BufferPtr third = buffer("harness_third", run.third, STORAGE);
  constexpr std::size_t GUARD_WORDS = 64;
  const std::size_t total = run.output_words + GUARD_WORDS;
  std::vector<std::uint32_t> initial(total, SENTINEL);
  std::copy_n(run.output_init.begin(), std::min(run.output_init.size(), total), initial.begin());
  BufferPtr output = buffer("harness_output", initial, STORAGE);
  BufferPtr par_buf = buffer("harness_params", params, USAGE_PARAMS);
  if (!input || !second || !third || !table || !output || !par_buf)
    return fail(ZudError::value("harness buffer creation failed"));
  auto whole = [](GpuBuffer& b) { return BufferBinding{&b, 0, b.size()}; };
  const BufferBinding par{par_buf.get(), 0, 4 * params.size()};
  std::vector<BufferBinding> bindings;
  if (pipe.output_at_binding0) bindings = {whole(*output), par};
  else if (pipe.output_at_binding1) bindings = {whole(*input), whole(*output), par, whole(*table)};
  else if (pipe.binding_count == 5)
    bindings = {whole(*input), whole(*second), whole(*third), whole(*output), par};
  else if (pipe.binding_count == 4) bindings = {whole(*input), whole(*second), whole(*output), par};
  else bindings = {whole(*input), whole(*output), par};

  dev.push_validation_scope();
  ObjectPtr group = dev.create_bind_group(run.variant, *pipe.bind_group_layout, bindings);
  auto enc = dev.create_command_encoder("harness");
  if (group) enc->dispatch(*pipe.pipeline, *group, run.groups_x, run.groups_y, 1);
  const std::uint64_t bytes = 4 * total;
  auto target = g.prepare_readback(*output, bytes);
  if (!target) return fail(target.error());
  enc->copy_buffer_to_buffer(*output, 0, target->buffer(), 0, bytes);
  if (auto r = g.submit("shader harness", std::move(enc)); !r) return fail(r.error());
  if (auto err = dev.pop_validation_scope()) return fail(ZudError::value(*err));
  auto read = g.readback_bytes(bytes, target->buffer());
  if (target->staging) g.recycle_staging(std::move(*target->staging));
  if (!read) return fail(read.error());
  std::vector<std::uint32_t> out(total);
  std::memcpy(out.data(), read->data(), bytes);
  for (std::size_t i = run.output_words; i < total; ++i)
    if (out[i] != SENTINEL)
      return fail(ZudError::value(std::string(run.file) + " wrote word " + std::to_string(i) +
                                  " past the " + std::to_string(run.output_words) + " read"));
  out.resize(run.output_words);
  return out;
}

// One transport word from its four bytes.
constexpr std::uint32_t word(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}

// The RGBA transport words of an 8-bit image (grey modes repeat the grey
// value in bytes 1 and 2; modes without alpha carry 255).
inline std::vector<std::uint32_t> transport_words(const raster::DynamicImage& image) {
  auto rgba = image.to_rgba8();
  std::vector<std::uint32_t> w;
  if (!rgba) return w;
  const auto s = rgba->samples();
  for (std::size_t i = 0; i + 3 < s.size(); i += 4)
    w.push_back(word(s[i], s[i + 1], s[i + 2], s[i + 3]));
  return w;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t s = seed * 2654435761u + 1;
  for (auto& b : v) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return v;
}

// An image of the storage (8-bit, or 16-bit grey) with random samples (the
// seed fixes them).
inline raster::DynamicImage random_image(raster::DynamicVariant v, std::uint32_t w,
                                         std::uint32_t h, std::uint32_t seed) {
  using raster::testing::make;
  const std::size_t n = std::size_t{w} * h;
  switch (v) {
    case raster::DynamicVariant::ImageLuma8:
      return make<raster::Luma8Buffer>(w, h, random_bytes(n, seed));
    case raster::DynamicVariant::ImageLumaA8:
      return make<raster::LumaA8Buffer>(w, h, random_bytes(2 * n, seed));
    case raster::DynamicVariant::ImageRgb8:
      return make<raster::Rgb8Buffer>(w, h, random_bytes(3 * n, seed));
    case raster::DynamicVariant::ImageLuma16: {
      const auto b = random_bytes(2 * n, seed);
      std::vector<std::uint16_t> s(n);
      for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
      return make<raster::Luma16Buffer>(w, h, s);
    }
    default: return make<raster::Rgba8Buffer>(w, h, random_bytes(4 * n, seed));
  }
}

// The CPU's bytes out of transport words: the channels of the CPU result's
// storage (grey from byte 0, grey-alpha from bytes 0 and 3), or packed L.
inline std::vector<std::uint8_t> narrow(const std::vector<std::uint32_t>& words,
                                        raster::DynamicVariant v, bool packed_luma,
                                        std::size_t pixels) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < pixels; ++i) {
    if (packed_luma) {
      out.push_back(static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4))));
      continue;
    }
    const std::uint32_t w = words[i];
    std::vector<int> bytes = {0, 1, 2, 3};
    if (v == raster::DynamicVariant::ImageLuma8) bytes = {0};
    else if (v == raster::DynamicVariant::ImageLumaA8) bytes = {0, 3};
    else if (v == raster::DynamicVariant::ImageRgb8) bytes = {0, 1, 2};
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

// The shader file the registry lists for an operation key (empty if none).
inline std::string_view shader_file_of(std::string_view key) {
  for (const auto& row : registry::key_table())
    if (row.key == key) return row.shader_file;
  return {};
}

inline std::uint32_t groups16(std::uint32_t n) { return (n + 15) / 16; }

// Whether a shader's bytes are the CPU's; a difference names the first byte
// that differs and both values there.
inline ::testing::AssertionResult same_as_cpu(std::span<const std::uint8_t> got,
                                              std::span<const std::uint8_t> want) {
  if (std::ranges::equal(got, want)) return ::testing::AssertionSuccess();
  std::size_t first = 0;
  while (first < std::min(got.size(), want.size()) && got[first] == want[first]) ++first;
  return ::testing::AssertionFailure()
         << "byte " << first << " of " << want.size() << " is "
         << (first < got.size() ? int(got[first]) : -1) << ", the CPU's "
         << (first < want.size() ? int(want[first]) : -1) << "; ";
}

}  // namespace quarne::compute::pool_gpu::testing
