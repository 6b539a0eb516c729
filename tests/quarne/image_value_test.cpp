#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "quarne/compute/device_activity.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"

namespace quarne {
namespace {

using raster::DynamicVariant;

// Returns a copy of the bytes, so the result does not depend on the shared pixels staying alive.
// EXPECT is used because gtest's ASSERT macros need a function returning void.
std::vector<std::uint8_t> bytes_of(const Image& img) {
  auto px = img.materialized_shared();
  EXPECT_TRUE(px.has_value());
  auto b = (*px)->as_bytes();
  return {b.begin(), b.end()};
}

struct NewCase {
  const char* mode;
  std::uint32_t fill;
  DynamicVariant storage;
  std::vector<std::uint8_t> first_pixel;  // storage bytes of pixel 0
  // Set when the storage variant alone is ambiguous: "L" and "1" both use ImageLuma8, so only "1"
  // carries a mode here.
  std::optional<quarne::Mode> explicit_mode;
};

TEST(ImageNew, FillsEachModeFromThePackedBytes) {
  // The lowest byte of the fill is the first band, so 0x11223344 gives RGB {0x44, 0x33, 0x22} and
  // drops 0x11. Two-band modes take the lowest and the highest byte, {0x44, 0x11}. LAB stores its
  // last two bands shifted by 128: 0x7F becomes 0xFF and 0x80 wraps to 0x00. "I;16" keeps the low
  // 16 bits, 0x3344, low byte first.
  const NewCase cases[] = {
      {"L", 0x11223344, DynamicVariant::ImageLuma8, {0x44}, std::nullopt},
      {"1", 0x11223344, DynamicVariant::ImageLuma8, {0x44}, quarne::Mode::One},
      {"LA", 0x11223344, DynamicVariant::ImageLumaA8, {0x44, 0x11}, std::nullopt},
      {"PA", 0x11223344, DynamicVariant::ImageLumaA8, {0x44, 0x11}, quarne::Mode::PA},
      {"RGB", 0x11223344, DynamicVariant::ImageRgb8, {0x44, 0x33, 0x22}, std::nullopt},
      {"HSV", 0x11223344, DynamicVariant::ImageRgb8, {0x44, 0x33, 0x22}, quarne::Mode::HSV},
      {"LAB", 0x00807F10, DynamicVariant::ImageRgb8, {0x10, 0xFF, 0x00}, quarne::Mode::LAB},
      {"RGBX", 0x11223344, DynamicVariant::ImageRgba8, {0x44, 0x33, 0x22, 0x11}, quarne::Mode::RGBX},
      {"CMYK", 0x11223344, DynamicVariant::ImageRgba8, {0x44, 0x33, 0x22, 0x11}, quarne::Mode::CMYK},
      {"I;16", 0x11223344, DynamicVariant::ImageLuma16, {0x44, 0x33}, quarne::Mode::I16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto img = Image::new_image(c.mode, 3, 2, c.fill);
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->state(), Image::State::Loaded);
    EXPECT_EQ(img->loaded()->pixels->variant(), c.storage);
    EXPECT_EQ(img->loaded()->explicit_mode, c.explicit_mode);
    EXPECT_EQ(quarne::mode_text(img->mode().value()), c.mode);
    EXPECT_EQ(img->size().value(), (ImageSize{3, 2}));
    const auto all = bytes_of(*img);
    // 3 x 2 gives 6 pixels, so the exact size also shows that rows carry no padding.
    ASSERT_EQ(all.size(), c.first_pixel.size() * 6);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], c.first_pixel[i % c.first_pixel.size()]);
  }
  // "1" takes a whole byte per pixel, and "F" sits in four-byte Rgba8 storage.
  EXPECT_EQ(Image::new_image("1", 1, 1, 0)->loaded()->image_mode, kestrine::ImageMode::L8);
  EXPECT_EQ(Image::new_image("F", 1, 1, 0)->loaded()->image_mode, kestrine::ImageMode::Rgba8);
}

TEST(ImageNew, PaletteModeAndUnknownModes) {
  // The fill becomes the single palette entry {1, 2, 3} instead of a pixel value, so all 12
  // indices are 0.
  auto p = Image::new_image("P", 4, 3, 0x00030201);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->state(), Image::State::Paletted);
  EXPECT_EQ(p->palette(), (Bytes{1, 2, 3}));
  // Equality with an empty Bytes needs a value to be present; an absent alpha would fail here.
  EXPECT_EQ(p->palette_alpha(), Bytes{});
  EXPECT_EQ(quarne::mode_text(p->mode().value()), "P");
  EXPECT_EQ(bytes_of(*p), Bytes(12, 0));
  EXPECT_TRUE(p->has_palette_mode());

  // Names must match exactly, including case, and the empty string is refused like any other
  // unknown name.
  for (const char* bad : {"rgb", "", "P;1", "I;16X"}) {
    auto r = Image::new_image(bad, 1, 1, 0);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(r.error().message, "unrecognized image mode");
  }
}

TEST(ImageNew, CountsItsBufferInAllocationTelemetry) {
  const bool was = compute::set_pipeline_telemetry(true);
  // Discards what earlier work has counted, so that t covers just the two images below.
  take_pipeline_allocation_telemetry();
  ASSERT_TRUE(Image::new_image("I;16", 5, 4, 0).has_value());
  ASSERT_TRUE(Image::new_image("P", 5, 4, 0).has_value());  // no storage of its own
  const auto t = take_pipeline_allocation_telemetry();
  EXPECT_EQ(t.count, 1u);
  // 5 x 4 pixels at two bytes each; the "P" image adds nothing.
  EXPECT_EQ(t.bytes, 40u);
  // The switch outlives this test, so the earlier setting is put back.
  compute::set_pipeline_telemetry(was);
}

TEST(ImageAccessors, ModesPalettesAndFormats) {
  auto rgba = raster::Rgba8Buffer::create(2, 2);
  Image plain = Image::from_dynamic(std::move(*rgba));
  EXPECT_EQ(quarne::mode_text(plain.mode().value()), "RGBA");
  EXPECT_FALSE(plain.explicit_mode().has_value());

  Image pa = *Image::new_image("PA", 1, 1, 0);
  // "PA" counts as a palette source without being palette mode, so the two queries are not
  // interchangeable.
  EXPECT_FALSE(pa.has_palette_mode());
  EXPECT_TRUE(pa.is_palette_source());
  EXPECT_EQ(pa.palette_kind(), quarne::Mode::PA);

  LoadedData d;
  d.pixels = plain.loaded()->pixels;
  d.image_mode = kestrine::ImageMode::Rgba8;
  d.format = kestrine::ImageFormat::Png;
  Image opened{Image::Variant(std::move(d))};
  // clone() keeps the file format while copy() drops it, yet the copy still points at the same
  // pixels.
  EXPECT_EQ(opened.clone().format(), kestrine::ImageFormat::Png);
  EXPECT_FALSE(opened.copy().format().has_value());
  EXPECT_EQ(opened.copy().loaded()->pixels, opened.loaded()->pixels);

  auto mask = Image::from_luma_mask(3, 2, raster::ByteSamples(5));
  ASSERT_FALSE(mask.has_value());
  EXPECT_EQ(mask.error().message, "mask byte length mismatch: expected 6, got 5");
  EXPECT_EQ(quarne::mode_text(Image::from_luma_mask(3, 2, raster::ByteSamples(6, 7))->mode().value()), "L");
}

TEST(ImageAccessors, EncodedAnswersFromItsHeader) {
  kestrine::ImageInfo info;
  info.width = 7;
  info.height = 9;
  info.mode = kestrine::ImageMode::P8;
  info.palette = kestrine::ImagePalette{{1, 2, 3, 4, 5, 6}, {}};
  EncodedData e;
  // Only the header and the pixel cell are set here, so the answers below come from the header.
  e.info = info;
  e.pixels = pipeline_mode_cache();
  Image img{Image::Variant(std::move(e))};
  EXPECT_EQ(img.size().value(), (ImageSize{7, 9}));
  EXPECT_EQ(quarne::mode_text(img.mode().value()), "P");
  EXPECT_TRUE(img.has_palette_mode());
  // As the file loaded first answers: the palette zero-filled to 256
  // entries, the header's entries for operations.
  Bytes padded{1, 2, 3, 4, 5, 6};
  padded.resize(768, 0);
  EXPECT_EQ(img.palette(), padded);
  EXPECT_EQ(img.extract_palette(), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(img.palette_alpha(), Bytes{});  // present though empty
  EXPECT_EQ(img.explicit_mode(), quarne::Mode::P);
}

TEST(ImageAccessors, EncodedKeepsTheModeItsStorageDoesNotName) {
  using kestrine::ImageMode;
  // I32, F32, Cmyk8 and L1 need an explicit mode to be told apart from their storage; L16 and
  // Rgba8 do not and report none.
  const std::pair<ImageMode, std::optional<quarne::Mode>> cases[] = {
      {ImageMode::I32, quarne::Mode::I},     {ImageMode::F32, quarne::Mode::F},
      {ImageMode::Cmyk8, quarne::Mode::CMYK}, {ImageMode::L1, quarne::Mode::One},
      {ImageMode::L16, std::nullopt},        {ImageMode::Rgba8, std::nullopt}};
  for (const auto& [layout, expected] : cases) {
    kestrine::ImageInfo info;
    info.width = 2;
    info.height = 1;
    info.mode = layout;
    info.palette = kestrine::ImagePalette{{1, 2, 3}, {}};  // only a "P" file keeps one
    EncodedData e;
    e.info = info;
    e.pixels = pipeline_mode_cache();
    Image img{Image::Variant(std::move(e))};
    EXPECT_EQ(img.explicit_mode(), expected);
    EXPECT_FALSE(img.palette().has_value());
    EXPECT_FALSE(img.extract_palette().has_value());
    EXPECT_FALSE(img.is_palette_source());
  }
}

TEST(ImageAccessors, OperationalPaletteDropsZeroPadding) {
  // The header's palette length, 6 bytes here, marks where the padding may start.
  kestrine::ImageInfo info;
  info.palette = kestrine::ImagePalette{{9, 8, 7, 6, 5, 4}, {}};
  PalettedData d;
  d.info = info;
  d.palette = {9, 8, 7, 6, 5, 4};
  d.palette.resize(768, 0);
  EXPECT_EQ(operational_palette(d), (Bytes{9, 8, 7, 6, 5, 4}));
  // One nonzero byte past the header's 6 means the tail is real data, so the full 768 bytes are
  // kept.
  d.palette[700] = 1;
  EXPECT_EQ(operational_palette(d).size(), 768u);
  d.palette = {9, 8, 7};  // shorter than the header's
  EXPECT_EQ(operational_palette(d), (Bytes{9, 8, 7}));
}

TEST(ImageCopies, ShareCellsWithTheOriginal) {
  Image base = *Image::new_image("RGB", 2, 2, 0);
  Image node = base.push_op(op::Invert{});
  Image twin = node.clone();
  // These compare pointers, not contents: a clone shares the cells, the operation list and the
  // source.
  EXPECT_EQ(twin.pipeline()->pixels, node.pipeline()->pixels);
  EXPECT_EQ(twin.pipeline()->ops.head, node.pipeline()->ops.head);
  EXPECT_EQ(twin.pipeline()->source, node.pipeline()->source);
  EXPECT_EQ(twin.pipeline()->size_cache, node.pipeline()->size_cache);
  // Filling through the copy is seen by the original.
  twin.pipeline()->pixels->try_fill(base.materialized_shared());
  ASSERT_TRUE(node.materialized_shared().has_value());
  // Inverting the zero-filled base would give new pixels, so getting base's own shows that node
  // read the cell filled through twin.
  EXPECT_EQ(*node.materialized_shared(), *base.materialized_shared());
}

TEST(OnceCell, ConcurrentReadersShareOneFill) {
  MaterializedCell cell;
  std::atomic<int> fills{0};
  std::vector<std::thread> threads;
  std::vector<const Result<SharedPixels>*> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The returned reference points into the cell, so keeping its address is valid for as long
      // as the cell lives. Each thread writes its own slot, and the slots are read after the
      // joins.
      seen[t] = &cell.get_or_fill([&]() -> Result<SharedPixels> {
        ++fills;
        // Keeps the fill running long enough for the other threads to arrive during it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fail(ZudError::value("broken"));
      });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fills.load(), 1);
  for (const auto* r : seen) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().message, "broken");
  }
  // A stored error is permanent: no second filler runs.
  cell.get_or_fill([&]() -> Result<SharedPixels> { ++fills; return SharedPixels{}; });
  EXPECT_EQ(fills.load(), 1);
}

// A result that is an error carrying the caller's label. The cell stores errors as it stores
// pixels, so the label shows which callable supplied the content.
Result<SharedPixels> named(const char* who) { return fail(ZudError::value(who)); }

// A filler that holds the cell until released, at the device or not.
class HeldFiller {
 public:
  // Returns only once the filler is running inside the cell, so later callers are readers and
  // cannot become the filler. The cell must outlive this object, whose thread uses it until
  // joined.
  HeldFiller(MaterializedCell& cell, bool at_device, const char* result = "filler")
      : released_(release_.get_future().share()) {
    auto up = started_.get_future();
    thread_ = std::thread([&cell, at_device, result, this] {
      // Declared outside the filler so that the device mark lasts until get_or_fill has returned.
      std::optional<compute::AtDevice> device;
      cell.get_or_fill([&] {
        // The mark goes up before started_ is signalled, so a test never sees the filler running
        // without it.
        if (at_device) device.emplace();
        started_.set_value();
        released_.wait();
        return named(result);
      });
    });
    up.wait();
  }
  ~HeldFiller() {
    // Must come before the join, which would otherwise wait forever for a filler still held.
    release();
    thread_.join();
  }
  void release() {
    // A promise can be set only once and throws the second time, so the flag lets a test release
    // early and the destructor call this again.
    if (!released_flag_) release_.set_value();
    released_flag_ = true;
  }

 private:
  // release_ has to be declared before released_, which is initialised from its future.
  std::promise<void> started_, release_;
  std::shared_future<void> released_;
  bool released_flag_ = false;
  std::thread thread_;
};

// Bounded readers of a cell whose filler computes on the CPU wait for it
// however long it takes: giving up would only repeat its work.
TEST(OnceCell, ABoundedReaderWaitsForAFillerOnTheCpu) {
  MaterializedCell cell;
  HeldFiller filler(cell, false);
  std::atomic<int> stand_ins{0};
  std::vector<std::thread> readers;
  std::vector<CellWait> waits(4);
  std::vector<std::string> seen(4);
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      seen[t] = cell.get_or_fill([] { return named("never"); }, waits[t], [&] {
                      ++stand_ins;
                      return named("stand-in");
                    }).error().message;
    });
  // Gives the readers time to reach the cell while the filler is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(cell.is_filled());
  filler.release();
  for (auto& r : readers) r.join();
  EXPECT_EQ(stand_ins.load(), 0);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(seen[t], "filler");
    EXPECT_FALSE(waits[t].gave_up);
    // Time spent waiting for a filler on the CPU is not charged to the reader.
    EXPECT_EQ(waits[t].waited_ns, 0u);
  }
}

// Readers whose bound runs out while the filler is at the device give up:
// one of them computes the content, the others and an unbounded reader
// take it, and the filler's later result is dropped.
TEST(OnceCell, ReadersThatGiveUpOnAFillerAtTheDeviceComputeItOnce) {
  MaterializedCell cell;
  // Held by pointer so that the filler can be finished and joined before the last check.
  auto filler = std::make_unique<HeldFiller>(cell, true);
  std::promise<std::string> unbounded;
  std::thread blocked([&] {
    unbounded.set_value(cell.get_or_fill([] { return named("never"); }).error().message);
  });
  std::atomic<int> stand_ins{0};
  std::vector<std::thread> readers;
  // The bound is in nanoseconds: 50 ms.
  std::vector<CellWait> waits(6, CellWait{50'000'000});
  std::vector<std::string> seen(6);
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&, t] {
      seen[t] = cell.get_or_fill([] { return named("never"); }, waits[t], [&] {
                      ++stand_ins;
                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                      return named("stand-in");
                    }).error().message;
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(stand_ins.load(), 1);
  int gave_up = 0;
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(seen[t], "stand-in");
    gave_up += waits[t].gave_up;
    if (waits[t].gave_up) {
      EXPECT_GE(waits[t].waited_ns, 50'000'000u);
    }
  }
  EXPECT_EQ(gave_up, 1);
  EXPECT_EQ(unbounded.get_future().get(), "stand-in");
  blocked.join();
  // The held filler now returns "filler", too late to replace the stored content.
  filler.reset();
  EXPECT_EQ(cell.peek()->error().message, "stand-in");
}

// A filler that waits for another cell's filler at the device is at the
// device itself for its own readers: they may give up on it.
TEST(OnceCell, WaitingForAFillerAtTheDeviceCountsAsBeingThere) {
  MaterializedCell inner, outer;
  HeldFiller device_filler(inner, true, "inner");
  std::promise<void> outer_started;
  std::thread middle([&] {
    outer.get_or_fill([&] {
      // Signalled from inside the filler, so the reader below finds outer already being filled.
      outer_started.set_value();
      CellWait unbounded{UINT64_MAX};
      return inner.get_or_fill([] { return named("never"); }, unbounded, [] {
        return named("never");
      });
    });
  });
  outer_started.get_future().wait();
  CellWait wait{30'000'000};
  const auto& got = outer.get_or_fill([] { return named("never"); }, wait, [] {
    return named("outer stand-in");
  });
  EXPECT_EQ(got.error().message, "outer stand-in");
  EXPECT_TRUE(wait.gave_up);
  EXPECT_GE(wait.waited_ns, 30'000'000u);
  // Lets inner's filler finish, which ends middle's unbounded wait; joining middle first would
  // hang.
  device_filler.release();
  middle.join();
}

// A filled cell answers a bounded reader at once.
TEST(OnceCell, AFilledCellAnswersABoundedReaderAtOnce) {
  MaterializedCell cell(named("there"));
  // Even a zero bound does not count as giving up when the content is already there.
  CellWait wait{0};
  EXPECT_EQ(cell.get_or_fill([] { return named("never"); }, wait, [] { return named("never"); })
                .error()
                .message,
            "there");
  EXPECT_FALSE(wait.gave_up);
}

}  // namespace
}  // namespace quarne
