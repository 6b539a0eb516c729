// Materialisation of deeply nested images: sources and operand images nested
// far deeper than the call stack allows, chains whose operations take earlier
// nodes of the same chain as operands, and several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>

#include "compute_test_pools.h"
#include "quarne/compute/pool_cpu/mod.h"
#include "quarne/image/materialize.h"
#include "image_test_util.h"
#include "small_stack.h"

namespace quarne {
namespace {

using compute::testing::bytes_of;
using compute::testing::FakePool;
using compute::testing::grey;
using compute::testing::ScopedActive;
using compute::testing::ScopedPools;
using raster::DynamicImage;

// The real CPU pool, counting the operations it runs.
class CountingCpu final : public compute::BackendImpl {
 public:
  Backend name() const override { return Backend::Cpu; }
  std::uint8_t priority() const override { return 0; }
  Result<bool> supports(const PipelineOp& op) const override { return cpu_.supports(op); }
  Result<DynamicImage> execute_batch(std::span<const PipelineOp> ops, const DynamicImage& image,
                                     const compute::ModeText& mode) const override {
    batches_ += 1;
    ops_run_ += ops.size();
    return cpu_.execute_batch(ops, image, mode);
  }
  std::size_t ops_run() const { return ops_run_; }
  std::size_t batches() const { return batches_; }

 private:
  compute::pool_cpu::CpuPool cpu_;
  mutable std::atomic<std::size_t> ops_run_{0};
  mutable std::atomic<std::size_t> batches_{0};
};

struct CpuOnly {
  FakePool gpu{Backend::Gpu, 100, {}};
  FakePool simd{Backend::Simd, 50, {}};
  CountingCpu cpu;
  ScopedPools pools{{&gpu, &simd, &cpu}};
  ScopedActive active{{Backend::Cpu}};
};

using quarne::testing::on_small_stack;
using quarne::testing::SmallStackThread;
using quarne::testing::pixels_of;

op::AddModulo add_modulo(const Image& operand) {
  op::AddModulo a;
  a.image = std::make_shared<const Image>(operand);
  return a;
}

Image la_image(std::vector<std::uint8_t> samples) {
  const auto w = static_cast<std::uint32_t>(samples.size() / 2);
  return Image::from_dynamic(raster::testing::make<raster::LumaA8Buffer>(w, 1, std::move(samples)),
                             quarne::Mode::PA);
}

TEST(MaterializeDeep, NestedSourcesAndOperandsNeedNoDeepStack) {
  constexpr int N = 100000;
  struct Case {
    const char* name;
    std::function<Image()> build;
    std::vector<std::uint8_t> expected;
    std::size_t ops;  // one per node
  };
  const Case cases[] = {
      // Every push onto a "PA" node starts a new chain over the previous one.
      {"sources",
       [] {
         Image img = la_image({1, 2, 3, 4, 5, 6});
         for (int i = 0; i < N + 1; ++i) img = img.push_op(op::Transpose{});
         return img;
       },
       {5, 6, 3, 4, 1, 2},
       N + 1},
      // Every node is a new chain over one image whose operand is the node before.
      {"operands",
       [] {
         const Image base = Image::from_dynamic(grey({1, 2, 3}));
         Image img = base;
         for (int i = 0; i < N; ++i) img = base.push_op(add_modulo(img));
         return img;
       },
       // (N + 1) * v modulo 256, with N + 1 = 161 modulo 256.
       {161, 66, 227},
       N},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuOnly f;
    on_small_stack([&] {
      const Image img = c.build();
      auto px = img.materialized_shared();
      ASSERT_TRUE(px) << px.error().message;
      EXPECT_EQ(bytes_of(**px), c.expected);
      // Computed once: asking again runs nothing.
      EXPECT_EQ(img.materialized_shared()->get(), px->get());
    });
    EXPECT_EQ(f.cpu.ops_run(), c.ops);
  }
}

// img = add(img, img) with an inversion every third step: each node's chain
// extends the previous node's, whose pixels are the operand of its last
// operation. Returns the chain's head and the expected pixels.
std::pair<Image, std::vector<std::uint8_t>> self_operand_chain(int levels) {
  Image img = Image::from_dynamic(grey({1, 2, 3, 200}));
  std::vector<std::uint8_t> want = {1, 2, 3, 200};
  for (int i = 1; i <= levels; ++i) {
    if (i % 3 == 0) {
      img = img.push_op(op::Invert{});
      for (auto& v : want) v = static_cast<std::uint8_t>(255 - v);
    } else {
      img = img.push_op(add_modulo(img));
      for (auto& v : want) v = static_cast<std::uint8_t>(2 * v);
    }
  }
  return {img, want};
}

TEST(MaterializeDeep, ChainOverItsOwnNodesRunsEachOperationOnce) {
  constexpr int LEVELS = 10000;
  CpuOnly f;
  on_small_stack([&] {
    auto [img, want] = self_operand_chain(LEVELS);
    EXPECT_EQ(img.pipeline()->ops.len(), std::size_t{LEVELS});
    EXPECT_EQ(pixels_of(img.materialized_shared()), want);
  });
  // Re-running the chain for each operand would run LEVELS² / 2 operations.
  EXPECT_EQ(f.cpu.ops_run(), std::size_t{LEVELS});
}

TEST(MaterializeDeep, TwoThreadsComputeEveryNodeOnce) {
  constexpr int LEVELS = 5000;
  CpuOnly f;
  auto [img, want] = self_operand_chain(LEVELS);
  const Image copy = img;
  Result<SharedPixels> got[2] = {fail(ZudError::internal("unset")),
                                 fail(ZudError::internal("unset"))};
  std::latch start(2);
  {
    SmallStackThread a([&] {
      start.arrive_and_wait();
      got[0] = img.materialized_shared();
    });
    SmallStackThread b([&] {
      start.arrive_and_wait();
      got[1] = copy.materialized_shared();
    });
    ASSERT_TRUE(a.started() && b.started());
  }
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0]->get(), got[1]->get());
  EXPECT_EQ(bytes_of(**got[0]), want);
  EXPECT_EQ(f.cpu.ops_run(), std::size_t{LEVELS});
}

TEST(MaterializeDeep, ErrorDeepDownIsKeptForEveryReader) {
  constexpr int N = 100000;
  CpuOnly f;
  // A channel operation without its second image fails at the bottom.
  const Image bottom = la_image({1, 2, 3, 4}).push_op(op::AddModulo{});
  Image top = bottom;
  Image middle = bottom;
  for (int i = 0; i < N; ++i) {
    top = top.push_op(op::Transpose{});
    if (i == N / 2) middle = top;
  }
  Result<SharedPixels> got[2] = {fail(ZudError::internal("unset")),
                                 fail(ZudError::internal("unset"))};
  std::latch start(2);
  {
    SmallStackThread a([&] {
      start.arrive_and_wait();
      got[0] = top.materialized_shared();
    });
    SmallStackThread b([&] {
      start.arrive_and_wait();
      got[1] = middle.materialized_shared();
    });
    ASSERT_TRUE(a.started() && b.started());
  }
  on_small_stack([&] {
    const Image later = top.push_op(op::Transpose{});
    for (const Result<SharedPixels>& r :
         {got[0], got[1], top.materialized_shared(), bottom.materialized_shared(),
          later.materialized_shared()}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ZudError::Kind::ValueError);
      EXPECT_EQ(r.error().message, "channel operation has no second image");
    }
  });
  // Only the bottom operation ever reached the pool.
  EXPECT_EQ(f.cpu.batches(), 1u);
}

// ---- continuing from an earlier node of the chain ---------------------------------

struct FakeCpuOnly {
  FakePool gpu{Backend::Gpu, 100, {}};
  FakePool simd{Backend::Simd, 50, {}};
  FakePool cpu{Backend::Cpu, 0, {OpKind::Invert, OpKind::Flip, OpKind::Convert}};
  ScopedPools pools{{&gpu, &simd, &cpu}};
  ScopedActive active{{Backend::Cpu}};
};

TEST(MaterializeDeep, NodeContinuesFromThePixelsOfTheNodeItExtended) {
  FakeCpuOnly f;
  const Image base = Image::from_dynamic(grey({10, 20}));
  const Image first = base.push_op(op::Invert{});
  const Image second = first.push_op(op::Flip{});  // pushed before first was computed
  const Image converted = first.push_op(op::Convert{.target = Mode::L});
  Image gone = base.push_op(op::Invert{});
  const Image orphan = gone.push_op(op::Flip{});
  gone = base;  // its cell is dropped, uncomputed

  ASSERT_TRUE(first.materialized_shared());
  EXPECT_EQ(pixels_of(second.materialized_shared()), (std::vector<std::uint8_t>{12, 22}));
  EXPECT_EQ(pixels_of(converted.materialized_shared()), (std::vector<std::uint8_t>{12, 22}));
  EXPECT_EQ(pixels_of(orphan.materialized_shared()), (std::vector<std::uint8_t>{12, 22}));
  // Only mode-keeping chains continue from an earlier node; the others, and
  // a chain whose earlier node is gone, run from the source.
  EXPECT_EQ(f.cpu.log(), (std::vector<std::string>{"Cpu:Invert@L", "Cpu:Flip@L",
                                                   "Cpu:Invert,Convert@L", "Cpu:Invert,Flip@L"}));
}

TEST(MaterializeDeep, AnEarlierNodesErrorIsTheResult) {
  FakeCpuOnly f;
  f.cpu.set_fail_batches(true);
  const Image first = Image::from_dynamic(grey({1})).push_op(op::Invert{});
  const Image second = first.push_op(op::Flip{});
  EXPECT_FALSE(first.materialized_shared());
  auto r = second.materialized_shared();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "batch failed 1");
  EXPECT_EQ(f.cpu.batches(), 1);
}

TEST(MaterializeDeep, UncachedEvaluationOfDeeplyNestedSources) {
  constexpr int N = 100000;
  CpuOnly f;
  on_small_stack([&] {
    Image img = la_image({1, 2, 3, 4, 5, 6});
    for (int i = 0; i < N; ++i) img = img.push_op(op::Transpose{});
    const auto* d = img.pipeline();
    auto r = evaluate_pipeline_uncached(*d->source, d->ops.as_slice(), d->explicit_mode,
                                        d->backend, d->palette, d->palette_alpha);
    EXPECT_EQ(pixels_of(r), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(d->pixels->is_filled());
    EXPECT_FALSE(d->source->pipeline()->pixels->is_filled());
  });
  EXPECT_EQ(f.cpu.ops_run(), std::size_t{N});
}

}  // namespace
}  // namespace quarne
