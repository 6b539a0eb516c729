#include <gtest/gtest.h>

#include <cmath>

#include "quarne/image/image.h"
#include "quarne/image/prediction.h"
#include "quarne/image/size_rules.h"
#include "image_test_util.h"

namespace quarne {
namespace {

std::optional<ImageSize> predict(ImageSize size, const std::vector<PipelineOp>& ops) {
  Image img = *Image::new_image("RGB", size.first, size.second, 0);
  for (const auto& op : ops) img = img.push_op(op);
  const auto& content = predicted_size(img);
  EXPECT_TRUE(content.has_value());
  return content.value_or(std::nullopt);
}

struct SizeCase {
  const char* name;
  ImageSize before;
  PipelineOp op;
  std::optional<ImageSize> after;
  // Whether a node's prediction (`.size` without pixels) tells it too.
  bool predicted = true;
};

TEST(SizeRule, OperationTable) {
  using quarne::testing::image_of;
  using R = op::Rotate;
  const SharedImage grey = image_of(45, 3, Mode::L);
  const auto alpha = [](std::uint32_t w, std::uint32_t h) {
    return op::PutAlphaData{.alpha = std::make_shared<const raster::DynamicImage>(
                                raster::Luma8Buffer::create(w, h).value())};
  };
  const SizeCase cases[] = {
      {"scale 0.25", {100, 50}, op::Scale{.factor = 0.25}, ImageSize{25, 12}},
      {"scale 0.03", {100, 50}, op::Scale{.factor = 0.03}, ImageSize{3, 2}},
      {"scale 0.001", {100, 50}, op::Scale{.factor = 0.001}, ImageSize{1, 1}},
      {"scale -0", {100, 50}, op::Scale{.factor = -0.0}, ImageSize{1, 1}},
      {"scale nan", {100, 50}, op::Scale{.factor = NAN}, std::nullopt},
      {"scale huge", {100, 50}, op::Scale{.factor = 1e9}, std::nullopt},
      {"contain", {100, 50}, op::Contain{.width = 40, .height = 40}, ImageSize{40, 20}},
      {"cover", {100, 50}, op::Cover{.width = 40, .height = 40}, ImageSize{80, 40}},
      {"contain zero", {100, 50}, op::Contain{.width = 0, .height = 40}, std::nullopt},
      {"reduce", {10, 10}, op::Reduce{.factor_x = 3, .factor_y = 0}, ImageSize{4, 10}},
      {"rotate 90", {30, 20}, R{.angle = 90, .expand = true}, ImageSize{20, 30}},
      {"rotate -270", {30, 20}, R{.angle = -270, .expand = true}, ImageSize{20, 30}},
      {"rotate 45", {10, 10}, R{.angle = 45, .expand = true}, ImageSize{16, 16}},
      {"rotate 30", {100, 50}, R{.angle = 30, .expand = true}, ImageSize{112, 94}},
      {"rotate no expand", {100, 50}, R{.angle = 30, .expand = false}, ImageSize{100, 50}},
      {"rotate nan", {100, 50}, R{.angle = NAN, .expand = true}, std::nullopt},
      {"crop", {100, 50}, op::Crop{.box = {5, 5, 30, 8}}, ImageSize{25, 3}},
      {"crop reversed", {100, 50}, op::Crop{.box = {5, 5, 3, 8}}, std::nullopt},
      {"crop negative left", {100, 50}, op::Crop{.box = {-1, 0, 3, 8}}, std::nullopt},
      {"transpose 90", {7, 3}, op::Transpose{.method = TransposeMethod::Rotate90}, ImageSize{3, 7}},
      {"transpose flip", {7, 3}, op::Transpose{.method = TransposeMethod::FlipTopBottom},
       ImageSize{7, 3}},
      {"expand", {7, 3}, op::Expand{.border = 2}, ImageSize{11, 7}},
      {"expand negative", {7, 3}, op::Expand{.border = -1}, std::nullopt},
      {"expand overflow", {4294967295u, 3}, op::Expand{.border = 1}, std::nullopt},
      {"crop border", {7, 5}, op::CropBorder{.border = 2}, ImageSize{3, 1}},
      {"crop border too wide", {7, 3}, op::CropBorder{.border = 2}, std::nullopt},
      {"pad", {7, 3}, op::Pad{.width = 9, .height = 8}, ImageSize{9, 8}},
      {"resize", {48, 5}, op::Resize{.width = 4, .height = 2}, ImageSize{4, 2}},
      // The front records a thumbnail within the image; one past it would
      // not be what the pixels come to.
      {"thumbnail", {10, 20}, op::Thumbnail{.width = 8, .height = 5}, ImageSize{8, 5}},
      {"thumbnail past the image", {10, 20}, op::Thumbnail{.width = 8, .height = 100},
       ImageSize{8, 20}},
      {"fit", {7, 3}, op::Fit{.width = 9, .height = 8}, ImageSize{9, 8}, false},
      {"invert", {7, 3}, op::Invert{}, ImageSize{7, 3}},
      // Channel operations keep the region both images cover.
      {"multiply, smaller operand", {48, 5}, op::Multiply{grey}, ImageSize{45, 3}, false},
      {"add, larger operand", {9, 2}, op::Add{.image = grey}, ImageSize{9, 2}, false},
      {"xor, empty operand", {9, 7}, op::LogicalXor{image_of(0, 4)}, ImageSize{0, 4}, false},
      {"difference, no operand", {9, 7}, op::Difference{}, std::nullopt, false},
      // Steps that write within the image keep its size.
      {"paste", {7, 3}, op::Paste{.source = grey}, ImageSize{7, 3}, false},
      {"alpha composite", {7, 3}, op::AlphaComposite{.source = grey}, ImageSize{7, 3}, false},
      {"merge", {7, 3}, op::Merge{}, ImageSize{7, 3}, false},
      {"put pixel", {7, 3}, op::PutPixel{}, ImageSize{7, 3}},
      {"put data", {7, 3}, op::PutData{}, ImageSize{7, 3}},
      {"put alpha", {7, 3}, op::PutAlpha{}, ImageSize{7, 3}, false},
      {"blend", {45, 3}, op::BlendModule{.image = grey}, ImageSize{45, 3}, false},
      {"blend, other size", {45, 4}, op::BlendModule{.image = grey}, std::nullopt, false},
      {"put alpha data", {7, 3}, alpha(7, 3), ImageSize{7, 3}, false},
      {"put alpha data, other size", {7, 3}, alpha(3, 7), std::nullopt, false},
      {"composite", {7, 3}, op::CompositeModule{.image = grey}, ImageSize{45, 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op_output_size(c.op, c.before), c.after);
    // The prediction is the same rule, stopping where a second image or
    // the pixels decide: a node holding such a step is computed for its size.
    if (std::uint64_t{c.before.first} * c.before.second <= 1u << 20) {
      EXPECT_EQ(predict(c.before, {c.op}), c.predicted ? c.after : std::nullopt);
    }
  }
}

// A pending node over `source` with nothing derived yet: its size is known
// only by walking its chain.
SharedImage underived(SharedImage source, std::vector<PipelineOp> ops) {
  PipelineData d;
  d.source = std::move(source);
  d.ops = PipelineOps::empty();
  for (auto& op : ops) d.ops = PipelineOps::append(d.ops, std::move(op));
  d.pixels = pipeline_mode_cache();
  d.size_cache = std::make_shared<SizeCache>();
  d.mode_cache = std::make_shared<ModeCache>();
  return std::make_shared<const Image>(Image::Variant(std::move(d)));
}

TEST(SizeRule, OperandsAtAnyDepthWithoutPixels) {
  using quarne::testing::image_of;
  // Deep enough that a recursive walk would exhaust the stack.
  for (std::uint32_t depth : {1u, 2u, 3u, 100000u}) {
    SCOPED_TRACE(depth);
    // Channel operations over operands whose own operands are pending: the
    // region all of them cover.
    SharedImage operand = image_of(7, 4);
    for (std::uint32_t i = 0; i < depth; ++i)
      operand = underived(image_of(9 + i % 5, 6), {op::Multiply{operand}, op::Invert{}});
    const SharedImage node = underived(image_of(8, 8), {op::Screen{operand}});
    EXPECT_EQ(op_output_size(*node->pipeline()->ops.head->op(), ImageSize{8, 8}),
              (ImageSize{7, 4}));
    EXPECT_EQ(size_without_pixels(*node), (ImageSize{7, 4}));
    // Found without pixels, and not taken for the nodes' predictions.
    EXPECT_FALSE(node->pipeline()->pixels->is_filled());
    EXPECT_FALSE(operand->pipeline()->pixels->is_filled());
    EXPECT_FALSE(operand->pipeline()->size_cache->is_filled());
  }
  // A pending paste and blend keep their size; a composite gives its second
  // image's; an operand only its pixels could size leaves the step unknown.
  const SharedImage pasted = underived(image_of(5, 6), {op::Paste{.source = image_of(2, 2)}});
  const SharedImage blended = underived(image_of(5, 6), {op::BlendModule{.image = pasted}});
  const SharedImage unknown = underived(image_of(5, 6), {op::Crop{.box = {4, 0, 1, 1}}});
  EXPECT_EQ(size_without_pixels(*underived(image_of(9, 9), {op::Lighter{blended}})),
            (ImageSize{5, 6}));
  EXPECT_EQ(size_without_pixels(*underived(image_of(9, 9), {op::CompositeModule{.image = blended}})),
            (ImageSize{5, 6}));
  EXPECT_EQ(size_without_pixels(*underived(image_of(9, 9), {op::Lighter{unknown}})), std::nullopt);
}

TEST(SizePrediction, ChainsAndCaches) {
  // The walk stops at the first unpredictable operation.
  EXPECT_EQ(predict({100, 50}, {op::Scale{.factor = 0.5}, op::Reduce{.factor_x = 2, .factor_y = 5}}),
            (ImageSize{25, 5}));
  EXPECT_EQ(predict({100, 50}, {op::Crop{.box = {5, 5, 3, 8}}, op::Resize{.width = 3, .height = 4}}),
            std::nullopt);
  // A paste keeps the size, yet only its pixels tell the node's: asking
  // for the size computes it.
  EXPECT_EQ(predict({100, 50}, {op::Paste{}, op::Resize{.width = 3, .height = 4}}), std::nullopt);
  // A node without prediction asks for pixels.
  Image img = Image::new_image("RGB", 10, 10, 0)->push_op(op::Crop{.box = {5, 5, 3, 8}});
  img.pipeline()->pixels->try_fill(
      SharedPixels(std::make_shared<const raster::DynamicImage>(*raster::Rgb8Buffer::create(2, 3))));
  EXPECT_EQ(img.size().value(), (ImageSize{2, 3}));
}

TEST(SizePrediction, SourceErrorsAreStoredAndShared) {
  EncodedData e;
  e.pixels = pipeline_mode_cache();
  e.pixels->try_fill(fail(ZudError::make(ZudError::Kind::IOError, "cannot load this image")));
  Image file{Image::Variant(std::move(e))};
  Image node = file.push_op(op::Invert{});
  for (int i = 0; i < 2; ++i) {
    auto s = node.size();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "cannot load this image");
  }
  auto m = node.push_op(op::Flip{}).mode();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "cannot load this image");
}

TEST(ModePrediction, OperationTable) {
  struct Case {
    PipelineOp op;
    Mode before;
    std::optional<Mode> after;
  };
  const Case cases[] = {
      {op::Convert{.target = Mode::RGBA}, Mode::RGB, Mode::RGBA},
      {op::Convert{.target = Mode::P}, Mode::RGB, std::nullopt},
      {op::Merge{.mode = Mode::LA}, Mode::L, Mode::LA},
      {op::ConvertLab{}, Mode::RGB, Mode::LAB},
      {op::Equalize{}, Mode::P, Mode::RGB},
      {op::EqualizeMasked{}, Mode::PA, Mode::RGB},
      {op::Equalize{}, Mode::L, Mode::L},
      {op::ExtractBand{.band = 1}, Mode::RGB, Mode::L},
      {op::Colorize{}, Mode::L, Mode::RGB},
      {op::PutAlpha{.mode = Mode::L}, Mode::L, Mode::LA},
      {op::PutAlphaData{.mode = Mode::CMYK}, Mode::CMYK, Mode::RGBA},
      {op::PutAlpha{.mode = Mode::P}, Mode::P, Mode::PA},
      {op::PutAlpha{.mode = Mode::I}, Mode::I, std::nullopt},
      {op::Transform{}, Mode::RGB, std::nullopt},
      {op::GaussianBlur{.radius = 1}, Mode::I16B, Mode::I16B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(variant_key(c.op)) + " on " + std::string(mode_text(c.before)));
    EXPECT_EQ(known_op_mode(c.op, c.before), c.after);
  }
}

TEST(ModePrediction, ChainsPredictWithoutPixels) {
  Image rgb = *Image::new_image("RGB", 4, 4, 0);
  EXPECT_EQ(quarne::mode_text(rgb.push_op(op::Convert{.target = Mode::RGBA}).mode().value()), "RGBA");
  EXPECT_EQ(quarne::mode_text(rgb.push_op(op::Grayscale{}).push_op(op::Invert{}).mode().value()), "L");
  EXPECT_FALSE(rgb.push_op(op::Convert{.target = Mode::P}).mode().has_value());

  // Mode-keeping chains give the source's mode, here through a node built
  // without explicit mode.
  Image i16 = *Image::new_image("I;16B", 4, 4, 0);
  PipelineData d;
  d.source = std::make_shared<Image>(i16);
  d.ops = PipelineOps::append(PipelineOps::one(op::Flip{}), op::Mirror{});
  d.pixels = pipeline_mode_cache();
  d.size_cache = std::make_shared<SizeCache>();
  d.mode_cache = std::make_shared<ModeCache>();
  Image node{Image::Variant(std::move(d))};
  EXPECT_EQ(quarne::mode_text(node.mode().value()), "I;16B");
  EXPECT_EQ(node.size().value(), (ImageSize{4, 4}));
}

TEST(ModePrediction, ExpandedPaletteChainsAskForPixels) {
  // A blur on a palette image runs on expanded colours: the source's "P"
  // does not describe the result.
  Image p = *Image::new_image("P", 4, 4, 0);
  Image blurred = p.push_op(op::GaussianBlur{.radius = 1});
  const auto& m = predicted_mode(blurred);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has_value());
  // Operations with a known result mode still predict it.
  EXPECT_EQ(quarne::mode_text(p.push_op(op::Convert{.target = Mode::RGB}).mode().value()), "RGB");
}

TEST(Predictions, CachesDerivedAtPushMatchFirstUse) {
  // Caches derived at push time agree with caches computed on first use.
  Image a = *Image::new_image("RGB", 30, 20, 0);
  std::vector<PipelineOp> ops = {op::Rotate{.angle = 30, .expand = true},
                                 op::Convert{.target = Mode::LA},
                                 op::Scale{.factor = 0.5}, op::Invert{}};
  Image eager = a;
  for (const auto& op : ops) {
    eager = eager.push_op(op);
    eager.size();  // fills each cache as the chain grows
    eager.mode();
  }
  PipelineData d;
  d.source = std::make_shared<Image>(a);
  d.ops = PipelineOps::empty();
  for (const auto& op : ops) d.ops = PipelineOps::append(d.ops, op);
  d.pixels = pipeline_mode_cache();
  d.size_cache = std::make_shared<SizeCache>();
  d.mode_cache = std::make_shared<ModeCache>();
  Image lazy{Image::Variant(std::move(d))};
  EXPECT_EQ(eager.size().value(), lazy.size().value());
  EXPECT_EQ(eager.size().value(), (ImageSize{18, 17}));
  EXPECT_EQ(quarne::mode_text(eager.mode().value()), quarne::mode_text(lazy.mode().value()));
  EXPECT_EQ(quarne::mode_text(eager.mode().value()), "LA");
}

TEST(SizeRules, RoundingAndDecimalReduction) {
  using size_rules::round_half_even;
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
  EXPECT_EQ(round_half_even(12.5), 12.0);
  EXPECT_EQ(round_half_even(1.5000001), 2.0);
  EXPECT_EQ(size_rules::round_to_15_decimals(0.1234567890123456789), 0.123456789012346);
  EXPECT_EQ(size_rules::round_to_15_decimals(std::cos(-90.0 * 0.017453292519943295)), 0.0);
  EXPECT_EQ(size_rules::round_to_15_decimals(-1e-17), -0.0);
}

}  // namespace
}  // namespace quarne
