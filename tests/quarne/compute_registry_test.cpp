// The operation registry as it stands: every key listed, no entry built yet.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>

#include "every_kind_test_util.h"
#include "quarne/compute/registry.h"
#include "raster_test_util.h"

namespace quarne::compute::registry {
namespace {

TEST(ComputeRegistry, ListsEveryKeyWithItsShaderFile) {
  auto table = key_table();
  ASSERT_EQ(table.size(), 81u);
  std::set<std::string_view> keys, files;
  for (const auto& row : table) {
    keys.insert(row.key);
    files.insert(row.shader_file);
  }
  EXPECT_EQ(keys.size(), 81u);
  // The ten draw keys share one shader, Thumbnail shares Contain's.
  EXPECT_EQ(files.size(), 71u);
  EXPECT_EQ(table[0].key, "Resize");
  EXPECT_EQ(table[0].shader_file, "resize_nearest.wgsl");
  EXPECT_EQ(table[7].shader_file, "rgb_to_lab.wgsl");
  EXPECT_EQ(table[80].key, "DrawPoint");
  EXPECT_EQ(table[80].shader_file, "draw.wgsl");

  auto reg = registry();
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)->size(), 81u);
  for (const auto& row : table) EXPECT_TRUE((*reg)->contains(row.key)) << row.key;
}

TEST(ComputeRegistry, UnbuiltEntriesRefuseOnEveryBackEnd) {
  auto img = raster::testing::make<raster::Luma8Buffer>(1, 1, {9});
  for (const PipelineOp& op : quarne::testing::one_of_each_kind()) {
    const std::string key(variant_key(op));
    auto cpu = cpu_supports(op);
    auto simd = simd_supports(op);
    auto gpu = gpu_supports(op);
    ASSERT_TRUE(cpu && simd && gpu) << key;
    if (*cpu) continue;  // an entry written already
    EXPECT_FALSE(*simd) << key;
    EXPECT_FALSE(*gpu) << key;  // no shader text is embedded
    auto r = execute_cpu(op, img, std::nullopt);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(r.error().message, "CPU: no impl for " + key);
  }
}

Result<raster::DynamicImage> adapter(const raster::DynamicImage& image, const PipelineOp&,
                                     const std::optional<Mode>&) {
  return image.clone();
}

TEST(ComputeRegistry, SimdSetNeedsARegisteredKey) {
  RegistryMap map;
  map.emplace("Invert", OpEntry{});
  auto bad = simd_set(map, "Bogus", adapter);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ZudError::Kind::InternalError);
  EXPECT_EQ(bad.error().message, "SIMD key not registered: Bogus");
  ASSERT_TRUE(simd_set(map, "Invert", adapter));
  EXPECT_EQ(map.at("Invert").simd, &adapter);
}

TEST(ComputeRegistry, ConcurrentFirstCallsShareOneMap) {
  const RegistryMap* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = registry().value_or(nullptr); });
  std::thread b([&] { seen[1] = registry().value_or(nullptr); });
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
}  // namespace quarne::compute::registry
