// The packed nearest Transform shaders on the process's device: grey four
// samples a word, grey-alpha and RGB as native bytes, each against the CPU
// entry with the host's own parameter words and output plans, on row-tiled
// and folded grids.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "gpu_shader_harness.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_gpu/affine_exactness.h"
#include "quarne/compute/pool_gpu/native/output_plans.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "quarne/compute/registry.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using raster::DynamicVariant;
using testing::run_shader;
using testing::ShaderRun;

struct Layout {
  DynamicVariant storage;
  Mode mode;
  std::uint32_t channels;
  std::string_view variant;
  std::string_view file;
};
constexpr Layout LAYOUTS[] = {
    {DynamicVariant::ImageLuma8, Mode::L, 1, "__internal_transform_l_nearest_packed",
     "transform_l_nearest_packed.wgsl"},
    {DynamicVariant::ImageLumaA8, Mode::LA, 2, "__internal_transform_la_nearest_packed",
     "transform_la_nearest_packed.wgsl"},
    {DynamicVariant::ImageRgb8, Mode::RGB, 3, "__internal_transform_rgb_nearest_packed",
     "transform_rgb_nearest_packed.wgsl"},
};

constexpr NativePlanLimits LIMITS{65'535, 1u << 30, 1u << 30, 1u << 28};

// The native bytes as words, the last one padded with zeros.
std::vector<std::uint32_t> byte_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> w((bytes.size() + 3) / 4, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) w[i / 4] |= std::uint32_t{bytes[i]} << (8 * (i % 4));
  return w;
}

op::Transform affine(std::uint32_t w, std::uint32_t h, std::vector<double> c,
                     std::optional<std::uint32_t> fill) {
  op::Transform t;
  t.method = TransformMethod::Affine;
  t.filter = ResampleFilter::Nearest;
  t.width = w;
  t.height = h;
  t.fill_color = fill;
  t.data = std::make_shared<const std::vector<double>>(std::move(c));
  return t;
}

// One grid the shader may be given for the output, and the flags word bits
// that announce it.
struct Grid {
  std::uint32_t x, y, row_tiled_flag;
  std::size_t words;
};

std::vector<Grid> grids(const Layout& l, const PipelineOp& op, std::uint32_t dst_w,
                        std::uint32_t dst_h) {
  std::vector<Grid> out;
  const std::span<const PipelineOp> ops(&op, 1);
  if (l.channels == 1) {
    const auto p = plan_native_luma_transform_output(ops, LIMITS);
    if (p) out.push_back({p->workgroups_x, p->workgroups_y, 0, p->output_word_count});
    return out;
  }
  const NativeOutputLayout p = plan_native_transform_output(ops, l.channels, LIMITS);
  if (p.kind == NativeGridKind::None) return out;
  const std::uint32_t flag = l.channels == 3 ? 16 : 32;
  out.push_back({p.workgroups_x, p.workgroups_y,
                 p.kind == NativeGridKind::RowTiled ? flag : 0u, p.output_word_count});
  // The folded grid serves every width; one that is a multiple of 4 steps
  // the plan along the row there too.
  if (p.kind == NativeGridKind::RowTiled) {
    const std::uint64_t groups = (std::uint64_t{dst_w} * dst_h + 3) / 4;
    out.push_back({static_cast<std::uint32_t>((groups + 255) / 256), 1, 0, p.output_word_count});
  }
  return out;
}

TEST(GpuTransformPackedShaders, AdmittedNearestMapsMatchTheCpu) {
  const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
  std::uint32_t seed = 830, compared = 0;
  for (const Layout& l : LAYOUTS)
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{37, 23}, {17, 12}, {5, 3}}) {
      const DynamicImage image = testing::random_image(l.storage, w, h, seed++);
      const double W = w, H = h;
      const std::vector<op::Transform> cases = {
          affine(w, h, {1, 0, 3, 0, 1, -2}, std::nullopt),
          affine(w, h, {1, 0, -3, 0, 1, 2}, 0x8040'C020u),
          affine(2 * w, 2 * h, {0.5, 0, 0, 0, 0.5, 0}, std::nullopt),
          affine(w / 2 + 1, h / 2 + 1, {2, 0, 0.5, 0, 2, 0}, 0x11223344u),
          affine(w + 3, h, {1, 0.5, -2, 0, 1, 0}, 0xFF00'00FFu),
          affine(w, h, {-1, 0, W, 0, 1, 0}, std::nullopt),
          affine(h, w, {0, 1, 0, 1, 0, 0}, std::nullopt),
          affine(w, h, {c30, -s30, 4, s30, c30, -3}, 0x7F7F'7F7Fu),
          affine(8, 4, {1.0 / 3, 0, 0, 0, 1.0 / 3, H - 1}, std::nullopt),
          affine(4, 1, {0, 0.5, W + 5, 0.5, 0, 0}, 0xA1B2'C3D4u),  // all fill
          affine(2 * w + 1, 2 * h, {0.5, -0.2, 3, 0.3, 0.5, -1}, 0x0102'0304u),
          affine(w / 2 + 2, h / 2 + 1, {2, 0.25, -0.5, -0.1, 2, 1.5}, std::nullopt),
          affine(w, h, {-1, 0.01, W, 0.02, -1, H}, 0x5566'7788u),
      };
      for (const op::Transform& t : cases) {
        const PipelineOp op{t};
        if (!gpu_plain_affine_nearest_is_exact(op, l.storage, l.mode, w, h)) continue;
        auto cpu = registry::execute_cpu(op, image, l.mode);
        ASSERT_TRUE(cpu) << cpu.error().message;
        const auto want = cpu->as_bytes();
        ParamWordsInput in;
        in.width = w;
        in.height = h;
        in.out_width = t.width;
        in.out_height = t.height;
        in.mode_code = execution_mode_code(l.storage, l.mode);
        in.mode = l.mode;
        in.facts.packed_luma_transform = l.channels == 1;
        in.facts.native_la_transform = l.channels == 2;
        const auto all = grids(l, op, t.width, t.height);
        // Maps without fixed-point steps run on the standard transport.
        if (all.empty()) continue;
        for (const Grid& g : all) {
          if (l.channels == 3) in.rgb_plan_kind = g.row_tiled_flag != 0 ? 1u : 0u;
          if (l.channels == 2) in.la_plan_kind = g.row_tiled_flag != 0 ? 1u : 0u;
          auto params = gpu_param_words(op, in);
          ASSERT_TRUE(params) << params.error().message;
          ShaderRun run{l.variant, l.file, byte_words(image.as_bytes())};
          run.params = *params;
          run.groups_x = g.x;
          run.groups_y = g.y;
          run.output_words = g.words;
          auto gpu = run_shader(run);
          ASSERT_TRUE(gpu) << gpu.error().message;
          ++compared;
          std::vector<std::uint8_t> got(4 * gpu->size());
          std::memcpy(got.data(), gpu->data(), got.size());
          // The image bytes, then zeros to the end of the last word.
          ASSERT_EQ(got.size(), (want.size() + 3) / 4 * 4);
          std::size_t first = 0;
          while (first < want.size() && got[first] == want[first]) ++first;
          EXPECT_EQ(first, want.size())
              << quarne::testing::mode_name(l.mode) << " " << w << "x" << h << " to " << t.width << "x" << t.height
              << " coefficients " << (*t.data)[0] << "," << (*t.data)[2] << " flag "
              << g.row_tiled_flag << ": byte " << first << " is "
              << (first < want.size() ? int(got[first]) : -1) << ", the CPU's "
              << (first < want.size() ? int(want[first]) : -1);
          for (std::size_t i = want.size(); i < got.size(); ++i) EXPECT_EQ(got[i], 0) << i;
        }
      }
    }
  // Most of these maps are proven; each shader ran on many of them.
  EXPECT_GT(compared, 60u);
}

TEST(GpuTransformPackedShaders, FixedPointBoundsGiveTheFill) {
  // A 4 × 1 grey source 10, 20, 30, 40 read through x positions -1 (one
  // unit left of column 0) and exactly 4 × 65536, each then stepped by one
  // column: the fill, then the first or last column.
  const std::vector<std::uint32_t> src = {10u | 20u << 8 | 30u << 16 | 40u << 24};
  auto run = [&](std::uint32_t c, std::int32_t a, std::uint32_t dst_w) {
    ShaderRun r{"__internal_transform_l_nearest_packed", "transform_l_nearest_packed.wgsl", src};
    r.params = {4, 1, 0, 0, dst_w, 1, static_cast<std::uint32_t>(a), 0, c, 0, 0, 1u << 15, 0x99};
    r.params.resize(22, 0);  // the whole Transform block
    r.output_words = 1;
    return run_shader(r);
  };
  for (std::uint32_t dst_w : {2u, 4u}) {  // lanes by their own column, and stepped
    auto r = run(0xFFFF'FFFFu, 1 << 16, dst_w);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)[0] & 0xFFFF, 0x99u | 10u << 8) << dst_w;
    r = run(4u << 16, -(1 << 16), dst_w);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)[0] & 0xFFFF, 0x99u | 40u << 8) << dst_w;
  }
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
