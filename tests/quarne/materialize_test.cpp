// Materialisation: once-only evaluation, cached errors, checkpoints and
// palette handling, run over scriptable pools.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "compute_test_pools.h"
#include "quarne/compute/tracked_mode.h"
#include "quarne/image/materialize.h"
#include "image_test_util.h"

namespace quarne {
namespace {

using compute::testing::bytes_of;
using compute::testing::FakePool;
using compute::testing::grey;
using compute::testing::ScopedActive;

// The CPU fake is built with this set and the other two fakes with an empty one. A test that
// pushes another kind through Fixture needs it added here, or its evaluation ends in the routing
// error that RoutingErrorsFillTheCell expects.
const std::set<OpKind> KINDS = {OpKind::Invert, OpKind::Flip, OpKind::Resize,
                                OpKind::GaussianBlur};

// Test pools with only the CPU active.
struct Fixture {
  FakePool gpu{Backend::Gpu, 100, {}};
  FakePool simd{Backend::Simd, 50, {}};
  FakePool cpu{Backend::Cpu, 0, KINDS};
  // Holds the addresses of the three fakes above, so it must stay declared after them: members are
  // built in this order and destroyed in reverse, and the fakes therefore outlive the object that
  // points at them.
  compute::testing::ScopedPools pools{{&gpu, &simd, &cpu}};
  ScopedActive active{{Backend::Cpu}};
};

// No mode is given, so the image goes by its storage; the pool logs below show such a source as
// "@L".
Image grey_image(std::vector<std::uint8_t> s) { return Image::from_dynamic(grey(std::move(s))); }

using quarne::testing::pixels_of;

TEST(Materialize, CopiesOfOneNodeEvaluateOnceAcrossThreads) {
  Fixture f;
  // The delay holds the first batch open long enough for the second thread to ask for the same
  // node while it is still being evaluated. Without it the threads would probably run one after
  // the other and the test would prove much less.
  f.cpu.set_delay_ms(50);
  const Image node = grey_image({1, 2, 3}).push_op(op::Invert{});
  const Image copy = node;
  // Both slots start as errors, so a slot that was never written fails the assertion after the
  // joins instead of passing by accident. Each thread writes its own slot and the joins come
  // before the reads, so no lock is needed.
  Result<SharedPixels> got[2] = {fail(ZudError::internal("unset")), fail(ZudError::internal("unset"))};
  std::thread a([&] { got[0] = node.materialized_shared(); });
  std::thread b([&] { got[1] = copy.materialized_shared(); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0] && got[1]);
  // Compares addresses, not bytes: two separate evaluations would give equal pixels in different
  // buffers.
  EXPECT_EQ(got[0]->get(), got[1]->get());
  // The fake pool does not really invert. It adds 1 to each byte per operation, so 1, 2, 3 become
  // 2, 3, 4, and in the tests below the increase over the source tells how many operations ran.
  EXPECT_EQ(pixels_of(got[0]), (std::vector<std::uint8_t>{2, 3, 4}));
  EXPECT_EQ(f.cpu.batches(), 1);
}

TEST(Materialize, FailedEvaluationIsKeptForEveryReader) {
  Fixture f;
  f.cpu.set_fail_batches(true);
  const Image node = grey_image({1}).push_op(op::Invert{});
  auto first = node.materialized_shared();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "batch failed 1");
  const Image copy = node;
  // The copy was made after the failure, yet it shares the node's cell and must report the same
  // kind and message.
  for (const Image* im : {&node, &copy}) {
    auto again = im->materialized_shared();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ZudError::Kind::InternalError);
    EXPECT_EQ(again.error().message, "batch failed 1");
  }
  // A node pushed after the failure takes the failed cell as its checkpoint.
  auto later = node.push_op(op::Flip{}).materialized_shared();
  // Flip never reaches the pool: the error held by the checkpoint is handed on, which is why the
  // batch count below is still 1.
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "batch failed 1");
  EXPECT_EQ(f.cpu.batches(), 1);
}

TEST(Materialize, ExtendingAnEvaluatedNodeRunsOnlyTheNewOperation) {
  Fixture f;
  const Image base = grey_image({10, 20});
  // Pushed while nothing is evaluated, so this chain has no filled checkpoint. Its Invert node is
  // also a different node from first, and evaluating first does not help it: both operations run
  // later in one batch from the source, 10 + 1 + 1 = 12.
  const Image early = base.push_op(op::Invert{}).push_op(op::Flip{});  // before evaluation
  const Image first = base.push_op(op::Invert{});
  ASSERT_TRUE(first.materialized_shared());
  // Pushed after first was evaluated, so it starts from that node's pixels {11, 21} and sends only
  // Flip. It reaches the same 12 and 22 as the long chain, and only the log can tell the two
  // routes apart.
  const Image second = first.push_op(op::Flip{});
  EXPECT_EQ(pixels_of(second.materialized_shared()), (std::vector<std::uint8_t>{12, 22}));
  EXPECT_EQ(pixels_of(early.materialized_shared()), (std::vector<std::uint8_t>{12, 22}));
  // From the source and from a checkpoint alike, the mode is the source's.
  EXPECT_EQ(f.cpu.log(),
            (std::vector<std::string>{"Cpu:Invert@L", "Cpu:Flip@L", "Cpu:Invert,Flip@L"}));
}

TEST(Materialize, RoutingErrorsFillTheCell) {
  // Built by hand instead of through Fixture, because here the active CPU pool must support no
  // kind at all.
  FakePool gpu(Backend::Gpu, 100, {});
  FakePool simd(Backend::Simd, 50, {});
  FakePool cpu(Backend::Cpu, 0, {});
  compute::testing::ScopedPools pools({&gpu, &simd, &cpu});
  ScopedActive active({Backend::Cpu});
  const Image node = grey_image({1}).push_op(op::Invert{});
  // The first round meets the routing error while evaluating; the second must read the same kind
  // and message back from the node.
  for (int i = 0; i < 2; ++i) {
    auto r = node.materialized_shared();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
    EXPECT_EQ(r.error().message, "CPU: no native impl for Invert");
  }
}

// ---- palettes -------------------------------------------------------------------

TEST(Materialize, ExpandPalette) {
  // The palette's six bytes make two entries, so index 5 lies past its end. Such an index expands
  // to black and is not an error: 0, 1, 5 give (1, 2, 3), (4, 5, 6), (0, 0, 0).
  auto idx = raster::testing::make<raster::Luma8Buffer>(3, 1, {0, 1, 5});
  const Bytes palette = {1, 2, 3, 4, 5, 6};
  auto rgb = expand_palette(*idx.get_if<raster::Luma8Buffer>(), palette, {});
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->variant(), raster::DynamicVariant::ImageRgb8);
  EXPECT_EQ(bytes_of(*rgb), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0, 0, 0}));

  // A non-empty alpha table switches the result to RGBA. It may be shorter than the palette: entry
  // 0 takes its 10, while entry 1 and the out-of-range index have no alpha of their own and become
  // opaque, 255.
  const Bytes alpha = {10};
  auto rgba = expand_palette(*idx.get_if<raster::Luma8Buffer>(), palette, alpha);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(rgba->variant(), raster::DynamicVariant::ImageRgba8);
  EXPECT_EQ(bytes_of(*rgba),
            (std::vector<std::uint8_t>{1, 2, 3, 10, 4, 5, 6, 255, 0, 0, 0, 255}));

  // Samples are index and alpha pairs, (1, 7) and (9, 8). The alpha comes from the pixel, so index
  // 9, though past the palette, turns black but keeps its 8.
  auto la = raster::testing::make<raster::LumaA8Buffer>(2, 1, {1, 7, 9, 8});
  auto out = expand_palette_alpha(*la.get_if<raster::LumaA8Buffer>(), palette);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->variant(), raster::DynamicVariant::ImageRgba8);
  EXPECT_EQ(bytes_of(*out), (std::vector<std::uint8_t>{4, 5, 6, 7, 0, 0, 0, 8}));
}

TEST(Materialize, PalettedPixelsAreTheIndexPlane) {
  // The packed colour is read from its low byte up, so 0x00302010 becomes the palette entry 0x10,
  // 0x20, 0x30, and both pixels hold index 0.
  auto p = Image::new_image("P", 2, 1, 0x00302010);
  ASSERT_TRUE(p);
  auto own = p->materialized_shared();
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->variant(), raster::DynamicVariant::ImageLuma8);
  EXPECT_EQ(bytes_of(**own), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(p->materialized_shared()->get(), own->get());  // one cell
  // The road for operations differs from materialized_shared: it looks the indices up in the
  // palette and returns RGB, while the image's own cell keeps the index plane.
  auto expanded = materialize_for_ops(*p);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->variant(), raster::DynamicVariant::ImageRgb8);
  EXPECT_EQ(bytes_of(*expanded), (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0x10, 0x20, 0x30}));
}

TEST(Materialize, PaletteSafeOperationsRunOnIndicesOthersOnTheExpansion) {
  Fixture f;
  auto p = Image::new_image("P", 2, 1, 0x00302010);
  ASSERT_TRUE(p);
  // With the nearest filter each output sample is a copy of an input sample, so indices stay
  // meaningful. Filters that mix neighbours would average index numbers, which says nothing about
  // the colours behind them.
  op::Resize nearest;
  nearest.filter = ResampleFilter::Nearest;
  nearest.width = 2;
  nearest.height = 1;
  const Image on_indices = p->push_op(nearest);
  EXPECT_EQ(pixels_of(on_indices.materialized_shared()), (std::vector<std::uint8_t>{1, 1}));
  // A blur mixes pixels, so it gets the RGB expansion: 0x10, 0x20, 0x30 come back one higher. The
  // resize above got the raw indices, and its 0, 0 came back as 1, 1.
  const Image blurred = p->push_op(op::GaussianBlur{});
  EXPECT_EQ(pixels_of(blurred.materialized_shared()),
            (std::vector<std::uint8_t>{0x11, 0x21, 0x31, 0x11, 0x21, 0x31}));
  // The "@P" mark is on the resize only; the blur's entry carries no mode, since its input is no
  // longer the paletted image.
  EXPECT_EQ(f.cpu.log(), (std::vector<std::string>{"Cpu:Resize@P", "Cpu:GaussianBlur"}));

  // Loading the index node gives a paletted image with the node's palette.
  Image loaded = on_indices;
  // load works on the copy, leaving on_indices as it was. The palette has a single entry while the
  // indices are now 1, so loading neither checks the indices against the palette nor changes them.
  ASSERT_TRUE(load(loaded));
  ASSERT_NE(loaded.paletted(), nullptr);
  EXPECT_EQ(loaded.paletted()->palette, (Bytes{0x10, 0x20, 0x30}));
  EXPECT_EQ(bytes_of(**loaded.materialized_shared()), (std::vector<std::uint8_t>{1, 1}));
}

TEST(Materialize, ScalarModesNeedFourBytesPerPixel) {
  // One byte per pixel under mode I. The buffer's four bytes would do for one scalar pixel, but
  // the rule counts bytes for each pixel, so the image is refused.
  const Image bad = Image::from_dynamic(grey({1, 2, 3, 4}, 2), quarne::Mode::I);
  auto r = materialized_shared_for_ops(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ZudError::Kind::InternalError);
  EXPECT_EQ(r.error().message, "I image has invalid scalar storage");
  EXPECT_TRUE(bad.materialized_shared());  // the plain road does not check

  auto rgb = raster::testing::make<raster::Rgb8Buffer>(1, 1, {1, 2, 3});
  auto bad_f = materialize(Image::from_dynamic(std::move(rgb), quarne::Mode::F));
  ASSERT_FALSE(bad_f);
  EXPECT_EQ(bad_f.error().message, "F image has invalid scalar storage");

  // Four bytes per pixel pass the check, and the bytes come back unchanged: the RGBA layout only
  // serves as room for the scalar.
  auto rgba = raster::testing::make<raster::Rgba8Buffer>(1, 1, {1, 2, 3, 4});
  auto ok = materialize(Image::from_dynamic(std::move(rgba), quarne::Mode::I));
  ASSERT_TRUE(ok);
  EXPECT_EQ(bytes_of(*ok), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // Other modes over the same small storage are fine.
  EXPECT_TRUE(materialized_shared_for_ops(Image::from_dynamic(grey({1, 2}, 2), quarne::Mode::L)));
}

TEST(Materialize, TakeCachedMaterialization) {
  // pipeline_mode_cache hands out a cell that is not yet filled. Taking from it is reported as an
  // error value, so callers must test the result before using it.
  auto empty = take_cached_materialization(pipeline_mode_cache());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "materialized image cache was unexpectedly empty");

  SharedCell cell = pipeline_mode_cache();
  auto px = std::make_shared<const raster::DynamicImage>(grey({5}));
  ASSERT_TRUE(cell->try_fill(px));
  SharedCell other = cell;
  auto shared = take_cached_materialization(cell);  // two holders: copied
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get(), px.get());
  EXPECT_TRUE(other->is_filled());
  auto last = take_cached_materialization(std::move(other));  // last holder
  ASSERT_TRUE(last);
  EXPECT_EQ(last->get(), px.get());
}

// Later nodes reach earlier cells through weak handles: one promoted while
// the last strong holder takes the content must still see it filled.
TEST(Materialize, TakeIsSafeAgainstWeakPromotion) {
  auto px = std::make_shared<const raster::DynamicImage>(grey({5}));
  std::atomic<int> seen_empty = 0;
  // The collision between the take and a promotion falls in a short window, so the race is run 300
  // times with a fresh cell and reader in each round.
  for (int round = 0; round < 300; ++round) {
    SharedCell cell = pipeline_mode_cache();
    ASSERT_TRUE(cell->try_fill(px));
    std::weak_ptr<MaterializedCell> weak = cell;
    std::atomic<int> promotions = 0;
    std::atomic<bool> done = false;
    std::thread reader([&] {
      while (!done.load()) {
        if (SharedCell c = weak.lock()) {
          const Result<SharedPixels>* v = c->peek();
          // Counts a missing value, a stored error, other pixels or a changed byte alike. A failed
          // lock is not counted, as the cell may rightly be gone by then.
          if (v == nullptr || !*v || (*v)->get() != px.get() || bytes_of(***v)[0] != 5)
            seen_empty.fetch_add(1);
        }
        // Counted whether or not the lock succeeded, so the wait below always ends.
        promotions.fetch_add(1);
      }
    });
    while (promotions.load() < 16) {}  // the reader is promoting as the take runs
    auto taken = take_cached_materialization(std::move(cell));
    // Set only after the take has returned, so the reader keeps promoting during the whole of it.
    done.store(true);
    reader.join();
    // The assertion waits until after the join: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable would end the process.
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->get(), px.get());
  }
  EXPECT_EQ(seen_empty.load(), 0);
}

TEST(Materialize, UncachedEvaluationFillsNoCell) {
  Fixture f;
  const Image node = grey_image({3}).push_op(op::Invert{}).push_op(op::Flip{});
  // Points into node, so node must outlive the use of d below.
  const auto* d = node.pipeline();
  // Given the node's own source, operations, mode, backend and palette, the call computes what the
  // node would, 3 + 1 + 1 = 5, but must leave the node's cell unfilled.
  auto r = evaluate_pipeline_uncached(*d->source, d->ops.as_slice(), d->explicit_mode, d->backend,
                                      d->palette, d->palette_alpha);
  EXPECT_EQ(pixels_of(r), (std::vector<std::uint8_t>{5}));
  EXPECT_FALSE(d->pixels->is_filled());
}

TEST(Materialize, BranchOfANodeIsLoaded) {
  Fixture f;
  // HSV has the source's explicit mode differ from what its grey storage suggests, so the check
  // below shows that the branch carries the mode over and does not derive it again from the
  // pixels.
  const Image node = Image::from_dynamic(grey({7, 8}), quarne::Mode::HSV).push_op(op::Invert{});
  auto b = materialized_branch(node);
  ASSERT_TRUE(b);
  ASSERT_NE(b->loaded(), nullptr);
  EXPECT_EQ(b->loaded()->explicit_mode, quarne::Mode::HSV);
  EXPECT_EQ(bytes_of(*b->loaded()->pixels), (std::vector<std::uint8_t>{8, 9}));
  // The branch is a separate loaded image; the node it came from stays a pipeline.
  EXPECT_TRUE(node.is_pipeline());
}

TEST(Materialize, CompositeOperandModeIsTracked) {
  // The operand is P while the incoming mode is RGB, so the two possible answers differ: the
  // tracked mode must follow the operand.
  auto operand = std::make_shared<const Image>(Image::from_dynamic(grey({1}), quarne::Mode::P));
  op::CompositeModule c;
  c.image = operand;
  EXPECT_EQ(compute::tracked_mode_after_op(c, Mode::RGB), Mode::P);
}

}  // namespace
}  // namespace quarne
