#include "quarne/pipeline_op.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "every_kind_test_util.h"
#include "quarne/compute/backend.h"
#include "quarne/mode.h"

namespace quarne {
namespace {

TEST(PipelineOpKeys, EightyFourVariantsNameEightyOneKeys) {
  auto ops = quarne::testing::one_of_each_kind();
  ASSERT_EQ(ops.size(), 84u);
  std::map<std::string_view, std::vector<std::size_t>> by_key;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].index(), i);
    EXPECT_EQ(static_cast<std::size_t>(ops[i].kind()), i);
    by_key[variant_key(ops[i])].push_back(i);
  }
  EXPECT_EQ(by_key.size(), 81u);
  std::map<std::string_view, std::vector<std::size_t>> shared;
  for (const auto& [key, indices] : by_key) {
    if (indices.size() > 1) shared[key] = indices;
  }
  std::map<std::string_view, std::vector<std::size_t>> want = {
      {"Resize", {0, 1}}, {"BoxBlur", {13, 14}}, {"Equalize", {20, 21}}};
  EXPECT_EQ(shared, want);
}

TEST(PipelineOpKeys, KeysOfSelectedVariants) {
  const std::vector<std::pair<PipelineOp, std::string_view>> cases = {
      {op::Resize{}, "Resize"},
      {op::ResizeBox{}, "Resize"},
      {op::Crop{}, "Crop"},
      {op::BoxBlur{}, "BoxBlur"},
      {op::BoxBlurSeparable{}, "BoxBlur"},
      {op::Equalize{}, "Equalize"},
      {op::EqualizeMasked{}, "Equalize"},
      {op::Subtract{}, "Subtract"},
      {op::Multiply{}, "Multiply"},
      {op::LogicalXor{}, "LogicalXor"},
      {op::Constant{}, "Constant"},
      {op::Color3DLut{}, "Color3DLut"},
      {op::PutAlphaData{}, "PutAlphaData"},
      {op::ExtractBand{}, "ExtractBand"},
      {op::DrawLine{}, "DrawLine"},
      {op::DrawPoint{}, "DrawPoint"},
  };
  for (const auto& [op, key] : cases) EXPECT_EQ(variant_key(op), key) << op.index();
  EXPECT_EQ(variant_key(std::size_t{83}), "DrawPoint");
  EXPECT_EQ(variant_key(std::size_t{84}), "");
}

TEST(PipelineOpCopy, CopySharesOperandsAndTables) {
  // Operand handles only need identity here; nothing dereferences them.
  auto source_owner = std::make_shared<int>(1);
  auto mask_owner = std::make_shared<int>(2);
  SharedImage source(source_owner, reinterpret_cast<const Image*>(source_owner.get()));
  SharedImage mask(mask_owner, reinterpret_cast<const Image*>(mask_owner.get()));

  std::optional<PipelineOp> original(
      op::Paste{.source = source, .mask = mask, .left = 3, .top = 4, .width = 5, .height = 6});
  source.reset();
  mask.reset();
  EXPECT_EQ(source_owner.use_count(), 2);
  {
    PipelineOp copy = *original;
    EXPECT_EQ(source_owner.use_count(), 3);
    EXPECT_EQ(mask_owner.use_count(), 3);
    const auto* a = original->get_if<op::Paste>();
    const auto* b = copy.get_if<op::Paste>();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->source.get(), b->source.get());
    EXPECT_EQ(a->mask.get(), b->mask.get());
    EXPECT_EQ(b->left, 3);
    EXPECT_EQ(b->height, 6);
    original.reset();  // the copy alone keeps both alive
    EXPECT_EQ(source_owner.use_count(), 2);
    EXPECT_EQ(b->source.get(), reinterpret_cast<const Image*>(source_owner.get()));
  }
  EXPECT_EQ(source_owner.use_count(), 1);
  EXPECT_EQ(mask_owner.use_count(), 1);

  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2});
  PipelineOp put(op::PutData{.mode = Mode::RGB, .data = bytes});
  PipelineOp put_copy = put;
  EXPECT_EQ(put_copy.get_if<op::PutData>()->data.get(), bytes.get());
  EXPECT_EQ(put_copy.get_if<op::PutData>()->mode, Mode::RGB);

  PipelineOp merge(op::Merge{.mode = Mode::RGB, .bands = nullptr, .mode_text = "RGB"});
  PipelineOp merge_copy = merge;
  merge_copy.get_if<op::Merge>()->mode_text = "LAB";
  EXPECT_EQ(merge.get_if<op::Merge>()->mode_text, "RGB");
}

// The mode a pixel write records for an image's mode text: RGBa and RGBX
// write as RGBA; modes without their own pixel layout record none.
TEST(PixelWriteModes, RecordedModeByText) {
  const std::vector<std::pair<std::string_view, std::optional<Mode>>> cases = {
      {"L", Mode::L},       {"LA", Mode::LA},       {"RGB", Mode::RGB},
      {"RGBA", Mode::RGBA}, {"RGBa", Mode::RGBA},   {"RGBX", Mode::RGBA},
      {"P", Mode::P},       {"PA", Mode::PA},       {"CMYK", Mode::CMYK},
      {"1", Mode::One},     {"YCbCr", Mode::YCbCr}, {"HSV", Mode::HSV},
      {"I", Mode::I},       {"F", Mode::F},         {"La", std::nullopt},
      {"LAB", std::nullopt},     {"rgb", std::nullopt},       {"I;16", std::nullopt},
      {"I;16B", std::nullopt},   {"", std::nullopt},          {"RGB ", std::nullopt},
      {"RGBx", std::nullopt},    {"ycbcr", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    const std::optional<Mode> m = mode_from_text(name);
    EXPECT_EQ(m ? traits(*m).pixel_mode : std::nullopt, want) << '"' << name << '"';
  }
}

TEST(BackendNames, ParseLowerCasesTheWholeName) {
  const std::vector<std::pair<std::string_view, std::optional<Backend>>> cases = {
      {"cpu", Backend::Cpu},   {"CPU", Backend::Cpu},   {"Cpu", Backend::Cpu},
      {"gpu", Backend::Gpu},   {"Gpu", Backend::Gpu},   {"GPU", Backend::Gpu},
      {"simd", Backend::Simd}, {"SIMD", Backend::Simd}, {"Simd", Backend::Simd},
      {"sImD", Backend::Simd}, {"", std::nullopt},      {"cpu ", std::nullopt},
      {" cpu", std::nullopt},  {"cpux", std::nullopt},  {"cp", std::nullopt},
      {"metal", std::nullopt},
      // U+0130 lower-cases to "i" plus a combining dot, never to plain "i".
      {"s\xC4\xB0md", std::nullopt},
      {std::string_view("cpu\0", 4), std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    auto got = Backend::parse(name);
    ASSERT_EQ(got.has_value(), want.has_value()) << '"' << name << '"';
    if (got) {
      EXPECT_EQ(got->value(), want->value()) << name;
    }
  }
}

TEST(BackendNames, ErrorAndDisplayTexts) {
  auto err = Backend::parse_or_error("metal");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(err.error().message, "unknown backend: metal");
  ASSERT_TRUE(Backend::parse_or_error("GPU"));
  EXPECT_EQ(Backend::parse_or_error("GPU")->value(), Backend::Gpu);

  struct Names {
    Backend b;
    std::uint8_t value;
    std::string_view display, lower, upper;
  };
  for (const Names& n : {Names{Backend::Cpu, 0, "Cpu", "cpu", "CPU"},
                         Names{Backend::Gpu, 1, "Gpu", "gpu", "GPU"},
                         Names{Backend::Simd, 2, "Simd", "simd", "SIMD"}}) {
    EXPECT_EQ(static_cast<std::uint8_t>(n.b.value()), n.value);
    EXPECT_EQ(n.b.display(), n.display);
    EXPECT_EQ(n.b.lower_name(), n.lower);
    EXPECT_EQ(n.b.upper_name(), n.upper);
  }
  static_assert(sizeof(Backend) == 1);
}

}  // namespace
}  // namespace quarne
