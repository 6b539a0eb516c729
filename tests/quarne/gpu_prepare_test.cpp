// The host half of preparing a GPU chunk: sizes, checks, the parameter
// arena and the slots of second images, masks and lookup tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarne/color/lab.h"
#include "quarne/compute/pool_gpu/param_words.h"
#include "quarne/compute/pool_gpu/prepare.h"
#include "quarne/image/image.h"

namespace quarne::compute::pool_gpu {
namespace {

// Builds the state a chunk starts from. The capacity counts pixels, not bytes, so 600 holds 30 ×
// 20 exactly. Tests that want another layout overwrite mode_code and mode together afterwards, and
// set storage_alignment themselves when they check offsets of images or tables.
ChunkStart start_at(std::uint32_t w, std::uint32_t h, std::uint64_t capacity) {
  ChunkStart s;
  s.width = w;
  s.height = h;
  s.mode_code = 2;
  s.mode = Mode::RGB;
  s.pixel_capacity = capacity;
  s.params_alignment = 256;
  return s;
}

// Each operation's input size is the output size of the one before it: Invert keeps 30 × 20, the
// quarter turn swaps the sides to 20 × 30, and Duplicate starts from there. Every step covers 600
// pixels, so the capacity is met exactly and never exceeded.
TEST(GpuPrepare, WalksSizesAndAlignsEachOperationsWords) {
  op::Transpose rot;
  rot.method = TransposeMethod::Rotate90;
  const std::vector<PipelineOp> ops = {op::Invert{}, rot, op::Duplicate{}};
  const std::vector<AuxiliaryImages> aux(3);
  auto p = prepare_gpu_params(ops, aux, start_at(30, 20, 600));
  ASSERT_TRUE(p) << p.error().display();
  // Slices are byte offset and byte size. The records are far shorter than 256 bytes, but each one
  // is padded to the parameter alignment, so the next starts at a multiple of 256.
  EXPECT_EQ(p->params_slices,
            (std::vector<ArenaSlice>{{0, 256}, {256, 256}, {512, 256}}));
  EXPECT_EQ(p->input_sizes, (std::vector<Dims>{{30, 20}, {30, 20}, {20, 30}}));
  EXPECT_EQ(p->output_sizes, (std::vector<Dims>{{30, 20}, {20, 30}, {20, 30}}));
  EXPECT_EQ(p->final_size, (Dims{20, 30}));
  // Each record ends with the dispatch extent of its operation.
  EXPECT_EQ(p->words[4], 30u);
  // The arena is indexed in 32-bit words while slices count bytes. Invert's record starts at word
  // 0 with four header words, so its extent sits in words 4 and 5.
  EXPECT_EQ(p->words[5], 20u);
  // Word 128 is byte 512, the start of the third slice, so these two words are the header of
  // Duplicate. It reads 20 × 30 because the rotation before it has already swapped the sides.
  EXPECT_EQ(p->words[128 + 0], 20u);  // the rotation's header takes its output size
  EXPECT_EQ(p->words[128 + 1], 30u);
}

// Each case breaks one precondition and compares the whole message, so the wording and the numbers
// in it are part of what is checked.
TEST(GpuPrepare, Refusals) {
  const std::vector<PipelineOp> invert = {op::Invert{}};
  op::Resize to_zero;
  to_zero.width = 0;
  to_zero.height = 4;
  op::Resize grow;
  grow.width = 100;
  grow.height = 100;
  struct Case {
    std::string name;
    std::vector<PipelineOp> ops;
    std::size_t aux;
    ChunkStart start;
    std::string message;
  };
  // The first case pairs one operation with two auxiliary entries. The last asks for 100 × 100 =
  // 10000 pixels where the working set holds 16. A zero side is reported with both dimensions,
  // width first.
  const std::vector<Case> cases = {
      {"counts differ", invert, 2, start_at(4, 4, 16),
       "GPU operation and auxiliary-image counts differ"},
      {"zero side", {to_zero}, 1, start_at(4, 4, 16), "image dimensions cannot be zero: 0×4"},
      {"over capacity", {grow}, 1, start_at(4, 4, 16),
       "GPU buffer capacity 16 < output image size 10000"},
  };
  for (const auto& c : cases) {
    const std::vector<AuxiliaryImages> aux(c.aux);
    auto p = prepare_gpu_params(c.ops, aux, c.start);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message, c.message) << c.name;
  }
}

// Fills every sample with the same value, alpha included, so an expected word can be read straight
// off the fill. A 16-bit buffer gets the value widened: 0x12 becomes 0x0012. Each call makes a new
// object, which matters where slots are shared by pointer and not by content.
template <class B>
SharedDynamicImage shared(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0) {
  auto b = B::create(w, h);
  if (!b) throw std::runtime_error(b.error().display());
  for (auto& v : b->inner_pixels_mut()) v = fill;
  return std::make_shared<const raster::DynamicImage>(std::move(*b));
}

using Words = std::vector<std::uint32_t>;

// The six coefficients 1, 0, 0, 0, 1, 0 map every output position onto itself. The output is fixed
// at 8 × 4, so it matches a chunk started at that size.
op::Transform transform_of(TransformMethod method, ResampleFilter filter) {
  op::Transform t;
  t.method = method;
  t.filter = filter;
  t.width = 8;
  t.height = 4;
  t.data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0, 0, 0, 1, 0});
  return t;
}

SharedBytes bytes_of(std::vector<std::uint8_t> v) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}

// Image a serves two operations, grey serves two and b serves one. The cache takes the first two,
// because only images used more than once gain from being kept outside the chunk. Invert has no
// second image and must end with an empty slot.
TEST(GpuPrepare, SecondImagesAreSharedByIdentityAfterTheCache) {
  const auto a = shared<raster::Rgba8Buffer>(3, 2, 1);
  const auto b = shared<raster::Rgba8Buffer>(3, 2, 2);  // used once: the chunk's own
  const auto grey = shared<raster::Luma8Buffer>(3, 2, 9);
  const std::vector<PipelineOp> ops = {op::Multiply{}, op::Screen{}, op::Darker{},
                                       op::Lighter{},  op::Invert{},  op::Add{}};
  const std::vector<AuxiliaryImages> aux = {
      {a, nullptr}, {a, nullptr}, {b, nullptr}, {grey, nullptr}, {}, {grey, nullptr}};
  ChunkStart start = start_at(3, 2, 6);
  start.mode_code = 3;
  start.mode = Mode::RGBA;
  start.storage_alignment = 16;
  auto cache = GpuAuxiliaryCache::from_batch(ops, aux, 3, 6, 16);
  // Each image is 3 × 2 = 6 pixels at one word a pixel. An alignment of 16 bytes rounds that up to
  // 8 words, so two images give 16.
  ASSERT_TRUE(cache) << cache.error().display();
  ASSERT_EQ(cache->second_words.size(), 16u);  // a and grey, four words of alignment each
  start.cache = &*cache;
  auto p = prepare_gpu_params(ops, aux, start);
  ASSERT_TRUE(p) << p.error().display();
  const auto slice = [](std::uint64_t o, std::uint64_t n) {
    return std::optional<ArenaSlice>(ArenaSlice{o, n});
  };
  // Offsets run through the cache first and the chunk's own words after it: a at byte 0, grey at
  // 32, b at 64. A slice offset below the cache's size therefore refers to the cache, not to the
  // chunk.
  EXPECT_EQ(p->second_image_slices,
            (std::vector<std::optional<ArenaSlice>>{slice(0, 32), slice(0, 32), slice(64, 32),
                                                    slice(32, 32), std::nullopt, slice(32, 32)}));
  // Only b is appended, after the cache's 64 bytes; grey is cached as RGBA.
  ASSERT_EQ(p->second_words.size(), 8u);
  // The chunk's own arena holds only what was appended, so b is at index 0 here although its slice
  // says byte 64. Subtract the cache's size before indexing second_words with a slice offset.
  EXPECT_EQ(p->second_words[0], 0x02020202u);
  EXPECT_EQ(p->appended_bytes(), 32u);
  // Word 8 is byte 32, where grey starts. The grey value 9 fills the three low bytes and an opaque
  // alpha of 0xFF takes the top one.
  EXPECT_EQ(cache->second_words[8], 0xFF090909u);

  // Without a cache the chunk places each image once.
  start.cache = nullptr;
  // The same batch now has to carry all three images itself: 3 × 32 = 96 bytes. Repeated uses
  // still point at one slice, so sharing inside a chunk does not depend on the cache.
  auto own = prepare_gpu_params(ops, aux, start);
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_EQ(own->second_image_slices[1], own->second_image_slices[0]);
  EXPECT_EQ(own->second_image_slices[5], own->second_image_slices[3]);
  EXPECT_EQ(own->appended_bytes(), 96u);
  EXPECT_TRUE(own->third_image_slices[0] == std::nullopt);
}

TEST(GpuPrepare, MasksTablesAndPutData) {
  const auto mask = shared<raster::Luma8Buffer>(2, 2, 200);
  auto table = bytes_of(std::vector<std::uint8_t>(256, 7));
  auto other = bytes_of(std::vector<std::uint8_t>(256, 8));
  // LA data is read in pairs: (1, 2), (3, 4), then 5 alone. The first sample goes to byte 0 and
  // the second to byte 3, giving 0x02000001, 0x04000003 and, with the missing alpha left at zero,
  // 0x00000005.
  op::PutData la;
  la.mode = Mode::LA;
  la.data = bytes_of({1, 2, 3, 4, 5});  // three pixels, the last short of its alpha
  // Four bytes make one full RGB pixel and a partial one. The words are 0x030201 and 0x04, so a
  // short tail still takes a whole word and its absent samples are zero.
  op::PutData rgb;
  rgb.mode = Mode::RGB;
  rgb.data = bytes_of({1, 2, 3, 4});
  op::Autocontrast masked;
  masked.mask = std::make_shared<const Image>(*Image::new_image("L", 2, 2, 200));
  const std::vector<PipelineOp> ops = {masked,          op::Eval{table}, op::Eval{other},
                                       op::Eval{table}, la,              rgb};
  const std::vector<AuxiliaryImages> aux = {{nullptr, mask}, {}, {}, {}, {}, {}};
  ChunkStart start = start_at(2, 2, 4);
  start.mode_code = 0;
  start.mode = Mode::L;
  // With an alignment of one word nothing is padded, so the offsets expected below are plain sums
  // of the sizes before them.
  start.storage_alignment = 4;
  // One entry for each operation, in batch order; the ones fall on the three Eval operations. The
  // list has to stay in step with ops when an operation is added or moved.
  const std::vector<std::uint8_t> lookup = {0, 1, 1, 1, 0, 0};
  auto p = prepare_gpu_params(ops, aux, start, lookup);
  ASSERT_TRUE(p) << p.error().display();
  // Four pixels at four bytes each. The mask has an arena of its own, so it starts at 0 whatever
  // the second images take up.
  EXPECT_EQ(p->third_image_slices[0], (ArenaSlice{0, 16}));
  EXPECT_EQ(p->third_words[0], 0xFFC8C8C8u);  // the grey mask in RGBA transport
  // Equal tables share a slice; one word per input value.
  EXPECT_EQ(p->lut_slices[1], (ArenaSlice{0, 1024}));
  // A table has 256 entries of one 4-byte word, hence 1024 bytes. Three Eval operations end up
  // with 512 words in all, which is two tables.
  EXPECT_EQ(p->lut_slices[2], (ArenaSlice{1024, 1024}));
  // Operations 1 and 3 are built from the same table object, so this shows sharing for one object
  // used twice. It does not exercise two separate tables with equal contents.
  EXPECT_EQ(p->lut_slices[3], p->lut_slices[1]);
  EXPECT_EQ(p->lut_words.size(), 512u);
  EXPECT_FALSE(p->lut_slices[0]);
  // PutData: one word a pixel, a second sample in byte 3.
  EXPECT_EQ(p->second_image_slices[4], (ArenaSlice{0, 12}));
  EXPECT_EQ(std::vector<std::uint32_t>(p->second_words.begin(), p->second_words.begin() + 3),
            (std::vector<std::uint32_t>{0x02000001u, 0x04000003u, 0x00000005u}));
  // The RGB data follows the three LA words directly: 3 × 4 = 12 bytes in, and two words long.
  EXPECT_EQ(p->second_image_slices[5], (ArenaSlice{12, 8}));
  EXPECT_EQ(p->second_words[3], 0x030201u);
  EXPECT_EQ(p->second_words[4], 0x04u);

  // An Eval table that does not fit the mode cannot be read by its shader.
  const std::vector<PipelineOp> short_table = {op::Eval{bytes_of({1, 2, 3})}};
  const std::vector<AuxiliaryImages> none(1);
  // The chunk is still in mode L, where the tables accepted above have 256 entries; this one has
  // three. The refusal comes back as an error before anything could read past the table's end.
  auto bad = prepare_gpu_params(short_table, none, start, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "GPU LUT length does not match source mode for 'Eval'");
  // PutData larger than the working set.
  op::PutData big;
  // Five samples at one word a pixel need five places where the capacity is four. The same data
  // fits once it is packed, as the next step shows.
  big.data = bytes_of(std::vector<std::uint8_t>(5, 1));
  auto over = prepare_gpu_params(std::vector<PipelineOp>{big}, none, start);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "GPU buffer capacity 4 < putdata image size 5");
  // Packed grey data: four samples a word, low byte first.
  start.facts.packed_luma_put_data = true;
  // Packing changes what is measured against the capacity: words, not samples. Five samples round
  // up to two words, and the unused bytes of the last word are zero.
  auto packed = prepare_gpu_params(std::vector<PipelineOp>{big}, none, start);
  ASSERT_TRUE(packed) << packed.error().display();
  EXPECT_EQ(packed->second_words, (WordArena{0x01010101u, 0x01u}));
  // Seventeen samples need five words, one more than the capacity of four, so 16 is the largest
  // packed count that fits here.
  big.data = bytes_of(std::vector<std::uint8_t>(17, 1));
  auto too_many = prepare_gpu_params(std::vector<PipelineOp>{big}, none, start);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "GPU buffer capacity 4 < packed-luma putdata size 5");
}

// Two kinds of second image skip the RGBA form: 16-bit grey takes one word a sample, and the Lab
// table is written as its own list of words.
TEST(GpuPrepare, TheLabTableAndSixteenBitPastesHaveTheirOwnForms) {
  const auto lab_image = lab::gpu_table_image::IMAGE();
  const auto l16 = shared<raster::Luma16Buffer>(2, 1, 0x12);
  op::Paste paste;
  paste.width = 2;
  paste.height = 1;
  const std::vector<PipelineOp> ops = {paste, op::ConvertLab{}, op::ConvertLab{}};
  const std::vector<AuxiliaryImages> aux = {{l16, nullptr}, {lab_image, nullptr},
                                            {lab_image, nullptr}};
  ChunkStart start = start_at(2, 1, 2);
  start.mode_code = 5;
  start.mode = Mode::I16;
  start.storage_alignment = 4;
  auto p = prepare_gpu_params(ops, aux, start);
  ASSERT_TRUE(p) << p.error().display();
  // Each 16-bit sample zero-extended to a word.
  EXPECT_EQ(p->second_image_slices[0], (ArenaSlice{0, 8}));
  EXPECT_EQ(p->second_words[0], 0x12u);
  // The table lands after the two words of the paste, so its slice starts at byte 8 and the
  // comparison at word 2. Both ConvertLab operations receive the same image object and share the
  // one copy.
  const auto& words = lab::gpu_table_words::WORDS();
  EXPECT_EQ(p->second_image_slices[1], (ArenaSlice{8, 4 * words.size()}));
  EXPECT_EQ(p->second_image_slices[2], p->second_image_slices[1]);
  EXPECT_TRUE(std::equal(words.begin(), words.end(), p->second_words.begin() + 2));
}

// The same transform is prepared twice, and only the chunk's mode differs. With no mode the host
// computes the geometry for every pixel and places it as a second image; with L the slot stays
// empty.
TEST(GpuPrepare, UnprovenProjectiveTransformsCarryTheirGeometry) {
  op::Transform t;
  t.method = TransformMethod::Perspective;
  t.width = t.height = 8;
  // Eight coefficients for a projective map, with the last two at zero so that the divisor is one
  // everywhere. The result is the identity, but the geometry is still carried when the mode is
  // unknown.
  t.data = std::make_shared<const std::vector<double>>(std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0});
  const std::vector<PipelineOp> ops = {t};
  const std::vector<AuxiliaryImages> aux(1);
  ChunkStart start = start_at(8, 8, 64);
  start.mode = std::nullopt;
  start.storage_alignment = 4;
  auto p = prepare_gpu_params(ops, aux, start);
  ASSERT_TRUE(p) << p.error().display();
  // Thirteen words for each of the 64 output pixels.
  EXPECT_EQ(p->second_image_slices[0], (ArenaSlice{0, 64 * 13 * 4}));
  EXPECT_EQ(gpu_prepare_variant(ops, 0, {}, {}, std::nullopt, 8, 8),
            "__internal_transform_geometry_nearest");
  // On "L" the shader's own evaluation is proven; nothing is placed.
  start.mode = Mode::L;
  auto uniform = prepare_gpu_params(ops, aux, start);
  ASSERT_TRUE(uniform) << uniform.error().display();
  EXPECT_FALSE(uniform->second_image_slices[0]);
  EXPECT_EQ(uniform->appended_bytes(), 0u);
}

// Plan fields in order: output bytes, groups across, groups down, invocations in a row, output
// words. For 5 × 1 RGB the 15 bytes round up to 16, or 4 words, and one group of 16 × 16
// invocations covers them.
TEST(GpuPrepare, NativeExpandOutputPlan) {
  struct Case {
    std::uint32_t w, h, channels, max;
    std::optional<NativeExpandDispatch> plan;
  };
  // For 4096 × 4096 with four channels, 16,777,216 words need 65,536 groups, one over the limit of
  // 65,535. The plan becomes 65,535 × 2 groups, and a row has 65,535 × 16 = 1,048,560 invocations.
  // With a limit of 16, even 16 × 16 groups are too few, so there is no plan.
  const std::vector<Case> cases = {
      {10, 10, 3, 65'535, NativeExpandDispatch{300, 1, 1, 16, 75}},
      {5, 1, 3, 65'535, NativeExpandDispatch{16, 1, 1, 16, 4}},
      // 2^24 words in groups of 256 fold into a second row of groups.
      {4096, 4096, 4, 65'535, NativeExpandDispatch{67'108'864, 65'535, 2, 1'048'560, 16'777'216}},
      {65'536, 65'536, 4, 65'535, std::nullopt},  // words past 32 bits
      {0, 4, 3, 65'535, std::nullopt},
      {4096, 4096, 4, 16, std::nullopt},  // too many groups for the adapter
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_gpu_expand_output(c.w, c.h, c.channels, c.max), c.plan) << c.w << "x" << c.h;

  // A border of 1 turns 4 × 4 into 6 × 6, and 36 pixels of three bytes make 108 bytes or 27 words.
  // The size being planned is the output's, not the input's.
  op::Expand expand;
  expand.border = 1;
  ChunkStart start = start_at(4, 4, 100);
  start.facts.native_expand_channels = 3;
  const std::vector<AuxiliaryImages> one(1), two(2);
  auto p = prepare_gpu_params(std::vector<PipelineOp>{expand}, one, start);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->expand_plan, (NativeExpandDispatch{108, 1, 1, 16, 27}));
  EXPECT_EQ(p->words[3], 3u);
  // The extent words name the plan's row of invocations and its words.
  ParamWordsInput plain;
  plain.width = plain.height = 4;
  plain.out_width = plain.out_height = 6;
  // The record's length is taken from the plain parameter words, so the checks find the last two
  // words without fixing a layout here. This relies on the planned record being as long as the
  // plain one.
  const std::size_t n = gpu_param_words(expand, plain)->size();
  EXPECT_EQ(p->words[n - 2], 16u);
  EXPECT_EQ(p->words[n - 1], 27u);
  // Not alone in its chunk: the plain layout's extent and flag 1.
  auto pair = prepare_gpu_params(std::vector<PipelineOp>{expand, op::Invert{}}, two, start);
  ASSERT_TRUE(pair) << pair.error().display();
  EXPECT_FALSE(pair->expand_plan);
  EXPECT_EQ(pair->words[3], 1u);
}

// A layout fact in the chunk's start promises a packed output. These checks pair each promise with
// an operation that can keep it, which must yield a plan, and with one that cannot, which must
// fail.
TEST(GpuPrepare, PackedNativeOutputPlans) {
  // Three channels of 256 entries each. Mode RGB needs this length, where L needs 256.
  auto table = bytes_of(std::vector<std::uint8_t>(768, 5));
  op::Transform affine;
  affine.width = 8;
  affine.height = 4;
  affine.data =  // a shear: the plain copy has a road of its own
      std::make_shared<const std::vector<double>>(std::vector<double>{1, 0.5, 0, 0.5, 1, 0});
  const std::vector<AuxiliaryImages> one(1);
  ChunkStart start = start_at(8, 4, 32);
  start.facts.native_rgb_input = true;
  // A point table on packed RGB: rows of four-pixel groups, flags 16 × kind, mode 0.
  auto eval = prepare_gpu_params(std::vector<PipelineOp>{op::Eval{table}}, one, start);
  ASSERT_TRUE(eval) << eval.error().display();
  ASSERT_TRUE(eval->rgb_plan);
  EXPECT_EQ(eval->rgb_plan->kind, NativeGridKind::RowTiled);
  // 8 × 4 pixels of three bytes are 96 bytes, or 24 words.
  EXPECT_EQ(eval->rgb_plan->output_word_count, 24u);
  EXPECT_EQ(Words(eval->words.begin(), eval->words.begin() + 4), (Words{8, 4, 0, 16}));
  EXPECT_EQ(gpu_prepare_variant(std::vector<PipelineOp>{op::Eval{table}}, 0, start.facts,
                                eval->plans(), Mode::RGB, 8, 4),
            "__internal_point_rgb_packed");
  // A packed RGB Transform: its own plan and flag.
  auto rgb = prepare_gpu_params(std::vector<PipelineOp>{affine}, one, start);
  ASSERT_TRUE(rgb) << rgb.error().display();
  // The flags word is tested by mask because other bits may be set beside this one.
  EXPECT_EQ(rgb->words[3] & 16, 16u);
  // The promise broken: a layout proven for a chunk no planner takes.
  struct Refusal {
    void (*set)(GpuLayoutFacts&);
    PipelineOp op;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {[](GpuLayoutFacts& f) { f.native_rgb_input = true; }, op::Invert{},
       "GPU packed-RGB operation lost its checked output plan"},
      {[](GpuLayoutFacts& f) { f.native_la_transform = true; }, op::Invert{},
       "GPU packed-LA transform lost its checked output plan"},
      {[](GpuLayoutFacts& f) { f.packed_luma_transform = true; },
       transform_of(TransformMethod::Affine, ResampleFilter::Bilinear),
       "GPU packed-L transform lost its checked output plan"},
  };
  // A fact with no matching plan is an error and does not fall back to the plain layout, since the
  // caller has already committed to the packed one. Each pass starts from fresh facts, so only the
  // one fact under test is set.
  for (const auto& r : refusals) {
    ChunkStart s = start_at(8, 4, 32);
    r.set(s.facts);
    auto p = prepare_gpu_params(std::vector<PipelineOp>{r.op}, one, s);
    ASSERT_FALSE(p) << r.message;
    EXPECT_EQ(p.error().message, r.message);
  }
  ChunkStart luma = start_at(8, 4, 32);
  luma.facts.packed_luma_transform = true;
  auto packed = prepare_gpu_params(std::vector<PipelineOp>{affine}, one, luma);
  ASSERT_TRUE(packed) << packed.error().display();
  ASSERT_TRUE(packed->luma_transform_plan);
  // One byte a pixel here: 8 × 4 = 32 bytes, or 8 words, a third of the RGB count for the same
  // size.
  EXPECT_EQ(packed->luma_transform_plan->output_word_count, 8u);
  EXPECT_EQ(packed->words[3] & 8, 8u);
}

// Checks which shader name is chosen from the operations, the layout facts, the plans, the mode
// and the width. Index 0 is asked for throughout, so later operations matter only when they are
// joined to the first.
TEST(GpuPrepare, VariantRows) {
  // The two images have equal pixels but are separate objects. Multiply and Screen are joined only
  // when both hold the same object; with equal copies the first operation keeps its own shader.
  const auto one = std::make_shared<const Image>(*Image::new_image("RGB", 8, 8, 0));
  const auto other = std::make_shared<const Image>(*Image::new_image("RGB", 8, 8, 0));
  op::MedianFilter median;
  median.size = 3;
  op::MaxFilter max5;
  max5.size = 5;
  op::RankFilter rank9;
  rank9.size = 9;
  rank9.rank = 40;
  op::RankFilter rank5;
  rank5.size = 5;
  op::BoxBlur box1;
  box1.radius = 1;
  op::BoxBlur box2;
  box2.radius = 2;
  op::Resize bilinear{ResampleFilter::Bilinear, 4, 4};
  op::Resize nearest{ResampleFilter::Nearest, 4, 4};
  op::ResizeBox boxed{ResampleFilter::Bilinear, 4, 4, {0, 0, 4, 4}};
  GpuLayoutFacts none;
  GpuLayoutFacts packed;
  packed.packed_filters = true;
  GpuLayoutFacts order;
  order.packed_luma_order_filters = true;
  GpuLayoutFacts sharp;
  sharp.sharpness_la_native_switch = true;
  struct Case {
    std::vector<PipelineOp> ops;
    GpuLayoutFacts facts;
    GpuOutputPlans plans;
    std::optional<Mode> mode;
    std::uint32_t width;
    std::string_view variant;
  };
  // Many rows come in pairs that differ in one input. Box radius 1 has a packed shader and radius
  // 2 does not; rank 9 × 9 takes the row form at width 12 but not at width 10; a size 5 rank or
  // maximum keeps its plain name even with the packed fact set. The last row shows that facts and
  // plans alone do not change an operation without a packed form.
  const std::vector<Case> cases = {
      {{op::Multiply{one}, op::Screen{one}}, none, {}, Mode::RGB, 8, "__internal_multiply_screen"},
      {{op::Multiply{one}, op::Screen{other}}, none, {}, Mode::RGB, 8, "Multiply"},
      {{op::Autocontrast{}}, none, {}, Mode::L, 8, "__internal_histogram_clear"},
      {{op::Equalize{}}, none, {}, Mode::L, 8, "__internal_histogram_clear"},
      {{op::Filter5x5{}}, packed, {}, Mode::L, 8, "__internal_filter_5x5_luma_packed"},
      {{op::Filter3x3{}}, packed, {}, Mode::LA, 8, "__internal_filter_3x3_la_binomial_packed"},
      {{median}, packed, {}, Mode::LA, 8, "__internal_median_filter_3x3_la_packed"},
      {{median}, none, {true, false}, Mode::RGB, 8, "__internal_median_filter_3x3_rgb_packed"},
      {{box1}, none, {true, false}, Mode::RGB, 8, "__internal_blur_h_rgb_packed"},
      {{box1}, packed, {}, Mode::LA, 8, "__internal_blur_h_la_packed"},
      {{op::GaussianBlur{1.0f}}, packed, {}, Mode::L, 8, "__internal_blur_h_luma_packed"},
      {{box2}, packed, {}, Mode::L, 8, "__internal_blur_h"},
      {{bilinear}, none, {}, Mode::RGB, 8, "__internal_resize_h"},
      {{nearest}, none, {}, Mode::RGB, 8, "__internal_resize_h"},
      {{nearest}, none, {}, Mode::I16, 8, "__internal_resize_h"},
      {{boxed}, none, {}, Mode::RGB, 8, "__internal_resize_h"},
      {{op::Eval{}}, none, {true, false}, Mode::RGB, 8, "__internal_point_rgb_packed"},
      {{median}, order, {}, Mode::L, 8, "__internal_median_filter_3x3_luma_packed"},
      {{rank9}, order, {}, Mode::L, 12, "__internal_rank_filter_9x9_luma_row_packed"},
      {{rank9}, order, {}, Mode::L, 10, "__internal_rank_filter_9x9_luma_packed"},
      {{rank5}, order, {}, Mode::L, 12, "RankFilter"},
      {{max5}, order, {}, Mode::L, 12, "MaxFilter"},
      {{op::Sharpness{}}, sharp, {}, Mode::LA, 8, "__internal_sharpness_la_native"},
      {{op::Invert{}}, packed, {true, true}, Mode::RGB, 8, "Invert"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_prepare_variant(c.ops, 0, c.facts, c.plans, c.mode, c.width, 8), c.variant)
        << c.variant;
  }
}

TEST(GpuPrepare, ResizeTablesCropsAndPadSizes) {
  op::Resize bilinear{ResampleFilter::Bilinear, 4, 3};
  op::Resize nearest{ResampleFilter::Nearest, 4, 3};
  // A box over rows 2..6 of a 10 × 10 source halved: the vertical windows
  // (two rows of support either side of each centre) read rows 1..7 only.
  op::ResizeBox boxed{ResampleFilter::Bilinear, 5, 2, {0, 2, 10, 6}};
  op::Pad pad;
  pad.filter = ResampleFilter::Bilinear;
  pad.width = 20;
  pad.height = 10;
  const std::vector<PipelineOp> ops = {bilinear, nearest, op::Invert{}};
  const std::vector<AuxiliaryImages> aux(3);
  ChunkStart start = start_at(8, 6, 100);
  start.storage_alignment = 16;
  // Both resizes get coefficient tables, nearest included, and Invert gets none. Tables have
  // slices of their own and leave the second image slots empty.
  auto p = prepare_gpu_params(ops, aux, start);
  ASSERT_TRUE(p) << p.error().display();
  // Triples then weights, per axis, each table aligned to four words.
  ASSERT_TRUE(p->coefficient_slices[0]);
  EXPECT_EQ(p->coefficient_slices[0]->h_offset, 0u);
  EXPECT_GT(p->coefficient_slices[0]->v_offset, 0u);
  // The vertical table follows the horizontal one in the same arena, and its offset is rounded up
  // to the 16-byte storage alignment so that it can be bound on its own.
  EXPECT_EQ(p->coefficient_slices[0]->v_offset % 16, 0u);
  ASSERT_TRUE(p->coefficient_slices[1]);
  EXPECT_EQ(p->coefficient_slices[1]->h_size, 64u);  // 4 outputs × 3 words + 4 weights
  EXPECT_FALSE(p->coefficient_slices[2]);
  EXPECT_EQ(p->second_image_slices[0], std::nullopt);
  // 16-bit grey too takes the host's nearest table.
  start.mode = Mode::I16;
  auto direct = prepare_gpu_params(std::vector<PipelineOp>{nearest}, std::vector<AuxiliaryImages>(1),
                                   start);
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_TRUE(direct->coefficient_slices[0]);

  // Replacing the whole start also puts the mode back to RGB and drops the storage alignment set
  // above. The capacity of 400 leaves room for the 20 × 10 = 200 pixels of the padded canvas.
  start = start_at(10, 10, 400);
  auto crop = prepare_gpu_params(std::vector<PipelineOp>{boxed}, std::vector<AuxiliaryImages>(1),
                                 start);
  ASSERT_TRUE(crop) << crop.error().display();
  ASSERT_TRUE(crop->boxed_crops[0]);
  // Four source rows become two, so the scale is 2 and the centres fall at 3 and 5. With a support
  // of 2 the windows are 1 to 5 and 3 to 7, which together start at row 1 and span 6 rows.
  EXPECT_EQ(crop->boxed_crops[0]->first_row, 1u);
  EXPECT_EQ(crop->boxed_crops[0]->rows, 6u);
  EXPECT_EQ(crop->words[3], 1u);  // the header's flags word

  // Pad keeps the contained size for its placement.
  auto padded = prepare_gpu_params(std::vector<PipelineOp>{pad}, std::vector<AuxiliaryImages>(1),
                                   start);
  ASSERT_TRUE(padded) << padded.error().display();
  // The 10 × 10 source is fitted into 20 × 10 by the smaller ratio, min(2, 1) = 1, so it stays 10
  // × 10. Coefficients are still made although the scale is 1, and the output size is the full
  // canvas.
  EXPECT_EQ(padded->pad_contain_sizes[0], (Dims{10, 10}));
  ASSERT_TRUE(padded->coefficient_slices[0]);
  EXPECT_EQ(padded->output_sizes[0], (Dims{20, 10}));
  // Contained size, channel word, pass code, canvas, fill, offsets.
  EXPECT_EQ(std::vector<std::uint32_t>(padded->words.begin() + 4, padded->words.begin() + 13),
            (std::vector<std::uint32_t>{10, 10, 3, 0, 20, 10, 0, 0, 0}));
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
