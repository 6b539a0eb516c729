// The GPU host's per-operation rows: every kind has one; a row that names a
// shader of the single-chunk road is admitted there on some 8-bit layout,
// runs on the device there (the batch's other proofs may still keep a
// layout on the host) and gives the CPU's bytes; a row without one is
// refused for that reason alone; and the mode a row says an operation
// leaves is the storage the CPU's result has.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "op_samples.h"
#include "quarne/compute/pool_gpu/admission.h"
#include "quarne/compute/pool_gpu/gpu_modes.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/routing_checks.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/pool_gpu/single_chunk.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute::pool_gpu {
namespace {

using namespace compute::testing;
using raster::DynamicImage;
using raster::DynamicVariant;
using Bytes = std::vector<std::uint8_t>;

// Samples of the kinds the shared table leaves out.
const std::map<OpKind, Maker>& geometry_makers() {
  // The map is built on the first call and lives until the program ends, so the pointers maker()
  // hands out into it stay valid. Makers that take an unnamed Operands use fixed parameters;
  // Transform and Paste follow the size of the sample they are given.
  static const std::map<OpKind, Maker> m = {
      {OpKind::Resize,
       [](const Operands&) { return PipelineOp(op::Resize{ResampleFilter::Bilinear, 9, 4}); }},
      {OpKind::ResizeBox,
       [](const Operands&) {
         return PipelineOp(op::ResizeBox{ResampleFilter::Box, 6, 3, FloatBox{1, 0, 12, 4}});
       }},
      {OpKind::Rotate, [](const Operands&) { return PipelineOp(op::Rotate{.angle = 30}); }},
      {OpKind::Thumbnail,
       [](const Operands&) { return PipelineOp(op::Thumbnail{ResampleFilter::Bicubic, 8, 8}); }},
      {OpKind::Reduce, [](const Operands&) { return PipelineOp(op::Reduce{2, 2}); }},
      {OpKind::Contain,
       [](const Operands&) { return PipelineOp(op::Contain{ResampleFilter::Nearest, 8, 8}); }},
      {OpKind::Cover,
       [](const Operands&) { return PipelineOp(op::Cover{ResampleFilter::Nearest, 8, 8}); }},
      {OpKind::Fit,
       [](const Operands&) {
         return PipelineOp(op::Fit{ResampleFilter::Bilinear, 8, 4, 0, {0.5, 0.5}});
       }},
      {OpKind::Pad,
       [](const Operands&) {
         // The target 20 × 9 is wider in proportion than the 16 × 8 sample, so a fit that keeps
         // the ratio leaves columns for the fill colour.
         return PipelineOp(op::Pad{ResampleFilter::Nearest, 20, 9, PackedColor{0x80402010},
                                   {0.5, 0.5}});
       }},
      {OpKind::Scale,
       [](const Operands&) { return PipelineOp(op::Scale{ResampleFilter::Nearest, 0.5}); }},
      {OpKind::Transform,
       [](const Operands& o) {
         op::Transform t;
         t.width = o.width;
         t.height = o.height;
         // Read as an affine map, these six coefficients give x + 2 and y - 1: a shift by whole
         // pixels, so no sample falls between two pixels, while part of the output looks outside
         // the source.
         t.data = std::make_shared<const std::vector<double>>(
             std::vector<double>{1, 0, 2, 0, 1, -1});
         return PipelineOp(t);
       }},
      {OpKind::Paste,
       [](const Operands& o) {
         // The pasted source is the second image of the sample, which has the same size and layout
         // as the base.
         return PipelineOp(op::Paste{.source = o.second,
                                     .width = static_cast<std::int32_t>(o.width),
                                     .height = static_cast<std::int32_t>(o.height)});
       }},
  };
  return m;
}

// The shared table is asked first, so a kind listed in both takes its maker from there. Null means
// that neither has the kind; sample() does not check for it, and EveryKindHasOneRow is the test
// that reports such a kind.
const Maker* maker(OpKind kind) {
  if (auto it = makers().find(kind); it != makers().end()) return &it->second;
  if (auto it = geometry_makers().find(kind); it != geometry_makers().end()) return &it->second;
  return nullptr;
}

// The storage a transport mode code travels in.
DynamicVariant storage_of(std::uint32_t code) {
  // Every code besides the first three ends in four-byte storage. Comparisons made through this
  // function are therefore about storage, and two modes that share a storage are not told apart.
  if (code == gpu_mode::L) return DynamicVariant::ImageLuma8;
  if (code == gpu_mode::LA) return DynamicVariant::ImageLumaA8;
  if (code == gpu_mode::RGB) return DynamicVariant::ImageRgb8;
  return DynamicVariant::ImageRgba8;
}

// The inverse of storage_of for the four layouts sample() makes. Any other variant would come out
// as RGBA, so this must not be used on wider storage.
std::uint32_t code_of(DynamicVariant v) {
  switch (v) {
    case DynamicVariant::ImageLuma8: return gpu_mode::L;
    case DynamicVariant::ImageLumaA8: return gpu_mode::LA;
    case DynamicVariant::ImageRgb8: return gpu_mode::RGB;
    default: return gpu_mode::RGBA;
  }
}

// Indexed by bytes a pixel minus one, so the order is fixed: c = 3 reads entry 2, RGB.
constexpr const Mode NATIVE_MODE[] = {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA};

// One run's input, in the order sample() fills it by position; reordering the fields means
// changing its return statement too.
struct Sample {
  DynamicImage image;
  PipelineOp op;
  ModeText mode;  // the layout's own mode
};

// The sample of kind on a w × h image of c bytes a pixel, its second image of
// the same layout.
Sample sample(OpKind kind, std::uint32_t w, std::uint32_t h, unsigned c, unsigned seed) {
  // The operands use seed + 1 to seed + 3 and the image uses seed itself. Callers step the seed by
  // four for that reason: a sample at 44 uses 44 to 47 and the next one starts at 48.
  const Operands operands{
      std::make_shared<const Image>(
          Image::from_dynamic(pixels(w, h, c, seed + 1), NATIVE_MODE[c - 1])),
      std::make_shared<const Image>(Image::from_dynamic(pixels(w, h, 1, seed + 2), Mode::L)),
      std::make_shared<const DynamicImage>(pixels(w, h, 1, seed + 3)), w, h};
  // The maker is dereferenced unchecked, so kind must be in one of the two tables.
  return {pixels(w, h, c, seed), (*maker(kind))(operands), NATIVE_MODE[c - 1]};
}

TEST(GpuOpTable, EveryKindHasOneRow) {
  std::set<OpKind> seen;
  for (const GpuOp* row : gpu_ops()) {
    const std::string_view key = variant_key(static_cast<std::size_t>(row->kind));
    // insert reports false in second when the kind is already there, which is how a duplicate row
    // shows.
    EXPECT_TRUE(seen.insert(row->kind).second) << key << " has two rows";
    // The addresses are compared, not the contents: the lookup must return the very row the list
    // holds, not an equal copy.
    EXPECT_EQ(&gpu_op(row->kind), row) << key;
    EXPECT_TRUE(maker(row->kind) != nullptr) << key << " has no case in this test";
    // The equality works both ways: a Target row without a target and a target on any other row
    // both fail.
    EXPECT_EQ(row->effect == GpuModeEffect::Target, row->target != nullptr) << key;
  }
  // The set holds distinct kinds only, so reaching the full count means that no kind is without a
  // row.
  EXPECT_EQ(seen.size(), OP_KIND_COUNT);
}

TEST(GpuOpTable, ByteStagesNameEmbeddedShaders) {
  int stages = 0;
  for (const GpuOp* row : gpu_ops()) {
    if (row->byte_stage == nullptr) continue;
    ++stages;
    const std::string_view key = variant_key(static_cast<std::size_t>(row->kind));
    EXPECT_TRUE(embedded_shader(row->byte_stage->file)) << key << ": " << row->byte_stage->file;
    // A stage is its own registered shader or an internal variant.
    const std::string_view v = row->byte_stage->variant;
    EXPECT_TRUE(v == key || v.starts_with("__internal_")) << key << ": " << v;
  }
  // An exact count, so giving a row a byte stage or taking one away has to be matched here. It
  // also keeps the test from passing when the loop skips every row.
  EXPECT_EQ(stages, 16);
}

// The road's plain refusal of an operation it has no shader for.
std::string no_shader(const PipelineOp& op) {
  // Must match the road's wording to the letter, since whole strings are compared. The equality
  // check on rows without a shader keeps it honest; with a stale text the inequality check on the
  // other rows would hold for nothing.
  return "GPU does not support " + std::string(variant_key(op));
}

// Each row is tried on up to four layouts. The road's verdict is checked first, then the CPU
// result is made as the reference, and only admitted layouts go on to the pool.
TEST(GpuOpTable, RowsAgreeWithTheRoadAndTheCpu) {
  // The last argument 0 leaves a value already present in the environment as it is.
  setenv("NODEVICE_SELECT", "1", 0);
  // The former setting is kept so that the end of the test can put it back for whatever runs next
  // in the process.
  const bool was = set_pipeline_telemetry(true);
  GpuPool pool;
  // Drawn from the shared generator afresh on every run.
  const std::set<OpKind> random_bytes = {OpKind::EffectNoise, OpKind::EffectSpread};
  // The front records a merge on its first band, a grey image.
  const std::set<OpKind> on_grey_only = {OpKind::Merge};
  unsigned seed = 40;
  for (const GpuOp* row : gpu_ops()) {
    const std::string_view key = variant_key(static_cast<std::size_t>(row->kind));
    int admitted = 0, on_device = 0;
    for (unsigned c = 1; c <= 4; ++c) {
      if (c > 1 && on_grey_only.contains(row->kind)) continue;
      const Sample s = sample(row->kind, 16, 8, c, seed += 4);
      const std::string what = std::string(key) + " on " + std::to_string(c) + " bytes a pixel";
      // A batch of one, so that a refusal or a failure can only concern this operation.
      const std::vector<PipelineOp> ops{s.op};
      // Empty when the road admits the batch, otherwise the text of the refusal.
      const auto why = single_chunk_refusal(ops, s.image, s.mode);
      if (row->shader == GpuShader::None) {
        EXPECT_EQ(why, no_shader(s.op)) << what;
        continue;
      }
      // A row with a shader may still be refused on this layout, but then for another reason than
      // a missing shader.
      EXPECT_NE(why, no_shader(s.op)) << what;
      // Run before the refusal is looked at, so the row's mode effect is checked on layouts the
      // device does not take as well.
      const auto cpu = registry::execute_cpu(s.op, s.image, s.mode);
      // The mode the row says the operation leaves is the CPU result's storage.
      if (cpu && row->effect != GpuModeEffect::Keeps) {
        // The input's code goes through the row's effect, and the code that comes out is compared
        // by storage. Rows that keep the mode are left out here;
        // RowsNotEndingABatchKeepTheCpuStorage looks at the CPU storage of the rows that do not
        // end a batch.
        EXPECT_EQ(storage_of(gpu_mode_after_op(code_of(s.image.variant()), s.op)),
                  cpu->variant())
            << what;
      }
      if (why) continue;
      ++admitted;
      (void)take_pipeline_backend_override();
      // The override taken just before this call is thrown away, so the one read after it belongs
      // to this run and not to an earlier one.
      const auto gpu = pool.execute_batch_strict(ops, s.image, s.mode);
      const auto moved = take_pipeline_backend_override();
      if (!cpu) {
        // A second image the operation cannot take fails on both alike.
        ASSERT_FALSE(gpu) << what << ": the CPU failed with " << cpu.error().display();
        // The texts must match too, so a caller sees the same error whichever side ran the
        // operation.
        EXPECT_EQ(gpu.error().display(), cpu.error().display()) << what;
        continue;
      }
      // Fatal, because the lines below dereference the result.
      ASSERT_TRUE(gpu) << what << ": " << gpu.error().display();
      // Adds one unless the run recorded a move to the CPU. Without this count a layout that
      // quietly fell back to the host would pass the byte comparison by comparing the CPU with
      // itself.
      on_device += !(moved && moved->backend == Backend::Cpu);
      EXPECT_EQ(gpu->variant(), cpu->variant()) << what;
      EXPECT_EQ(gpu->dimensions(), cpu->dimensions()) << what;
      // Kinds with random output are still held to the CPU's storage and dimensions above; only
      // their bytes are left alone.
      if (!random_bytes.contains(row->kind)) {
        const auto a = gpu->as_bytes(), b = cpu->as_bytes();
        EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())) << what;
      }
    }
    if (row->shader != GpuShader::None) {
      // Counted over all layouts of the row, so one admitted layout is enough, and likewise one
      // that stayed on the device. A layout on which the CPU fails counts as admitted but not as
      // run.
      EXPECT_GT(admitted, 0) << key << " is never admitted";
      EXPECT_GT(on_device, 0) << key << " never runs on the device";
    }
  }
  set_pipeline_telemetry(was);
}

// A batch runs on in the storage its input has, except after an operation
// whose row says it changes the mode (such an operation ends a batch) or
// names a target the road follows: every other operation leaves the CPU's
// result in its input's storage.
TEST(GpuOpTable, RowsNotEndingABatchKeepTheCpuStorage) {
  unsigned seed = 300;
  for (const GpuOp* row : gpu_ops()) {
    // These two groups are the exceptions named above; their storage may differ from the input's.
    if (row->has(GPU_CHANGES_MODE) || row->effect == GpuModeEffect::Target) continue;
    const std::string_view key = variant_key(static_cast<std::size_t>(row->kind));
    for (unsigned c = 1; c <= 4; ++c) {
      const Sample s = sample(row->kind, 16, 8, c, seed += 4);
      // Only what the routing lets through (a PutData of another layout
      // stays on the host).
      const ModeView mode = s.mode ? ModeView(*s.mode) : std::nullopt;
      if (gpu_dimensions_require_cpu(std::vector<PipelineOp>{s.op}, s.image, mode)) continue;
      const auto cpu = registry::execute_cpu(s.op, s.image, s.mode);
      if (!cpu) continue;  // an operation the layout cannot take
      // A three-byte input must come back as three-byte storage, for instance, because the next
      // operation of the batch is set up for the storage the batch began with.
      EXPECT_EQ(cpu->variant(), s.image.variant()) << key << " on " << c << " bytes a pixel";
    }
  }
}

// The contract looks at parameters alone, so no image or device is needed here.
TEST(GpuOpTable, ContractsOfParameters) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    PipelineOp op;
    bool supported;
  };
  std::array<float, 9> ones;
  ones.fill(1.0f);
  // The pairs mark where a limit lies. Colorize accepts equal black and white points but not 200
  // before 100, nor a midpoint of 5 below a black point of 10. The factor 1e300 is finite as a
  // double but overflows single precision. A lookup of 2 × 2 × 2 nodes with three channels needs
  // 24 table values.
  const Case cases[] = {
      {"convert rgb", op::Convert{.target = Mode::RGB}, true},
      {"convert P", op::Convert{.target = Mode::P}, false},
      {"convert dither none", op::Convert{.target = Mode::L, .dither = Dither::None}, false},
      {"filter exact", op::Filter3x3{.kernel = ones, .scale = 9, .offset = 0}, true},
      {"filter half offset", op::Filter3x3{.kernel = ones, .scale = 9, .offset = 0.5f}, false},
      {"colorize reversed", op::Colorize{.blackpoint = 200, .whitepoint = 100}, false},
      {"colorize equal", op::Colorize{.blackpoint = 100, .whitepoint = 100}, true},
      {"colorize mid outside",
       op::Colorize{.blackpoint = 10, .midpoint = 5, .whitepoint = 100, .mid = Rgb8{}}, false},
      {"add nan", op::Add{.scale = 1, .offset = NAN}, false},
      {"add", op::Add{.scale = 2, .offset = 3}, true},
      {"brightness negative", op::Brightness{.factor = -1}, true},
      {"brightness inf", op::Brightness{.factor = INF}, false},
      {"contrast beyond single", op::Contrast{.factor = 1e300}, false},
      {"blend", op::BlendModule{.alpha = 0.25}, true},
      {"sharpness", op::Sharpness{.factor = 0.0005}, false},
      {"put alpha I", op::PutAlpha{.mode = Mode::One}, false},
      {"put alpha CMYK", op::PutAlpha{.mode = Mode::CMYK}, true},
      {"lut missing table", op::Color3DLut{.size_x = 2, .size_y = 2, .size_z = 2}, false},
      {"lut", op::Color3DLut{.size_x = 2, .size_y = 2, .size_z = 2, .channels = 3,
                             .table = std::make_shared<const std::vector<double>>(24, 0.5)},
       true},
      {"lut cmyk target",
       op::Color3DLut{.size_x = 2, .size_y = 2, .size_z = 2, .channels = 3,
                      .target_mode = Mode::L,
                      .table = std::make_shared<const std::vector<double>>(24, 0.5)},
       false},
      {"invert", op::Invert{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_contract_holds(c.op), c.supported) << c.name;
}

TEST(GpuOpTable, ParameterWords) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  using W = std::vector<std::uint32_t>;
  // Float parameters travel as their raw bits in a 32-bit word, so 0.5 is expected as 0x3F000000.
  const auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  // The box is sent as origin and size: 110 - 10 = 100 wide and 70 - 20 = 50 high.
  EXPECT_EQ(gpu_op_params(op::Crop{.box = {10, 20, 110, 70}}), (W{10, 20, 100, 50}));
  // A reversed box is not clamped: 5 - 10 = -5 wraps to 0xFFFFFFFB.
  EXPECT_EQ(gpu_op_params(op::Crop{.box = {10, 0, 5, 0}}), (W{10, 0, 0xFFFFFFFBu, 0}));
  EXPECT_EQ(gpu_op_params(op::Resize{.width = 3, .height = 4}), (W{3, 4}));
  EXPECT_EQ(gpu_op_params(op::Cover{.width = 3, .height = 4}), (W{3, 4, 0, 0}));
  EXPECT_EQ(gpu_op_params(op::Offset{.x = -1, .y = 2}), (W{0xFFFFFFFFu, 2}));
  // Brightness is sent in thousandths, and a NaN becomes 0. Contrast below keeps its float bits,
  // with infinity replaced by 0.0.
  EXPECT_EQ(gpu_op_params(op::Brightness{.factor = 1.0}), (W{1000}));
  EXPECT_EQ(gpu_op_params(op::Brightness{.factor = NAN}), (W{0}));
  EXPECT_EQ(gpu_op_params(op::Contrast{.factor = 0.5}), (W{f(0.5f)}));
  EXPECT_EQ(gpu_op_params(op::Contrast{.factor = INF}), (W{f(0.0f)}));
  // 16.16 fixed point: 0.5 × 65536 = 32768. A negative factor is clamped to 0.
  EXPECT_EQ(gpu_op_params(op::Scale{.factor = 0.5}), (W{32768}));
  EXPECT_EQ(gpu_op_params(op::Scale{.factor = -2}), (W{0}));
  // The radius is capped at 64, and the weight is 2^24 divided by the window of 2 × 64 + 1 = 129
  // samples. The same three words are given for each axis.
  EXPECT_EQ(gpu_op_params(op::BoxBlur{.radius = 100}), (W{64, 16777216 / 129, 0, 64, 16777216 / 129, 0}));
  // Radius 1 has a window of 3, so its weight is 2^24 / 3 = 5592405. Here 99 is not capped at 64:
  // that axis gets radius 0 and the whole weight 2^24, which leaves it unblurred.
  EXPECT_EQ(gpu_op_params(op::BoxBlurSeparable{.radius_x = 1, .radius_y = 99}),
            (W{1, 5592405, 0, 0, 16777216, 0}));
  // Centering is clamped to 1 before it becomes 16.16, so 2.0 gives 65536 and 0.25 gives 16384.
  // The unset fill is sent as opaque black.
  EXPECT_EQ(gpu_op_params(op::Pad{.width = 5, .height = 6, .centering = {2.0, 0.25}}),
            (W{5, 6, 255u << 24, 65536, 16384, 65536, 65536}));
  // Colours are packed with red in the lowest byte and 255 on top, so {1, 2, 3} becomes
  // 0xFF030201. No middle colour is set here; its word repeats black and the last word is 0.
  EXPECT_EQ(gpu_op_params(op::Colorize{.black = {1, 2, 3}, .white = {4, 5, 6}, .blackpoint = 0,
                                        .midpoint = 127, .whitepoint = 255}),
            (W{0xFF030201u, 0xFF060504u, 0xFF030201u, 0, 127, 255, 0}));
  std::array<float, 9> ones;
  ones.fill(1.0f);
  const auto words = gpu_op_params(op::Filter3x3{.kernel = ones, .scale = 2, .offset = -3});
  // Nine weights, the offset and one closing word. The check is fatal because the indices below
  // rely on the size.
  ASSERT_EQ(words.size(), 11u);
  // The weights are divided by the scale beforehand: 1 / 2 = 0.5. The offset -3 follows as a two's
  // complement integer, which has no room for a fraction.
  EXPECT_EQ(words[0], f(0.5f));
  EXPECT_EQ(words[9], 0xFFFFFFFDu);
  EXPECT_EQ(words[10], 0u);
  // 25 weights and the same two closing words.
  EXPECT_EQ(gpu_op_params(op::Filter5x5{.offset = 0.5f}).size(), 27u);
  EXPECT_EQ(gpu_op_params(op::Add{.scale = 1, .offset = 0}).size(), 128u);
  EXPECT_EQ(gpu_op_params(op::Transform{.fill_index = 7, .width = 2, .height = 3})[8],
            (255u << 24) + 7);
  EXPECT_EQ(gpu_op_params(op::PutAlpha{.alpha = 9, .mode = Mode::PA}), (W{9, 5}));
  EXPECT_TRUE(gpu_op_params(op::Invert{}).empty());
  EXPECT_TRUE(gpu_op_params(op::DrawLine{}).empty());
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
