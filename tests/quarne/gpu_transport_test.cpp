// Pixel transport, readback shaping, pipeline layouts and the embedded
// shaders, on the fake layer.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu_fake_layer.h"
#include "log_capture.h"
#include "mode_test_util.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/shaders.h"
#include "quarne/compute/pool_gpu/transport.h"
#include "raster_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using namespace testing;
using raster::DynamicImage;
using raster::DynamicVariant;
using raster::testing::make;
using test_support::LogCapture;

// Exercises uploads, readbacks, the pipeline cache and the embedded shader table on a fake device
// whose buffers are byte vectors in host memory. Upload tests send an image into buffer A and
// inspect its words directly; readback tests go the other way, placing bytes in A and checking the
// image shaped from them. The fake's counters of writes, unmaps and modules show what reached the
// device, and its refuse switches force failures at a chosen step. A switch stays on until it is
// reset, so the order of cases within a test matters.
std::vector<std::uint8_t>& bytes_of(GpuBuffer& b) { return static_cast<FakeBuffer&>(b).bytes; }

// The index counts words, not bytes. The copy avoids alignment and aliasing trouble, and the
// expected values assume that the first byte is the low one.
std::uint32_t word(GpuBuffer& b, std::size_t i) {
  std::uint32_t w;
  std::memcpy(&w, bytes_of(b).data() + 4 * i, 4);
  return w;
}

// Returns a copy, so the result may outlive the image.
std::vector<std::uint8_t> image_bytes(const DynamicImage& im) {
  return {im.as_bytes().begin(), im.as_bytes().end()};
}

// B must be the image's actual storage: the pointer from get_if is dereferenced without a test.
// The reference is good for as long as the image lives.
template <class B>
const B& buffer_of(const DynamicImage& im) {
  return *im.get_if<B>();
}

// The fake device is declared before the pool because members are initialised in this order and
// the pool is created from the device.
struct Set {
  FakeGpu gpu;
  BufferPool pool;
  // The capacity is in pixels of four bytes, so Set(16) has a buffer A of 64 bytes.
  explicit Set(std::uint32_t capacity)
      : pool(*BufferPool::create(gpu.inner.device(), capacity, 0)) {}
  GpuDevice& device() { return gpu.inner.device(); }
};

// ---- transport ------------------------------------------------------------------

TEST(GpuTransport, ModeCodes) {
  using V = DynamicVariant;
  struct Case {
    V storage;
    // Empty when the image has a storage but no named mode; the code then follows from the storage
    // alone, as in the last two cases.
    std::optional<Mode> mode;
    std::uint32_t code;
  };
  // The storage does not settle the code: ImageRgba8 gives 3, 4, 6, 7 or 8 depending on the mode,
  // while L and P share 0.
  const Case cases[] = {
      {V::ImageLuma8, Mode::L, 0},          {V::ImageLuma8, Mode::P, 0},     {V::ImageLumaA8, Mode::La, 1},
      {V::ImageLumaA8, Mode::PA, 1},        {V::ImageRgb8, Mode::LAB, 2},    {V::ImageRgb8, Mode::YCbCr, 2},
      {V::ImageRgba8, Mode::RGBa, 3},       {V::ImageRgba8, Mode::CMYK, 4},  {V::ImageLuma16, Mode::I16B, 5},
      {V::ImageRgba8, Mode::RGBX, 6},       {V::ImageRgba8, Mode::I, 7},     {V::ImageRgba8, Mode::F, 8},
      {V::ImageRgb16, std::nullopt, 3}, {V::ImageLuma16, std::nullopt, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(execution_mode_code(c.storage, c.mode), c.code) << quarne::testing::mode_name(c.mode);
}

TEST(GpuTransport, UploadLayouts) {
  Set s(16);
  GpuBuffer& a = *s.pool.buf_a;
  // I;16B: the stored sample 4,660 is exchanged for the shader, the numeric
  // layout keeps it; the high half is zero either way.
  const auto i16 = make<raster::Luma16Buffer>(1, 1, {4660});
  const auto& i16b = buffer_of<raster::Luma16Buffer>(i16);
  // 4,660 is 0x1234, and with its bytes exchanged 0x3412 = 13,330. I16N goes with I16B here, I16
  // and I16L keep the stored order.
  for (auto [mode, swapped] : {std::pair{Mode::I16B, 13330u}, {Mode::I16N, 13330u}, {Mode::I16, 4660u},
                               {Mode::I16L, 4660u}}) {
    ASSERT_TRUE(s.pool.upload_luma16(s.device(), i16b, mode));
    EXPECT_EQ(word(a, 0), swapped) << quarne::testing::mode_name(mode);
    // Same image and same buffer: the numeric upload overwrites the word just checked and takes no
    // mode.
    ASSERT_TRUE(s.pool.upload_luma16_numeric(s.device(), i16b));
    EXPECT_EQ(word(a, 0), 4660u) << quarne::testing::mode_name(mode);
  }

  // Packed L: 5 samples in 2 words, zeros after the fifth.
  const auto l5 = make<raster::Luma8Buffer>(5, 1, {1, 2, 3, 4, 5});
  ASSERT_TRUE(s.pool.upload_packed_luma8(s.device(), buffer_of<raster::Luma8Buffer>(l5)));
  // The first sample goes into the low byte, so 1, 2, 3, 4 reads as 0x04030201.
  EXPECT_EQ(word(a, 0), 0x04030201u);
  EXPECT_EQ(word(a, 1), 0x00000005u);

  // Packed RGB: 3 pixels in 3 words, 3 zero bytes at the end.
  std::fill(bytes_of(a).begin(), bytes_of(a).end(), 0xEE);
  const std::vector<std::uint8_t> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Nine bytes of pixels, padded to twelve because buffer writes go by whole words.
  ASSERT_TRUE(s.pool.upload_packed_rgb(s.device(), rgb, 9, 12));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes_of(a).begin(), bytes_of(a).begin() + 13),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0xEE}));

  // Native LA: 3 pixels in 2 words; a patch replaces one pixel.
  const std::vector<std::uint8_t> la = {10, 11, 20, 21, 30, 31};
  ASSERT_TRUE(s.pool.upload_native_channel_bytes_with_la_patch(s.device(), 3, 1, 2, la, std::nullopt));
  // The pairs (10, 11) and (20, 21) are the bytes 0A 0B 14 15, low byte first. The third pixel
  // leaves the upper half of the next word zero.
  EXPECT_EQ(word(a, 0), 0x15140B0Au);
  EXPECT_EQ(word(a, 1), 0x00001F1Eu);
  // The offset is in bytes, so 2 is the second pixel. The source vector is untouched; the patch
  // shows in the uploaded words alone.
  BufferPool::LaPatch patch{2, {0x77, 0x88}};
  ASSERT_TRUE(s.pool.upload_native_channel_bytes_with_la_patch(s.device(), 3, 1, 2, la, patch));
  EXPECT_EQ(word(a, 0), 0x88770B0Au);

  // RGBA transport of RGB (10, 20, 30): alpha 255.
  const auto px = make<raster::Rgb8Buffer>(1, 1, {10, 20, 30});
  ASSERT_TRUE(s.pool.upload_standard_image(s.device(), px));
  // 0xFF1E140A: red 10 in the low byte, then 20, 30 and the added alpha 255.
  EXPECT_EQ(word(a, 0), 4'280'161'290u);
  // Grey converts with its value in R, G and B.
  const auto la1 = make<raster::LumaA8Buffer>(1, 1, {7, 9});
  ASSERT_TRUE(s.pool.upload_standard_image(s.device(), la1));
  EXPECT_EQ(word(a, 0), 0x09070707u);
}

TEST(GpuTransport, UploadRefusals) {
  Set s(100);
  FakeDevice& dev = *s.gpu.device;
  // A baseline, so that writes made while the set was built do not count.
  const int writes = dev.writes;
  struct Case {
    const char* what;
    // Held as a callable so that the upload runs inside the loop and not while the table is built.
    // The lambdas refer to the locals of this test, which must stay alive until then.
    std::function<Result<void>()> upload;
    ZudError::Kind kind;
    std::string message;
  };
  // One pixel more than the capacity of 100.
  const auto big = make<raster::Rgba8Buffer>(101, 1, std::vector<std::uint8_t>(404, 1));
  // 401 samples need 101 words, 404 bytes, against a buffer of 400. A check that rounded down to
  // 100 words would let it through.
  const auto big_l = make<raster::Luma8Buffer>(401, 1, std::vector<std::uint8_t>(401, 1));
  // Built through create, which accepts a zero side, so the refusal comes from the upload.
  const auto zero = DynamicImage(*raster::Luma16Buffer::create(0, 3));
  // Six bytes are three LA pixels. The case asking for four pixels needs eight, and a patch at
  // offset 5 would write bytes 5 and 6, one past the end.
  const std::vector<std::uint8_t> la(6, 1);
  const std::vector<std::uint8_t> rgb(9, 1);
  const Case cases[] = {
      {"capacity", [&] { return s.pool.upload_standard_image(s.device(), big); },
       ZudError::Kind::ValueError, "GPU buffer capacity 100 < image size 101"},
      {"zero side", [&] { return s.pool.upload_luma16(s.device(), buffer_of<raster::Luma16Buffer>(zero), Mode::I16); },
       ZudError::Kind::DimensionError, "image dimensions cannot be zero: 0×3"},
      {"packed L past the buffer",
       [&] { return s.pool.upload_packed_luma8(s.device(), buffer_of<raster::Luma8Buffer>(big_l)); },
       ZudError::Kind::ValueError, "GPU packed-luma input does not fit its checked buffer"},
      {"native short bytes",
       [&] { return s.pool.upload_native_channel_bytes_with_la_patch(s.device(), 4, 1, 2, la, std::nullopt); },
       ZudError::Kind::ValueError, "GPU native channel input does not match its checked dimensions"},
      {"patch past the data",
       [&] {
         return s.pool.upload_native_channel_bytes_with_la_patch(s.device(), 3, 1, 2, la,
                                                                 BufferPool::LaPatch{5, {}});
       },
       ZudError::Kind::ValueError, "GPU native LA patch does not match its checked dimensions"},
      {"native channels 0",
       [&] { return s.pool.upload_native_channel_bytes_with_la_patch(s.device(), 3, 1, 0, la, std::nullopt); },
       ZudError::Kind::DimensionError, "channel count cannot be zero"},
      {"packed RGB short", [&] { return s.pool.upload_packed_rgb(s.device(), rgb, 12, 12); },
       ZudError::Kind::InternalError, "GPU packed RGB upload does not fit its checked working set"},
      {"packed RGB empty", [&] { return s.pool.upload_packed_rgb(s.device(), {}, 0, 0); },
       ZudError::Kind::InternalError, "GPU packed RGB upload is empty"},
  };
  for (const Case& c : cases) {
    auto r = c.upload();
    // Asserts, because reading the error of a successful result would not be valid.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
  EXPECT_EQ(dev.writes, writes);  // nothing reached the buffer

  // The layer without staging memory: the upload's own message, buffer A unchanged.
  dev.refuse_views = true;
  const auto l = make<raster::Luma8Buffer>(2, 1, {1, 2});
  const auto rgb_im = make<raster::Rgb8Buffer>(1, 1, {1, 2, 3});
  auto r1 = s.pool.upload_packed_luma8(s.device(), buffer_of<raster::Luma8Buffer>(l));
  auto r2 = s.pool.upload_standard_image(s.device(), rgb_im);
  auto r3 = s.pool.upload_native_channel_bytes_with_la_patch(s.device(), 3, 1, 2, la, std::nullopt);
  // All three must fail before their errors may be read.
  ASSERT_FALSE(r1 || r2 || r3);
  EXPECT_EQ(r1.error().message, "GPU packed-luma staging allocation failed");
  EXPECT_EQ(r2.error().message, "GPU RGB staging allocation failed");
  EXPECT_EQ(r3.error().message, "GPU native channel staging allocation failed");
  EXPECT_EQ(r2.error().kind, ZudError::Kind::InternalError);
  // The buffer is still zero over its whole length of 100 × 4 bytes, so neither the refused
  // uploads nor the failed ones changed it.
  EXPECT_EQ(bytes_of(*s.pool.buf_a), std::vector<std::uint8_t>(400, 0));
}

TEST(GpuTransport, Arenas) {
  WordArena arena;
  const std::uint32_t three[] = {7, 8, 9};
  const std::uint32_t one[] = {5};
  // Alignment, offset and size are in bytes while the arena holds words. Three words take 12 bytes
  // and are padded to 256, so the next slice begins at byte 256, word 64.
  EXPECT_EQ(append_arena_slice(arena, three, 256), (ArenaSlice{0, 256}));
  EXPECT_EQ(append_arena_slice(arena, one, 256), (ArenaSlice{256, 256}));
  // Two slices of 256 bytes make 512 bytes, 128 words: the last slice is padded too.
  ASSERT_EQ(arena.size(), 128u);
  WordArena want(128, 0);
  want[0] = 7, want[1] = 8, want[2] = 9, want[64] = 5;
  EXPECT_EQ(arena, want);

  WordArena small = {1};
  // An empty input still gets a slice of one aligned unit, filled with zero, so the slice never
  // has size 0 here.
  EXPECT_EQ(append_arena_slice(small, {}, 4), (ArenaSlice{4, 4}));
  EXPECT_EQ(small, (WordArena{1, 0}));

  // RGBA images: the stored bytes as words, capacity checked.
  const auto rgb = make<raster::Rgb8Buffer>(1, 1, {10, 20, 30});
  // One word is there already, so the image is moved up to byte 16, word 4, and the gap is filled
  // with zeros.
  WordArena images = {1};
  auto slice = append_dynamic_rgba(images, rgb, 4, 16);
  ASSERT_TRUE(slice);
  EXPECT_EQ(*slice, (ArenaSlice{16, 16}));
  EXPECT_EQ(images, (WordArena{1, 0, 0, 0, 4'280'161'290u, 0, 0, 0}));
  // Two pixels against a capacity of one; the message is the one the pool uses for its own buffer.
  auto full = append_dynamic_rgba(images, make<raster::Rgba8Buffer>(2, 1, std::vector<std::uint8_t>(8)), 1, 4);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "GPU buffer capacity 1 < image size 2");

  const auto l16 = make<raster::Luma16Buffer>(2, 1, {0xFFFF, 3});
  // One sample for each word, widened with zeros: 0xFFFF stays 65,535 and takes no sign.
  EXPECT_EQ(*pack_luma16_numeric(buffer_of<raster::Luma16Buffer>(l16), 2),
            (std::vector<std::uint32_t>{0xFFFF, 3}));
}

// ---- readback -------------------------------------------------------------------

TEST(GpuReadback, LayoutsAndShapes) {
  Set s(16);
  GpuInner& g = s.gpu.inner;
  FakeDevice& dev = *s.gpu.device;
  GpuBuffer& a = *s.pool.buf_a;
  // Overwrites the start of buffer A and leaves the rest as it was, so a read longer than the last
  // put would see older bytes. The fake checks no bounds here; the vector must fit the 64 bytes.
  auto put = [&](std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_of(a).begin());
  };

  put({0xAB, 1, 2, 3});
  auto l = g.readback_to_luma8(1, 1, a);
  ASSERT_TRUE(l);
  // One grey sample still maps four bytes, since transfers go by whole words; the bytes 1, 2, 3
  // after it must not reach the image.
  EXPECT_EQ(dev.mapped_sizes.back(), 4u);
  EXPECT_EQ(image_bytes(*l), std::vector<std::uint8_t>{0xAB});
  EXPECT_EQ(*compact_native_channel_transfer_bytes(3, 1), 8u);
  // Five bytes rounded up to whole words.
  EXPECT_EQ(*compact_luma8_transfer_bytes(5, 1), 8u);

  put({0x12, 0x34, 0xAB, 0x00});
  auto b = g.readback_to_luma16(1, 1, a, Mode::I16B);
  auto le = g.readback_to_luma16(1, 1, a, Mode::I16);
  auto num = g.readback_to_luma16_numeric(1, 1, a);
  ASSERT_TRUE(b && le && num);
  // The low half of the word is 0x3412. The big-endian mode exchanges its bytes and the other two
  // readbacks take it as it is; the 0xAB in the high half is dropped in all three.
  EXPECT_EQ(buffer_of<raster::Luma16Buffer>(*b).samples()[0], 0x1234);
  EXPECT_EQ(buffer_of<raster::Luma16Buffer>(*le).samples()[0], 0x3412);
  EXPECT_EQ(buffer_of<raster::Luma16Buffer>(*num).samples()[0], 0x3412);

  put({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  auto rgb = g.readback_to_native_channels(2, 2, 3, a);
  ASSERT_TRUE(rgb);
  // Three channels are tightly packed, so four pixels take twelve bytes and not sixteen.
  EXPECT_EQ(dev.mapped_sizes.back(), 12u);
  EXPECT_EQ(rgb->variant(), DynamicVariant::ImageRgb8);
  EXPECT_EQ(image_bytes(*rgb), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // The same bytes read as two RGBA pixels: the RGB form drops the alphas 4 and 8.
  auto rgb_t = g.readback_to_image(1, 2, a, true);
  auto la_t = g.readback_to_luma_alpha_from_rgba_transport(1, 2, a);
  ASSERT_TRUE(rgb_t && la_t);
  EXPECT_EQ(image_bytes(*rgb_t), (std::vector<std::uint8_t>{1, 2, 3, 5, 6, 7}));
  // Grey comes from red, with alpha beside it; green and blue are ignored.
  EXPECT_EQ(image_bytes(*la_t), (std::vector<std::uint8_t>{1, 4, 5, 8}));

  // Rows of three samples start four bytes apart, so byte 4 is padding and the second row begins
  // with 5.
  auto cover = g.readback_to_cover_native_bytes(3, 2, CoverRowLayout{8, 1, 2, 1}, a);
  ASSERT_TRUE(cover);
  EXPECT_EQ(image_bytes(*cover), (std::vector<std::uint8_t>{1, 2, 3, 5, 6, 7}));

  // Shaping an RGBA result.
  const auto rgba = make<raster::Rgba8Buffer>(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  // Each call gets its own clone, so the original stays available for the loop below. Code 4 is
  // the first one past the supported 0 to 3.
  auto bad = gpu_result_as_color_type(*rgba.clone(), 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ZudError::Kind::InternalError);
  EXPECT_EQ(bad.error().message, "unsupported GPU output color type");
  // Grey is the red channel as it stands, not a weighted sum: 1 and 5 for the two pixels.
  const std::vector<std::uint8_t> want[] = {{1, 5}, {1, 4, 5, 8}, {1, 2, 3, 5, 6, 7},
                                           {1, 2, 3, 4, 5, 6, 7, 8}};
  for (std::uint8_t code = 0; code < 4; ++code) {
    auto shaped = gpu_result_as_color_type(*rgba.clone(), code);
    ASSERT_TRUE(shaped);
    // The codes coincide with the values of the storage enumeration, and this ties the two
    // together.
    EXPECT_EQ(static_cast<std::uint8_t>(shaped->variant()), code);
    EXPECT_EQ(image_bytes(*shaped), want[code]);
  }
  // Over the whole test each mapping was matched by one unmap. The refused colour code maps
  // nothing and so does not disturb the count.
  EXPECT_EQ(dev.unmaps, static_cast<int>(dev.mapped_sizes.size()));
}

TEST(GpuReadback, EveryErrorPathUnmaps) {
  Set s(16);
  GpuInner& g = s.gpu.inner;
  FakeDevice& dev = *s.gpu.device;
  GpuBuffer& a = *s.pool.buf_a;
  struct Case {
    const char* what;
    std::function<Result<DynamicImage>()> read;
    std::string message;
  };
  // These fail on the row layout with a working view. Five samples do not fit a row of one word,
  // and three total words do not match two rows of one.
  const Case layout_cases[] = {
      {"cover stride too short",
       [&] { return g.readback_to_cover_native_bytes(5, 2, CoverRowLayout{8, 1, 2, 1}, a); },
       "GPU packed Cover readback does not match its row layout"},
      {"cover total words", [&] { return g.readback_to_cover_native_bytes(3, 2, CoverRowLayout{8, 1, 3, 1}, a); },
       "GPU packed Cover readback does not match its row layout"},
  };
  // The mapping succeeds but its view is empty, hence the byte length 0 in the messages. The
  // closures read nothing until check runs, so the switch counts at that point and not where a
  // table is written.
  dev.refuse_mapped_view = true;
  const Case view_cases[] = {
      {"rgba", [&] { return g.readback_to_image(1, 1, a, false); },
       "GPU readback byte length 0 does not match image size 4"},
      {"rgb", [&] { return g.readback_to_image(1, 1, a, true); },
       "GPU readback byte length 0 does not match image size 4"},
      {"luma", [&] { return g.readback_to_luma8(1, 1, a); },
       "GPU packed-luma readback byte length 0 does not match expected size 4"},
      {"la", [&] { return g.readback_to_luma_alpha_from_rgba_transport(1, 1, a); },
       "GPU readback byte length 0 does not match image size 4"},
      {"luma16", [&] { return g.readback_to_luma16(1, 1, a, Mode::I16); },
       "GPU readback byte length 0 does not match image size 4"},
      {"native", [&] { return g.readback_to_native_channels(1, 1, 2, a); },
       "GPU native image readback has an unexpected byte length"},
      {"cover", [&] { return g.readback_to_cover_native_bytes(3, 2, CoverRowLayout{8, 1, 2, 1}, a); },
       "GPU Cover packed readback length mismatch"},
  };
  auto check = [&](const Case& c) {
    // Compares with the count just before the read, so a missing unmap and a double one both fail.
    const int before = dev.unmaps;
    auto r = c.read();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(dev.unmaps, before + 1) << c.what;
  };
  for (const Case& c : view_cases) check(c);
  // Needed before the layout cases, which would otherwise stop at the empty view and give a
  // different message.
  dev.refuse_mapped_view = false;
  for (const Case& c : layout_cases) check(c);
  // Checks before the mapping map nothing.
  auto zero = g.readback_to_image(0, 1, a, false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, ZudError::Kind::DimensionError);
}

// ---- pipeline cache -------------------------------------------------------------

TEST(GpuPipelineCache, BindingCountFromText) {
  struct Case {
    const char* text;
    std::uint32_t count;
  };
  // The count is the highest binding number plus one, and 0 when no usable number is found.
  // Numbers may have spaces and a plus sign around them; a minus, a name, a value past 2^31 - 1 or
  // a missing bracket is passed over.
  const Case cases[] = {
      {"", 0},
      {"@group(0) @binding(0) var<storage, read> a: array<u32>;\n"
       "@group(0) @binding(1) var<storage, read_write> b: array<u32>;\n"
       "// a comment that mentions @binding(4) counts\n", 5},
      {"@binding( +3 )", 4},
      {"@binding(-1)\n@binding(name)\n@binding()\n@binding(2147483648)\n@binding(2", 0},
      {"@binding(1) @binding(7)", 2},  // only the first on a line
      {"@binding(0)\r\n@binding(2)\r\n", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(derive_binding_count(c.text), c.count) << c.text;
}

TEST(GpuPipelineCache, CompilesOnceAndFailuresLeaveNoTrace) {
  FakeGpu gpu;
  GpuInner& g = gpu.inner;
  const std::string_view invert = *embedded_shader("invert.wgsl");
  auto first = g.resolve_pipeline("Invert", "invert.wgsl", invert);
  ASSERT_TRUE(first) << first.error().message;
  // The highest binding in the text is 2.
  EXPECT_EQ((*first)->binding_count, 3u);
  EXPECT_EQ((*first)->shader_file, "invert.wgsl");
  // A hit compares the name only.
  auto again = g.resolve_pipeline("Invert", "other.wgsl", "garbage");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  // Three resolves would show here as more modules; the two made so far compiled once.
  EXPECT_EQ(gpu.device->modules_made, 1);

  auto constant = g.resolve_pipeline("Constant", "constant.wgsl", *embedded_shader("constant.wgsl"));
  ASSERT_TRUE(constant);
  // This shader has no input image, so its output takes the first binding and the parameters the
  // second.
  EXPECT_TRUE((*constant)->output_at_binding0);
  EXPECT_EQ((*constant)->binding_count, 2u);

  // A table bound after the parameters puts the output at binding 1.
  auto table = g.resolve_pipeline("__internal_table", "t.wgsl",
                                  "@binding(0) var<storage, read> a\n"
                                  "@binding(1) var<storage, read_write> b\n@binding(3) t");
  ASSERT_TRUE(table);
  EXPECT_TRUE((*table)->output_at_binding1);

  // The capture must exist before the rejected calls, and at debug level, since the reason goes to
  // the log while the error carries a general message.
  LogCapture log(common::log::Level::Debug, "compute::gpu");
  // Two declarations, but the count follows the highest number, so 5 gives six bindings, which is
  // refused.
  const char* six = "@binding(0)\n@binding(5)";
  // Twice, because a cached failure would show on the second call as a different result.
  for (int i = 0; i < 2; ++i) {
    auto r = g.resolve_pipeline("__internal_six", "six.wgsl", six);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(r.error().message,
              "GPU operation '__internal_six' has no validated executable pipeline");
  }
  EXPECT_TRUE(log.has("[GPU] shader rejected: variant=__internal_six file=six.wgsl: bindings=6"));

  // Acts at compile time, after the binding count has been accepted, so this is a different
  // failure with the same general message.
  gpu.device->refuse_shader = "bad token";
  const int made = gpu.device->modules_made;
  for (int i = 0; i < 2; ++i) {
    auto r = g.resolve_pipeline("Solarize", "solarize.wgsl", "@binding(2)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "GPU operation 'Solarize' has no validated executable pipeline");
  }
  EXPECT_EQ(gpu.device->modules_made, made + 2);  // compiled again each time
  EXPECT_TRUE(log.has(
      "[GPU] shader module validation failed: variant=Solarize file=solarize.wgsl: bad token"));
  // Invert, Constant and __internal_table; the rejected names have left no entries.
  EXPECT_EQ((*g.pipeline_cache.lock())->size(), 3u);

  // An emptied cache compiles anew; the entry handed out stays usable.
  g.invalidate_resource_pools();
  EXPECT_EQ((*first)->variant, "Invert");
}

// Every embedded shader declares bindings 0..n-1 on its declaration lines,
// and the count the cache derives from the whole text (comments included)
// is that n: a comment that names a binding cannot change a layout unseen.
TEST(GpuShaders, DerivedCountsMatchDeclarations) {
  // With an empty table the loop below would pass without testing anything.
  ASSERT_FALSE(embedded_shaders().empty());
  for (const EmbeddedShader& s : embedded_shaders()) {
    std::vector<std::uint32_t> declared;
    std::string_view text = s.source;
    while (!text.empty()) {
      const auto nl = text.find('\n');
      // On the last line nl is npos, which substr takes as the rest of the text; the next line
      // then empties text and ends the loop.
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      // Comment lines are passed over here, while derive_binding_count reads them. A comment
      // naming a higher binding therefore makes the two counts differ below.
      if (line.starts_with("//")) continue;
      const auto at = line.find("@binding(");
      if (at == std::string_view::npos) continue;
      EXPECT_TRUE(line.starts_with("@group(0) ")) << s.file;
      // The nine characters of "@binding(" are skipped and stoul stops at the closing bracket.
      // Text without a leading number would throw and fail the test.
      declared.push_back(static_cast<std::uint32_t>(std::stoul(std::string(line.substr(at + 9)))));
    }
    // Position and number must agree, so gaps, duplicates and declarations out of order are all
    // caught.
    for (std::uint32_t i = 0; i < declared.size(); ++i) EXPECT_EQ(declared[i], i) << s.file;
    EXPECT_EQ(derive_binding_count(s.source), declared.size()) << s.file;
    EXPECT_NE(s.source.find("fn main("), std::string_view::npos) << s.file;
    // Splices, nested ones included, are resolved when the table is built.
    EXPECT_EQ(s.source.find("//! splice"), std::string_view::npos) << s.file;
  }
  // Checks the lookup by name, which the loop over the table does not use.
  for (const char* f : {"constant.wgsl", "duplicate.wgsl", "invert.wgsl", "invert_chops.wgsl"})
    EXPECT_TRUE(embedded_shader(f)) << f;
  // An unknown name gives an empty result, which the callers above dereference only for names
  // known to exist.
  EXPECT_FALSE(embedded_shader("missing.wgsl"));
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
