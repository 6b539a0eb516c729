// Pools, the active set, and routing a list over them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "compute_test_pools.h"
#include "quarne/compute/mod.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/telemetry.h"

namespace quarne::compute {
namespace {

using testing::FakePool;
using testing::ScopedActive;
using testing::ScopedTelemetry;
using testing::bytes_of;
using testing::grey;

std::vector<PipelineOp> ops_of(std::initializer_list<PipelineOp> l) { return {l}; }

// A support answer, or none for an error.
std::optional<bool> ans(const Result<bool>& r) { return r ? std::optional<bool>(*r) : std::nullopt; }

const std::set<OpKind> ALL_TEST_KINDS = {OpKind::Invert, OpKind::Flip, OpKind::Mirror,
                                         OpKind::Rotate, OpKind::GaussianBlur};

// ---- the pool list and the active set ----------------------------------------

TEST(ComputePools, ListIsGpuSimdCpuByPriority) {
  auto list = pools();
  ASSERT_EQ(list.size(), 3u);
  const Backend names[] = {Backend::Gpu, Backend::Simd, Backend::Cpu};
  const int prio[] = {100, 50, 0};
  const std::vector<PipelineOp> ops = ops_of({op::Invert{}});
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]->name(), names[i]);
    EXPECT_EQ(list[i]->priority(), prio[i]);
    EXPECT_EQ(list[i]->dispatch_count(ops), std::nullopt);
    EXPECT_EQ(pool_for(names[i]), list[i]);
  }
}

TEST(ComputePools, ActiveSetListingAndEdits) {
  // The fresh set holds only the CPU (no test leaves it changed).
  auto fresh = active_backends();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, std::vector<Backend>{Backend::Cpu});

  struct Case {
    std::set<Backend> set;
    std::vector<Backend> listed;
  };
  const Case cases[] = {
      {{Backend::Cpu, Backend::Gpu, Backend::Simd}, {Backend::Simd, Backend::Gpu, Backend::Cpu}},
      {{Backend::Gpu, Backend::Cpu}, {Backend::Gpu, Backend::Cpu}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ScopedActive a(c.set);
    auto got = active_backends();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.listed);
  }
}

TEST(ComputePools, AbandonedEditPoisonsTheSetForGood) {
  // Run in a child process: the failure is permanent for the process.
  EXPECT_EXIT(
      {
        try {
          auto g = active_lock();
          g->set().insert(Backend::Simd);
          throw std::runtime_error("edit abandoned");
        } catch (const std::runtime_error&) {
        }
        auto a = active_backends();
        auto b = prepare_execution({}, std::nullopt);
        auto c = prepare_execution({}, Backend::Cpu);  // explicit: set not read
        const bool ok = !a && a.error().kind == ZudError::Kind::InternalError &&
                        a.error().message == "compute backend state mutex poisoned" && !b &&
                        b.error().message == "compute backend state mutex poisoned" && c &&
                        !active_lock();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ComputePools, GpuPoolAdmitsItsRoadOnlyAndSupportsForImageIgnoresImage) {
  pool_gpu::GpuPool gpu;
  auto img = grey({1, 2, 3});
  // Invert is admitted exactly when the process has a device; a Transform
  // comes in too, so that the batch names why its geometry stays on the host,
  // and a kernel filter, whose kernel the batch's preflight judges. A
  // Gaussian blur wider than the box passes' 64-sample radius is not.
  const bool device = static_cast<bool>(pool_gpu::GpuPool::ensure_init());
  for (const PipelineOp& op :
       ops_of({op::Invert{}, op::Filter3x3{}, op::Transform{}, op::GaussianBlur{1000.0f}})) {
    const bool want = device && !op.is<op::GaussianBlur>();
    EXPECT_EQ(ans(gpu.supports(op)), want);
    EXPECT_EQ(ans(gpu.supports_for_image(op, img, Mode::L)), want);
  }
  FakePool cpu(Backend::Cpu, 0, {OpKind::Invert});
  EXPECT_EQ(ans(cpu.supports_for_image(op::Invert{}, img, std::nullopt)), true);
  EXPECT_EQ(cpu.execute_batch_strict(ops_of({op::Invert{}}), img, std::nullopt).value().as_bytes()[0],
            2);
}

// ---- routing with the real pools ---------------------------------------------

TEST(ComputeRouting, RealCpuPoolRunsAnEmptyListAsACopy) {
  ScopedActive a({Backend::Cpu});
  // An empty list goes to the first active pool and runs as a copy.
  auto e = prepare_execution({}, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->chosen, Backend::Cpu);
  auto img = grey({7, 8});
  auto out = execute_prepared(*e, {}, img, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes_of(*out), (std::vector<std::uint8_t>{7, 8}));
}

// ---- routing with test pools -------------------------------------------------

struct Pools {
  FakePool gpu{Backend::Gpu, 100, ALL_TEST_KINDS};
  FakePool simd;
  FakePool cpu{Backend::Cpu, 0, ALL_TEST_KINDS};
  explicit Pools(std::set<OpKind> simd_accepts) : simd(Backend::Simd, 50, std::move(simd_accepts)) {}
};

TEST(ComputeRouting, OnlyCpuActiveChoosesCpuWithoutReason) {
  Pools p({OpKind::Invert});
  pool_gpu::GpuPool real_gpu;
  compute::testing::ScopedPools sp({&p.gpu, &p.simd, &p.cpu});
  ScopedActive a({Backend::Cpu});
  auto r = prepare_execution(ops_of({op::Invert{}, op::Flip{}}), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chosen, Backend::Cpu);
  EXPECT_EQ(r->requested, std::nullopt);
  EXPECT_EQ(r->reason, std::nullopt);
}

TEST(ComputeRouting, GpuWithoutDeviceFallsToCpuKeepingTheReason) {
  Pools p({});
  pool_gpu::GpuPool real_gpu;
  compute::testing::ScopedPools sp({&real_gpu, &p.simd, &p.cpu});
  ScopedActive a({Backend::Gpu, Backend::Cpu});
  ScopedTelemetry t;
  const auto ops = ops_of({op::GaussianBlur{1000.0f}, op::Invert{}});
  auto r = prepare_execution(ops, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chosen, Backend::Cpu);
  EXPECT_EQ(r->reason, "GPU does not support GaussianBlur");

  auto img = grey({10, 20, 30});
  auto out = execute_prepared(*r, ops, img, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes_of(*out), (std::vector<std::uint8_t>{12, 22, 32}));
  EXPECT_EQ(bytes_of(img), (std::vector<std::uint8_t>{10, 20, 30}));  // input untouched
  EXPECT_EQ(p.cpu.log(), std::vector<std::string>{"Cpu:GaussianBlur,Invert"});
  auto taken = take_pipeline_telemetry();
  ASSERT_TRUE(taken.pipeline);
  EXPECT_EQ(taken.pipeline->actual_backend, Backend::Cpu);
  EXPECT_EQ(taken.pipeline->requested_backend, std::nullopt);
  EXPECT_EQ(taken.pipeline->fallback_reason, "GPU does not support GaussianBlur");
  EXPECT_EQ(taken.pipeline->operation_count, 2u);
  EXPECT_EQ(taken.pipeline->dispatch_count, std::nullopt);
  ASSERT_EQ(taken.operations.size(), 2u);
}

TEST(ComputeRouting, SimdDecliningFirstRunsCpuThenSimdWithOneHandoff) {
  Pools p({OpKind::Flip, OpKind::Mirror});
  compute::testing::ScopedPools sp({&p.gpu, &p.simd, &p.cpu});
  ScopedActive a({Backend::Simd, Backend::Cpu});
  ScopedTelemetry t;
  const auto ops = ops_of({op::Invert{}, op::Flip{}, op::Mirror{}});
  auto r = prepare_execution(ops, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chosen, Backend::Simd);
  EXPECT_EQ(r->reason, "SIMD does not support Invert");

  auto img = grey({0, 100});
  auto out = execute_prepared(*r, ops, img, Mode::L);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes_of(*out), (std::vector<std::uint8_t>{3, 103}));
  EXPECT_EQ(p.cpu.log(), std::vector<std::string>{"Cpu:Invert@L"});
  EXPECT_EQ(p.simd.log(), std::vector<std::string>{"Simd:Flip,Mirror@L"});

  auto taken = take_pipeline_telemetry();
  ASSERT_EQ(taken.operations.size(), 3u);
  EXPECT_EQ(taken.operations[0].handoff_count, 0u);
  EXPECT_EQ(taken.operations[1].operation, "Flip");
  EXPECT_EQ(taken.operations[1].handoff_count, 1u);
  EXPECT_EQ(taken.operations[2].handoff_count, 0u);
  ASSERT_TRUE(taken.pipeline);
  EXPECT_EQ(taken.pipeline->actual_backend, Backend::Simd);
  EXPECT_EQ(taken.pipeline->fallback_reason,
            "exact host semantic control: SIMD image-layout guard for Invert");
  ASSERT_TRUE(taken.pipeline->resource);
}

TEST(ComputeRouting, StepsSimdRunsSlowerGoToTheCpuWithTheSpeedReason) {
  Pools p({OpKind::Invert, OpKind::Flip, OpKind::Mirror});
  p.simd.set_slower({OpKind::Flip, OpKind::Mirror});
  compute::testing::ScopedPools sp({&p.gpu, &p.simd, &p.cpu});
  ScopedActive a({Backend::Simd, Backend::Cpu});
  ScopedTelemetry t;
  const auto ops = ops_of({op::Invert{}, op::Flip{}, op::Mirror{}, op::Invert{}});
  auto r = prepare_execution(ops, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chosen, Backend::Simd);
  auto out = execute_prepared(*r, ops, grey({0, 100}), Mode::L);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes_of(*out), (std::vector<std::uint8_t>{4, 104}));
  // The slower steps stay together in one CPU segment between the SIMD ones.
  EXPECT_EQ(p.simd.log(), (std::vector<std::string>{"Simd:Invert@L", "Simd:Invert@L"}));
  EXPECT_EQ(p.cpu.log(), std::vector<std::string>{"Cpu:Flip,Mirror@L"});
  auto taken = take_pipeline_telemetry();
  ASSERT_EQ(taken.operations.size(), 4u);
  const std::uint64_t handoffs[] = {0, 1, 0, 1};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(taken.operations[i].handoff_count, handoffs[i]);
  ASSERT_TRUE(taken.pipeline);
  EXPECT_EQ(taken.pipeline->actual_backend, Backend::Simd);
  EXPECT_EQ(taken.pipeline->fallback_reason,
            "SIMD declines Flip for speed: the CPU path is faster");
}

TEST(ComputeRouting, RunEndingOperationsSplitSimdSegmentsWithoutHandoff) {
  Pools p({OpKind::Invert, OpKind::Rotate});
  compute::testing::ScopedPools sp({&p.gpu, &p.simd, &p.cpu});
  ScopedActive a({Backend::Simd});
  ScopedTelemetry t;
  const auto ops = ops_of({op::Invert{}, op::Rotate{}, op::Invert{}});
  auto r = prepare_execution(ops, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->chosen, Backend::Simd);
  EXPECT_EQ(r->reason, std::nullopt);
  auto out = execute_prepared(*r, ops, grey({5}), std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(p.simd.log(), (std::vector<std::string>{"Simd:Invert,Rotate", "Simd:Invert"}));
  EXPECT_TRUE(p.cpu.log().empty());
  auto taken = take_pipeline_telemetry();
  for (const auto& rec : taken.operations) EXPECT_EQ(rec.handoff_count, 0u);
  ASSERT_TRUE(taken.pipeline);
  EXPECT_EQ(taken.pipeline->fallback_reason, std::nullopt);
}

TEST(ComputeRouting, EmptyActiveSetRunsOnCpuWithoutReason) {
  Pools p({OpKind::Invert});
  compute::testing::ScopedPools sp({&p.gpu, &p.simd, &p.cpu});
  ScopedActive a({});
  auto r = prepare_execution(ops_of({op::Invert{}}), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chosen, Backend::Cpu);
  EXPECT_EQ(r->reason, std::nullopt);
  auto empty = prepare_execution({}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->chosen, Backend::Cpu);
}

TEST(ComputeRouting, GpuAndSimdRefusingWithCpuDisabledValidatesAgainstCpu) {
  FakePool gpu(Backend::Gpu, 100, {});
  FakePool simd(Backend::Simd, 50, {});
  FakePool cpu(Backend::Cpu, 0, {OpKind::Invert});
  compute::testing::ScopedPools sp({&gpu, &simd, &cpu});
  ScopedActive a({Backend::Gpu, Backend::Simd});
  auto r = prepare_execution(ops_of({op::Invert{}}), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chosen, Backend::Cpu);
  EXPECT_EQ(r->reason, "GPU does not support Invert");
  auto bad = prepare_execution(ops_of({op::Flip{}}), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "CPU: no native impl for Flip");
}

TEST(ComputeRouting, ExplicitRequestsAreValidated) {
  Pools p({OpKind::Flip});
  compute::testing::ScopedPools sp({&p.gpu, &p.simd, &p.cpu});
  ScopedActive a({Backend::Cpu});
  ScopedTelemetry t;

  // SIMD refused: an error and one "unsupported" record, no pipeline record.
  auto s = prepare_execution(ops_of({op::Flip{}, op::Invert{}}), Backend::Simd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ZudError::Kind::NotImplementedError);
  EXPECT_EQ(s.error().message, "SIMD does not support Invert");
  auto taken = take_pipeline_telemetry();
  ASSERT_EQ(taken.operations.size(), 1u);
  EXPECT_EQ(taken.operations[0].operation, "Invert");
  EXPECT_EQ(taken.operations[0].path, "unsupported");
  EXPECT_FALSE(taken.pipeline);

  // A back end that is not active can still be requested.
  auto ok = prepare_execution(ops_of({op::Flip{}}), Backend::Simd);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->chosen, Backend::Simd);
  EXPECT_EQ(ok->requested, Backend::Simd);
  EXPECT_EQ(ok->reason, std::nullopt);
}

TEST(ComputeRouting, ExplicitGpuAcceptsWhatTheHostRunsAndTheFilters) {
  FakePool gpu(Backend::Gpu, 100, {});
  FakePool simd(Backend::Simd, 50, {});
  FakePool cpu(Backend::Cpu, 0, {});
  compute::testing::ScopedPools sp({&gpu, &simd, &cpu});
  ScopedTelemetry t;
  // The GPU has no kernel for DrawPoint, but the host draws it; the two filters pass.
  auto f = prepare_execution(ops_of({op::Filter3x3{}, op::Filter5x5{}}), Backend::Gpu);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->chosen, Backend::Gpu);
  auto r = prepare_execution(ops_of({op::Filter3x3{}, op::DrawPoint{}}), Backend::Gpu);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chosen, Backend::Gpu);
}

TEST(ComputeRouting, SupportErrorsEndRouting) {
  Pools p({});
  p.cpu.set_fail_supports(true);
  compute::testing::ScopedPools sp({&p.gpu, &p.simd, &p.cpu});
  ScopedActive a({Backend::Cpu});
  auto r = prepare_execution(ops_of({op::Invert{}}), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "registry exploded");
}

TEST(ComputeRouting, ExplicitSimdExecutionChecksTheLayoutFirst) {
  Pools p({OpKind::Flip});
  compute::testing::ScopedPools sp({&p.gpu, &p.simd, &p.cpu});
  ScopedTelemetry t;
  PreparedExecution x;
  x.chosen = Backend::Simd;
  x.requested = Backend::Simd;
  // 16-bit colour storage has no vectorised flip.
  auto rgb16 = raster::DynamicImage::create(raster::DynamicVariant::ImageRgb16, 1, 1);
  ASSERT_TRUE(rgb16);
  auto r = execute_prepared(x, ops_of({op::Flip{}}), *rgb16, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SIMD does not support Flip for the current image layout/mode");
  EXPECT_EQ(p.simd.batches(), 0);
  auto taken = take_pipeline_telemetry();
  ASSERT_EQ(taken.operations.size(), 1u);
  EXPECT_EQ(taken.operations[0].path, "unsupported");
  EXPECT_FALSE(taken.pipeline);
}

// ---- the constant-image filter shortcut ----------------------------------------

raster::DynamicImage constant_i(std::uint32_t w, std::uint32_t h, std::int32_t v) {
  std::vector<std::uint8_t> s;
  const auto u = static_cast<std::uint32_t>(v);
  for (std::uint32_t i = 0; i < w * h; ++i)
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
  return raster::testing::make<raster::Rgba8Buffer>(w, h, std::move(s));
}

op::Filter3x3 identity_filter(float offset) {
  op::Filter3x3 f;
  f.kernel[4] = 1.0f;
  f.scale = 1.0f;
  f.offset = offset;
  return f;
}

TEST(ComputeRouting, ConstantIdentityFilterOnIImageReturnsTheInputHandle) {
  FakePool gpu(Backend::Gpu, 100, {});
  FakePool simd(Backend::Simd, 50, {});
  FakePool cpu(Backend::Cpu, 0, {OpKind::Filter3x3});
  compute::testing::ScopedPools sp({&gpu, &simd, &cpu});
  PreparedExecution x;  // CPU, automatic

  struct Case {
    std::uint32_t w, h;
    std::int32_t value;
    float offset;
    Mode mode;
    bool same;
  };
  const Case cases[] = {
      {3, 3, 100, 0.0f, Mode::I, true},   {2, 2, 100, 0.0f, Mode::I, false},
      {3, 3, 100, 1.0f, Mode::I, false},  {3, 3, -5, 0.0f, Mode::I, false},
      {3, 3, 100, 0.0f, Mode::RGBA, false},
  };
  for (const auto& c : cases) {
    auto img = std::make_shared<const raster::DynamicImage>(constant_i(c.w, c.h, c.value));
    std::vector<PipelineOp> ops{identity_filter(c.offset)};
    auto r = execute_prepared_shared(x, ops, img, c.mode);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get() == img.get(), c.same) << c.w << "x" << c.h << " v=" << c.value;
  }
  EXPECT_EQ(cpu.batches(), 4);
}

TEST(ComputeRouting, BackendTimeCountsFromTheStartOfTheExecution) {
  // Asking the pool for its dispatch count is part of the execution.
  Pools p({});
  compute::testing::ScopedPools sp({&p.gpu, &p.simd, &p.cpu});
  p.cpu.set_dispatch_delay_ms(30);
  ScopedTelemetry t;
  const auto ops = ops_of({op::Invert{}});
  auto x = prepare_execution(ops, Backend::Cpu);
  ASSERT_TRUE(x);
  ASSERT_TRUE(execute_prepared(*x, ops, grey({1, 2}), std::nullopt));
  auto taken = take_pipeline_telemetry();
  ASSERT_TRUE(taken.pipeline);
  EXPECT_GE(taken.pipeline->backend_ns, 30'000'000u);
}

TEST(ComputeRouting, ConstantFilterShortcutRecordsItsTelemetry) {
  ScopedTelemetry t;
  auto img = std::make_shared<const raster::DynamicImage>(constant_i(3, 3, 100));
  std::vector<PipelineOp> ops{identity_filter(0.0f)};
  PreparedExecution x;
  x.chosen = Backend::Simd;
  x.requested = Backend::Simd;
  x.reason = "kept";
  auto r = execute_prepared_shared(x, ops, img, Mode::I);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get(), img.get());
  auto taken = take_pipeline_telemetry();
  ASSERT_EQ(taken.operations.size(), 1u);
  EXPECT_EQ(taken.operations[0].operation, "Filter3x3");
  EXPECT_EQ(taken.operations[0].path, "vector");
  EXPECT_EQ(taken.operations[0].vector_block_count, 2u);  // 36 bytes
  EXPECT_EQ(taken.operations[0].scalar_tail_count, 4u);
  ASSERT_TRUE(taken.pipeline);
  EXPECT_EQ(taken.pipeline->actual_backend, Backend::Simd);
  EXPECT_EQ(taken.pipeline->requested_backend, Backend::Simd);
  EXPECT_EQ(taken.pipeline->operation_count, 1u);
  EXPECT_EQ(taken.pipeline->fallback_reason, "kept");
  EXPECT_EQ(taken.pipeline->resource, ResourceTelemetry{});
}

}  // namespace
}  // namespace quarne::compute
