/*
 * Generates gradients and Mandelbrot images from parameters, and sets up the noise image as a
 * recorded operation. Where SIMD is in the active set, a generator hands over to simd_generated,
 * which wraps the call in telemetry; otherwise scalar code fills a byte buffer that becomes the
 * image. The active set is shared state, so it is copied under its lock and the copy is used from
 * then on. Telemetry follows a fixed order of reset, begin, generate, finish and record.
 */
#include "quarne/ops/generators.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "quarne/checked_dims.h"
#include "quarne/compute/mod.h"
#include "quarne/compute/pool_simd/generators.h"
#include "quarne/compute/telemetry.h"
#include "quarne/image/raw_bytes_io.h"
#include "quarne/ops/module_fns.h"

namespace quarne::ops::generators {

namespace {

namespace compute = quarne::compute;

using compute::TelemetryClock;

// A copy of the active set, taken with the lock held only while copying, and
// the time it took from `start`.
struct Snapshot {
  std::set<Backend> set;
  TelemetryClock::time_point start;
  Counter route_ns = 0;
};

Result<Snapshot> snapshot_active() {
  Snapshot s;
  // The clock starts before the lock is requested, so route_ns includes any wait for it.
  s.start = TelemetryClock::now();
  {
    // The inner block releases the lock before the time is taken and before any generator runs.
    auto g = compute::active_lock();
    if (!g) return fail(std::move(g.error()));
    s.set = g->set();
  }
  s.route_ns = compute::saturating_elapsed_ns(s.start, TelemetryClock::now());
  return s;
}

bool has_simd(const Snapshot& s) { return s.set.count(Backend::Simd) != 0; }

// Runs a SIMD generator under its own operation record and stores the
// pipeline record of the call when telemetry is on.
template <class Generate>
Result<Image> simd_generated(std::string_view key, Mode mode, const Snapshot& snap,
                             Generate&& generate) {
  const bool tel = pipeline_telemetry_enabled();
  const auto v0 = TelemetryClock::now();
  if (tel) compute::reset_pipeline_execution_telemetry();
  std::optional<Backend> requested;
  // SIMD counts as requested only when it is the sole active backend; with several active, the
  // record names just the backend that ran.
  if (snap.set.size() == 1) requested = Backend::Simd;
  const auto validation_ns = compute::saturating_elapsed_ns(v0, TelemetryClock::now());
  if (tel) compute::begin_pipeline_operation_telemetry(key);
  const auto b0 = TelemetryClock::now();
  Result<raster::DynamicImage> pixels = generate();
  const auto backend_ns = compute::saturating_elapsed_ns(b0, TelemetryClock::now());
  if (tel) {
    // A failed generator still gets a pipeline record, marked as unsupported and without resource
    // figures. The error itself is returned only after the record is stored.
    if (!pixels) compute::record_pipeline_operation_path(compute::PATH_UNSUPPORTED);
    compute::finish_pipeline_operation_telemetry();
    compute::PipelineTelemetry t;
    if (pixels) {
      compute::record_eager_simd_generator_resource(pixels->as_bytes().size());
      t.resource = compute::take_pipeline_resource_telemetry();
    }
    t.requested_backend = requested;
    t.actual_backend = Backend::Simd;
    t.operation_count = 1;
    t.route_ns = snap.route_ns;
    t.validation_ns = validation_ns;
    t.backend_ns = backend_ns;
    compute::record_pipeline_telemetry(std::move(t));
  }
  if (!pixels) return fail(std::move(pixels.error()));
  return Image::from_generated_dynamic(std::move(*pixels), mode);
}

// memcpy writes the value in the machine's byte order and asks no alignment of p.
void put_i32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }
void put_f32(std::uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// Fills a 256 × 256 buffer in the layout of gradient code `code` from the
// 8-bit value of each pixel.
template <class Value>
Result<Image> gradient(std::string_view mode, std::uint8_t code, Value&& value) {
  // Indexed by the gradient code, which must be 0 to 3: one byte per pixel, one bit per pixel (256
  // / 8 = 32), then four bytes per pixel for integers and for floats.
  static constexpr std::size_t ROW_BYTES[] = {256, 32, 1024, 1024};
  auto made = raster::zeroed_bytes(ROW_BYTES[code] * 256);
  if (!made) return fail(std::move(made.error()));
  raster::ByteSamples& buf = *made;
  for (std::uint32_t y = 0; y < 256; ++y) {
    std::uint8_t* row = buf.data() + y * ROW_BYTES[code];
    for (std::uint32_t x = 0; x < 256; ++x) {
      const std::uint8_t v = value(x, y);
      switch (code) {
        case 0: row[x] = v; break;
        case 1:
          if (v != 0) row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
          // The leftmost pixel takes the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1. Bits
          // are only ever set, so the buffer has to start as zeros.
          break;
        case 2: put_i32(row + 4 * x, v); break;
        default: put_f32(row + 4 * x, static_cast<float>(v)); break;
      }
    }
  }
  return image::frombytes_with_data(mode, 256, 256, std::move(buf));
}

}  // namespace

Result<Image> linear_gradient(std::string_view mode) {
  // Parsing comes first, so an unsupported mode fails before the active set is read, and the mode
  // lookup further down can be dereferenced.
  auto code = module_fns::parse_gradient_mode(mode);
  if (!code) return fail(std::move(code.error()));
  auto snap = snapshot_active();
  if (!snap) return fail(std::move(snap.error()));
  if (has_simd(*snap)) {
    // A mode the gradient takes is a known one.
    return simd_generated("LinearGradient", *mode_from_text(mode), *snap,
                          [&] { return compute::pool_simd::simd_linear_gradient_generate(mode); });
  }
  if (*code == 1) {
    return gradient(mode, 1, [](std::uint32_t, std::uint32_t y) -> std::uint8_t {
      return y == 0 ? 0 : 255;
    });
  }
  return gradient(mode, *code,
                  [](std::uint32_t, std::uint32_t y) { return static_cast<std::uint8_t>(y); });
}

Result<Image> radial_gradient(std::string_view mode) {
  auto code = module_fns::parse_gradient_mode(mode);
  if (!code) return fail(std::move(code.error()));
  // Only "L" has a SIMD generator here. The other modes never read the active set and convert the
  // values of the "L" template.
  if (mode_from_text(mode) == Mode::L) {
    auto snap = snapshot_active();
    if (!snap) return fail(std::move(snap.error()));
    if (has_simd(*snap)) {
      return simd_generated("RadialGradient", Mode::L, *snap,
                            [] { return compute::pool_simd::simd_radial_gradient_generate(); });
    }
  }
  const auto& t = module_fns::RADIAL_GRADIENT_L_TEMPLATE;
  return gradient(mode, *code, [&](std::uint32_t x, std::uint32_t y) { return t[y * 256 + x]; });
}

std::uint8_t mandelbrot_pixel(double cr, double ci, std::int32_t quality, double margin) {
  // Starts from z = c and iterates z² + c until the squared magnitude passes 100. The interior
  // tests come first because interior points would otherwise cost the full number of iterations.
  const double s = ci * ci;
  const double t = s * 0.25;
  // Main cardioid and period-2 bulb: interior points need no iteration.
  const double a = cr - 0.25;
  const double q = a * a + s;
  const double p = (a + q) * q;
  // The point must clear the cardioid's edge by a margin scaled to the size of the terms. Points
  // too close to call because of rounding are iterated instead, so the shortcut does not decide
  // them.
  if (t - (std::fabs(p) + 1.0 + std::fabs(t)) * margin > p) return 0;
  const double b = (cr + 1.0) * (cr + 1.0) + s;
  if (0.0625 - (std::fabs(b) + 1.0) * margin > b) return 0;

  double x = cr, y = ci, xx = x * x, yy = s;
  std::int64_t k = 1;
  // A start already beyond the limit keeps k = 1, which gives 255 / 100 = 2 at quality 100.
  // Written as a negation, the test lets a NaN into the loop, where it never escapes and ends as
  // 0.
  if (!(xx + yy > 100.0)) {
    for (;;) {
      if (k > quality) return 0;
      ++k;
      // y must be updated before x, since it needs the old x; xx and yy also still hold the old
      // squares when x is computed.
      y = y * (2.0 * x) + ci;
      x = (xx - yy) + cr;
      xx = x * x;
      yy = y * y;
      if (xx + yy > 100.0) break;
    }
  }
  // Escaping at the last allowed iteration can exceed 255: saturate rather
  // than keep the low byte.
  const std::int64_t v = k * 255 / quality;
  // k can reach quality + 1: with quality 2, k = 3 gives 765 / 2 = 382, which becomes 255.
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

Result<Image> mandelbrot(std::uint32_t width, std::uint32_t height,
                         const std::array<double, 4>& extent, std::int32_t quality) {
  // An empty size returns before the argument checks, so a bad quality or extent is not reported
  // for it.
  if (width == 0 || height == 0) return Image::new_image(Mode::L, width, height, 0);
  const auto [x0, y0, x1, y1] = extent;
  if (quality < 2 || x1 - x0 < 0 || y1 - y0 < 0)
    return fail(ZudError::value("unrecognized argument value"));

  // Narrow images never consult the active set; wider ones report a failed set.
  if (width >= 8) {
    auto snap = snapshot_active();
    if (!snap) return fail(std::move(snap.error()));
    if (has_simd(*snap)) {
      return simd_generated("EffectMandelbrot", Mode::L, *snap, [&] {
        return compute::pool_simd::simd_mandelbrot_generate(width, height, extent,
                                                            static_cast<std::uint32_t>(quality));
      });
    }
  }
  const bool tel = pipeline_telemetry_enabled();
  compute::EagerCpuTelemetryContext context;
  if (tel) {
    compute::reset_pipeline_execution_telemetry();
    std::set<Backend> active;
    // A failed set counts as empty here.
    if (auto g = compute::active_lock()) active = g->set();
    context.enabled = true;
    if (active.size() == 1) context.requested = *active.begin();
    // Any active backend other than the CPU means this scalar path is a fallback, and the record
    // then says why.
    for (Backend b : active)
      if (b != Backend::Cpu)
        context.fallback_reason = "eager EffectMandelbrot has no active non-CPU implementation";
    compute::begin_pipeline_operation_telemetry("EffectMandelbrot");
    context.start = compute::TelemetryClock::now();
  }
  // Telemetry has already begun by now, so every later failure must leave through here or an
  // unfinished operation would remain on record.
  auto fail_clean = [&](ZudError e) -> Result<Image> {
    if (tel) compute::reset_pipeline_execution_telemetry();
    return fail(std::move(e));
  };

  auto dims = CheckedDims::create(width, height, 1);
  if (!dims) return fail_clean(std::move(dims.error()));
  auto buf = dims->alloc_buffer();
  if (!buf) return fail_clean(std::move(buf.error()));

  // Dividing by width - 1 puts the last pixel on x1: from -2 to 1 over 4 pixels the step is 1,
  // giving -2, -1, 0 and 1.
  const double xr = (x1 - x0) / (static_cast<double>(width) - 1.0);
  const double yr = (y1 - y0) / (static_cast<double>(height) - 1.0);
  const double q1 = static_cast<double>(quality) + 1.0;
  // The margin grows with the square of the iteration limit: at quality 100 it is 101² × 2^-45,
  // about 2.9e-10.
  const double margin = q1 * q1 * std::ldexp(1.0, -45);
  std::uint8_t* out = buf->data();
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each coordinate is computed from its index rather than by repeated addition, so rounding
    // errors do not build up across the image.
    const double ci = y * yr + y0;
    std::uint8_t* row = out + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) row[x] = mandelbrot_pixel(x * xr + x0, ci, quality, margin);
  }
  auto image = image::frombytes_with_data("L", width, height, std::move(*buf));
  if (!image) return fail_clean(std::move(image.error()));
  compute::finish_eager_cpu_mandelbrot_telemetry(std::move(context), width, height);
  return image;
}

// Neither reads the active set nor writes telemetry; it only stacks the operation on the zero
// image. An error from new_image is passed on unchanged.
Result<Image> effect_noise_from_size(std::uint32_t width, std::uint32_t height, double sigma) {
  if (auto limit = check_pixel_limit(width, height); !limit) return fail(std::move(limit.error()));
  auto base = Image::new_image(Mode::L, width, height, 0);
  if (!base) return base;
  return base->push_op(op::EffectNoise{.sigma = sigma});
}

}  // namespace quarne::ops::generators
