// The batch policy on a fake device: refusals finished on the CPU or under
// exact host control with their reasons, trivial batches without device
// work, a failing identity pass, logical modes, the split at a change of
// mode, and the rest of a call that leaves the device alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "gpu_fake_layer.h"
#include "quarne/compute/pool_gpu/logical_modes.h"
#include "quarne/compute/pool_gpu/policy.h"
#include "quarne/compute/pool_gpu/throughput.h"
#include "quarne/compute/registry.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/image.h"
#include "cpu_test_util.h"

namespace quarne::compute::pool_gpu {
namespace {

using raster::DynamicImage;
using testing::FakeBuffer;
using testing::FakeGpu;

void copy_kernel(std::vector<FakeBuffer*>& bound, std::uint32_t, std::uint32_t, std::uint32_t) {
  std::copy_n(bound[0]->bytes.begin(), std::min(bound[0]->bytes.size(), bound[1]->bytes.size()),
              bound[1]->bytes.begin());
}
void invert_kernel(std::vector<FakeBuffer*>& bound, std::uint32_t, std::uint32_t, std::uint32_t) {
  for (std::size_t i = 0; i < bound[0]->bytes.size() && i < bound[1]->bytes.size(); ++i)
    bound[1]->bytes[i] = static_cast<std::uint8_t>(255 - bound[0]->bytes[i]);
}

template <class B>
DynamicImage ramp(std::uint32_t w, std::uint32_t h) {
  auto b = B::create(w, h);
  if (!b) throw std::runtime_error(b.error().display());
  DynamicImage img(std::move(*b));
  if (auto bytes = img.as_bytes_mut())
    for (std::size_t i = 0; i < bytes->size(); ++i)
      (*bytes)[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return img;
}

using pool_cpu::ops::testing::bytes_of;

DynamicImage on_cpu(std::span<const PipelineOp> ops, const DynamicImage& image,
                    const ModeText& mode = std::nullopt) {
  auto r = pool_for(Backend::Cpu)->execute_batch(ops, image, mode);
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

class GpuPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    set_pipeline_telemetry(true);
    gpu.device->kernels["Duplicate"] = copy_kernel;
    gpu.device->kernels["Invert"] = invert_kernel;
    // Lone ones run on the image's own bytes.
    gpu.device->kernels["DuplicateNativeBytes"] = copy_kernel;
    gpu.device->kernels["InvertNativeBytes"] = invert_kernel;
  }
  void TearDown() override { set_pipeline_telemetry(false); }

  Result<DynamicImage> run(std::span<const PipelineOp> ops, const DynamicImage& image,
                           GpuBatchPolicy policy, const ModeText& mode = std::nullopt) {
    return GpuPool::execute_batch_with_policy(ops, image, mode, policy);
  }

  FakeGpu gpu;
  pool_gpu::testing::ScopedPolicyDevice scoped{gpu.inner};
};

op::PutPixel palette_index() {
  op::PutPixel p;
  p.kind = 1;
  p.x = 1;
  p.y = 1;
  p.value = 0xFF000007;
  return p;
}

TEST_F(GpuPolicy, ARefusalRunsOnTheCpuOrUnderExactHostControl) {
  const DynamicImage grey = ramp<raster::Luma8Buffer>(5, 4);
  const std::vector<PipelineOp> ops = {palette_index()};
  const DynamicImage expected = on_cpu(ops, grey, Mode::L);

  auto routed = run(ops, grey, GpuBatchPolicy::AllowCpuRouting, Mode::L);
  ASSERT_TRUE(routed) << routed.error().display();
  EXPECT_EQ(bytes_of(*routed), bytes_of(expected));
  auto o = take_pipeline_backend_override();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->backend, Backend::Cpu);
  EXPECT_EQ(o->reason, "palette index requires P logical mode");
  EXPECT_EQ(gpu.device->submits, 0);

  auto strict = run(ops, grey, GpuBatchPolicy::Strict, Mode::L);
  ASSERT_TRUE(strict) << strict.error().display();
  EXPECT_EQ(strict->variant(), raster::DynamicVariant::ImageLuma8);
  EXPECT_EQ(bytes_of(*strict), bytes_of(expected));
  o = take_pipeline_backend_override();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->backend, Backend::Cpu);
  EXPECT_EQ(o->reason, "exact host semantic control: palette index requires P logical mode");
  // The host result passed once through the device as a copy.
  EXPECT_EQ(gpu.device->submits, 1);
  EXPECT_EQ(gpu.device->dispatches, 1);
}

TEST_F(GpuPolicy, ExactHostControlKeepsTheHostResultWhenThePassCannotRun) {
  // A 16-bit host result gets no pass at all.
  auto deep = raster::Luma16Buffer::create(3, 2);
  const DynamicImage wide(std::move(*deep));
  const std::vector<PipelineOp> invert = {op::Invert{}};
  auto r = run(invert, wide, GpuBatchPolicy::Strict, Mode::I16);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_of(*r), bytes_of(on_cpu(invert, wide, Mode::I16)));
  const auto host = take_pipeline_backend_override();
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->reason.starts_with("exact host semantic control: "));
  EXPECT_EQ(gpu.device->dispatches, 0);

  // An image over the device's limits: the identity pass is refused, and
  // the refusal does not start exact host control again.
  const DynamicImage huge = ramp<raster::Luma8Buffer>(4097, 4096);
  r = run(invert, huge, GpuBatchPolicy::Strict);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_of(*r), bytes_of(on_cpu(invert, huge)));
  EXPECT_EQ(take_pipeline_backend_override()->reason,
            "exact host semantic control: unsafe primary image dimensions");
  EXPECT_EQ(gpu.device->dispatches, 0);

  // A device that fails during the copy leaves the CPU's result standing.
  gpu.device->kernels["Duplicate"] = [&](std::vector<FakeBuffer*>& bound, std::uint32_t,
                                         std::uint32_t, std::uint32_t) {
    std::fill(bound[1]->bytes.begin(), bound[1]->bytes.end(), 0xEE);
    gpu.inner.mark_failed("device lost during the identity pass");
  };
  const DynamicImage rgb = ramp<raster::Rgb8Buffer>(4, 3);
  const std::vector<PipelineOp> ops = {palette_index()};
  r = run(ops, rgb, GpuBatchPolicy::Strict, Mode::RGB);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_of(*r), bytes_of(on_cpu(ops, rgb, Mode::RGB)));
  EXPECT_EQ(gpu.device->dispatches, 1);
}

TEST_F(GpuPolicy, AnExpiredWaitRunsTheBatchOnTheCpuAndKeepsTheDevice) {
  reset_gpu_throughput();
  const DynamicImage rgba = ramp<raster::Rgba8Buffer>(6, 4);
  const std::vector<PipelineOp> invert = {op::Invert{}};
  const std::vector<PipelineOp> duplicate = {op::Duplicate{}};
  struct Step {
    const std::vector<PipelineOp>* ops;
    testing::MapOutcome outcome;
    std::string reason;  // empty: the device's result
    int submits;         // in all, after the step
  };
  const Step steps[] = {
      {&invert, testing::MapOutcome::Never,
       "GPU readback timed out after 30s: device did not complete the submission", 1},
      {&invert, testing::MapOutcome::Complete,
       "GPU device throughput: a batch of this kind outlasted the 30s wait limit", 1},
      {&duplicate, testing::MapOutcome::Complete, "", 2},
  };
  for (const Step& s : steps) {
    gpu.device->outcome = s.outcome;
    auto r = run(*s.ops, rgba, GpuBatchPolicy::AllowCpuRouting);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(bytes_of(*r), bytes_of(on_cpu(*s.ops, rgba))) << s.reason;
    const auto o = take_pipeline_backend_override();
    EXPECT_EQ(o ? o->reason : "", s.reason);
    EXPECT_EQ(gpu.device->submits, s.submits) << s.reason;
  }
  EXPECT_EQ(gpu.inner.failure_detail(), std::nullopt);
  EXPECT_FALSE(gpu.device->destroyed);
  reset_gpu_throughput();
}

TEST_F(GpuPolicy, TheRestOfACallWhoseWaitIsSpentOrThatAnswersOnTheHostIsTheHosts) {
  // Inside a call whose wait for others is spent, or that answers on the
  // host, a batch runs on the CPU from the start with the call's reason,
  // under either policy: nothing reaches the device, not even the identity
  // pass of exact host control. The call after it uses the device again.
  const DynamicImage rgba = ramp<raster::Rgba8Buffer>(6, 4);
  const std::vector<PipelineOp> invert = {op::Invert{}};
  const std::string spent = std::string(GPU_BUSY_WITH_OTHERS_WORK) +
                            " (GPU batch submission waited 30s)";
  for (const bool on_host : {false, true}) {
    for (const GpuBatchPolicy policy : {GpuBatchPolicy::AllowCpuRouting, GpuBatchPolicy::Strict}) {
      {
        GpuCall call;
        std::optional<GpuCall::OnHost> host;
        if (on_host) host.emplace("a declined job's answer");
        else call.add_wait(gpu_wait_limit_ns());
        auto r = run(invert, rgba, policy);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(bytes_of(*r), bytes_of(on_cpu(invert, rgba)));
        const auto o = take_pipeline_backend_override();
        ASSERT_TRUE(o);
        EXPECT_EQ(o->backend, Backend::Cpu);
        const std::string why = on_host ? "a declined job's answer" : spent;
        EXPECT_EQ(o->reason, policy == GpuBatchPolicy::Strict
                                 ? "exact host semantic control: " + why
                                 : why);
        EXPECT_EQ(gpu.device->submits, 0);
      }
      auto r = run(invert, rgba, policy);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(bytes_of(*r), bytes_of(on_cpu(invert, rgba)));
      EXPECT_FALSE(take_pipeline_backend_override());
      EXPECT_EQ(gpu.device->submits, 1);
      gpu.device->submits = 0;
    }
  }
}

TEST_F(GpuPolicy, AFirstBatchIsJudgedByTheTimeOfASampleOfItsOwnWork) {
  // 12 MP at the rate a kind never measured is estimated at would take 240 s
  // of the 30 s wait; what the device shows on a sample decides instead.
  const DynamicImage big = ramp<raster::Luma8Buffer>(4000, 3000);
  const std::vector<PipelineOp> invert = {op::Invert{}};
  const std::vector<std::uint8_t> expected = bytes_of(on_cpu(invert, big));
  // The fake clock moves as the device reads its input, a byte a pixel.
  const auto timed = [&](double ns_per_byte) {
    return [this, ns_per_byte](std::vector<FakeBuffer*>& bound, std::uint32_t x, std::uint32_t y,
                               std::uint32_t z) {
      invert_kernel(bound, x, y, z);
      gpu.clock.now += static_cast<std::uint64_t>(bound[0]->bytes.size() * ns_per_byte);
    };
  };
  const struct {
    const char* name;
    double ns_per_byte;
    bool on_device;
  } devices[] = {{"fast: 24 ms", 2.0, true}, {"1,000 times slower: 24 s", 2000.0, false}};
  for (const auto& d : devices) {
    reset_gpu_throughput();
    gpu.device->kernels["Invert"] = timed(d.ns_per_byte);
    gpu.device->kernels["InvertNativeBytes"] = timed(d.ns_per_byte);
    const int submits = gpu.device->submits;
    auto r = run(invert, big, GpuBatchPolicy::AllowCpuRouting);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(bytes_of(*r), expected) << d.name;
    const auto o = take_pipeline_backend_override();
    // Each run twice: a near-empty sample for the fixed cost, then samples
    // of 65,536 units and four times more, up to a sixteenth of the batch
    // (fast), or while one is estimated under 1.5 s (slow: 0.13 s, 0.52 s,
    // not 2.1 s); then the batch, when admitted.
    EXPECT_EQ(gpu.device->submits - submits, d.on_device ? 9 : 6) << d.name;
    if (d.on_device) {
      EXPECT_EQ(o, std::nullopt) << o->reason;
      // The batch's own dispatches only: the sample's left no record.
      EXPECT_EQ(take_pipeline_dispatch_count(), 1u);
    } else {
      ASSERT_TRUE(o) << d.name;
      EXPECT_TRUE(o->reason.starts_with("GPU device throughput: the batch would take about "))
          << o->reason;
      EXPECT_TRUE(o->reason.ends_with("s of the 30s wait limit")) << o->reason;
    }
  }
  reset_gpu_throughput();
}

TEST_F(GpuPolicy, ARefusedKindIsTimedAgainAndRunsOnceTheDeviceShowsItCan) {
  // A busy moment: the samples say 24 s for 12 MP and the batch is refused;
  // the next batch of its kind times a sample again, now fast, and runs.
  const DynamicImage big = ramp<raster::Luma8Buffer>(4000, 3000);
  const std::vector<PipelineOp> invert = {op::Invert{}};
  double ns_per_byte = 2000;
  const auto timed = [this, &ns_per_byte](std::vector<FakeBuffer*>& bound, std::uint32_t x,
                                          std::uint32_t y, std::uint32_t z) {
    invert_kernel(bound, x, y, z);
    gpu.clock.now += static_cast<std::uint64_t>(bound[0]->bytes.size() * ns_per_byte);
  };
  gpu.device->kernels["Invert"] = timed;
  gpu.device->kernels["InvertNativeBytes"] = timed;
  reset_gpu_throughput();
  const std::vector<std::uint8_t> expected = bytes_of(on_cpu(invert, big));
  for (const bool on_device : {false, true}) {
    auto r = run(invert, big, GpuBatchPolicy::AllowCpuRouting);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(bytes_of(*r), expected);
    const auto o = take_pipeline_backend_override();
    EXPECT_EQ(o.has_value(), !on_device);
    if (o) {
      EXPECT_TRUE(o->reason.starts_with("GPU device throughput: the batch would take about 24"))
          << o->reason;
    }
    ns_per_byte = 2;
  }
  reset_gpu_throughput();
}

TEST_F(GpuPolicy, TrivialBatchesDoNoDeviceWork) {
  const DynamicImage grey = ramp<raster::Luma8Buffer>(6, 4);
  const op::Transpose lr{TransposeMethod::FlipLeftRight};
  const op::Transpose r90{TransposeMethod::Rotate90};
  auto empty = raster::Luma8Buffer::create(0, 5);
  const DynamicImage nothing(std::move(*empty));
  struct Case {
    const char* name;
    std::vector<PipelineOp> ops;
    const DynamicImage* image;
    std::string_view path;
  };
  const Case cases[] = {
      {"sharpness 1", {op::Sharpness{1.0}}, &grey, ""},
      {"flips", {lr, lr}, &grey, "native-copy"},
      {"quarter turns", {r90, r90, r90, r90}, &grey, "native-copy"},
      {"histograms of nothing", {op::Equalize{}, op::Autocontrast{1.0, nullptr}}, &nothing, ""},
  };
  for (const Case& c : cases) {
    begin_pipeline_operation_telemetry("Transpose");
    auto r = run(c.ops, *c.image, GpuBatchPolicy::Strict);
    finish_pipeline_operation_telemetry();
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(bytes_of(*r), bytes_of(*c.image)) << c.name;
    EXPECT_EQ(take_pipeline_dispatch_count(), 0u) << c.name;
    EXPECT_FALSE(take_pipeline_backend_override()) << c.name;
    EXPECT_FALSE(take_pipeline_resource_telemetry()) << c.name;
    const auto t = take_pipeline_telemetry();
    ASSERT_EQ(t.operations.size(), 1u);
    EXPECT_EQ(t.operations[0].path, c.path.empty() ? PATH_SCALAR_CONTROL : c.path) << c.name;
  }
  EXPECT_EQ(gpu.device->submits, 0);
}

// The checks below stand behind the shader contract: they are reached only
// once the operation has its shader.
bool has_shader(const PipelineOp& op) {
  auto ok = registry::gpu_supports(op);
  return ok && *ok;
}

TEST_F(GpuPolicy, AnEmptyTwoInputBatchEndsWithoutDeviceWork) {
  op::Add add;
  add.scale = 1.0;
  add.image = std::make_shared<const Image>(*Image::new_image("L", 0, 5, 0));
  if (!has_shader(add)) GTEST_SKIP() << "Add has no shader yet";
  auto empty = raster::Luma8Buffer::create(0, 5);
  const DynamicImage nothing(std::move(*empty));
  const std::vector<PipelineOp> ops = {add};
  auto r = run(ops, nothing, GpuBatchPolicy::Strict);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dimensions(), nothing.dimensions());
  EXPECT_EQ(take_pipeline_dispatch_count(), 0u);
  EXPECT_FALSE(take_pipeline_backend_override());
  EXPECT_EQ(gpu.device->submits, 0);
}

TEST_F(GpuPolicy, ContrastMidpointRefusalsNameWhereTheMidpointIsMissing) {
  if (!has_shader(op::Contrast{1.5})) GTEST_SKIP() << "Contrast has no shader yet";
  const DynamicImage rgb = ramp<raster::Rgb8Buffer>(5, 4);
  const std::vector<PipelineOp> after_invert = {op::Invert{}, op::Contrast{1.5}};
  auto r = run(after_invert, rgb, GpuBatchPolicy::AllowCpuRouting);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_of(*r), bytes_of(on_cpu(after_invert, rgb)));
  EXPECT_EQ(take_pipeline_backend_override()->reason,
            "Contrast midpoint requires the current host image");
  const std::vector<PipelineOp> twice = {op::Contrast{1.5}, op::Contrast{0.5}};
  r = run(twice, rgb, GpuBatchPolicy::AllowCpuRouting);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(take_pipeline_backend_override()->reason,
            "Contrast midpoint is unavailable for this image layout");
}

TEST_F(GpuPolicy, UnprovenLogicalModesAreHandedToTheHost) {
  // A 16-bit mode whose predicate rejects the batch, under Strict.
  auto deep = raster::Luma16Buffer::create(3, 2);
  const DynamicImage wide(std::move(*deep));
  const std::vector<PipelineOp> invert = {op::Invert{}};
  auto big_endian = run(invert, wide, GpuBatchPolicy::Strict, Mode::I16B);
  ASSERT_TRUE(big_endian) << big_endian.error().display();
  EXPECT_EQ(bytes_of(*big_endian), bytes_of(on_cpu(invert, wide, Mode::I16B)));
  EXPECT_EQ(take_pipeline_backend_override()->reason,
            "exact host semantic control: GPU logical-mode operation contract is not proven");

  const DynamicImage grey = ramp<raster::Luma8Buffer>(8, 8);
  // "1" takes no filtered Pad on the device: the host thresholds its result.
  op::Pad pad;
  pad.filter = ResampleFilter::Bicubic;
  pad.width = 4;
  pad.height = 4;
  pad.centering = {0.5, 0.5};
  const std::vector<PipelineOp> ops = {pad};
  auto r = run(ops, grey, GpuBatchPolicy::AllowCpuRouting, Mode::One);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(bytes_of(*r), bytes_of(on_cpu(ops, grey, Mode::One)));
  EXPECT_EQ(take_pipeline_backend_override()->reason, LOGICAL_MODE_REFUSAL);
  r = run(ops, grey, GpuBatchPolicy::Strict, Mode::One);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(take_pipeline_backend_override()->reason,
            "exact host semantic control: GPU logical-mode operation contract is not proven");
}

TEST_F(GpuPolicy, AModeChangeSplitsTheBatchAndTheHalvesTelemetryMerges) {
  // The first half falls back (the host posterizes alpha images through
  // RGB), the inversion runs on the device: the record names the device,
  // which ran part of the batch, with the fallen-back half's own reason.
  const DynamicImage rgba = ramp<raster::Rgba8Buffer>(5, 3);
  const std::vector<PipelineOp> mixed = {op::Posterize{3}, op::Convert{Mode::L},
                                         op::Invert{}};
  auto r = run(mixed, rgba, GpuBatchPolicy::AllowCpuRouting);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->variant(), raster::DynamicVariant::ImageLuma8);
  EXPECT_EQ(bytes_of(*r), bytes_of(on_cpu(mixed, rgba)));
  const auto o = take_pipeline_backend_override();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->backend, Backend::Gpu);
  EXPECT_EQ(take_pipeline_dispatch_count(), 1u);
  EXPECT_EQ(gpu.device->dispatches, 1);
  ASSERT_TRUE(run(std::span(mixed).first(2), rgba, GpuBatchPolicy::AllowCpuRouting));
  EXPECT_EQ(take_pipeline_backend_override()->reason, o->reason);
}

}  // namespace
}  // namespace quarne::compute::pool_gpu
