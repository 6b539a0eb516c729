// The vectorised drawing: the span writer's blocks, tails and packing, the
// adapters' worked examples, refusals and errors, and the CPU's pixels (or
// its error) at the ends of the 32-bit coordinate range.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "quarne/compute/pool_cpu/ops/draw/canvas.h"
#include "quarne/compute/pool_simd/draw_ops.h"
#include "quarne/compute/pool_simd/draw_span.h"
#include "quarne/compute/pool_simd/mod.h"
#include "quarne/compute/pool_simd/support.h"
#include "cpu_test_util.h"
#include "simd_test_util.h"

namespace quarne::compute::pool_simd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pool_cpu::ops::testing::bytes_of;
using pool_cpu::ops::testing::img8;
using testing::noise;
using testing::Recording;
using testing::simd_entry;
using Points = std::vector<IntPoint>;
constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();

std::uint8_t blended(std::uint8_t ink, std::uint8_t old, unsigned a) {
  return static_cast<std::uint8_t>((ink * a + old * (255 - a) + 127) / 255);
}

SharedPoints points(Points p) { return std::make_shared<const Points>(std::move(p)); }

TEST(SimdDrawSpan, BlocksTailsAndTheRowEnd) {
  struct Case {
    const char* what;
    std::uint32_t width;
    unsigned channels;
    std::int64_t x0, x1;
    std::uint64_t blocks, tail;
  };
  const Case cases[] = {
      {"16 bytes", 40, 1, 3, 18, 1, 0},         {"17 bytes", 40, 1, 3, 19, 1, 1},
      {"32 bytes", 40, 1, 0, 31, 2, 0},         {"clipped both ends", 40, 1, -9, 99, 2, 8},
      {"short in the middle", 40, 1, 5, 7, 1, 0}, {"one RGB pixel at the right edge", 7, 3, 6, 6, 1, 0},
      {"seven RGB pixels", 7, 3, 0, 6, 1, 5},   {"row above", 40, 1, 50, 60, 0, 0},
      {"row left", 40, 1, -5, -1, 0, 0},
  };
  for (const Case& c : cases) {
    const std::size_t row = std::size_t{c.width} * c.channels;
    const Bytes before = noise(2 * row, 1);
    Bytes b = before;
    auto r = simd_draw_span(b, c.width, 2, c.x0, c.x1, 1, c.channels, 0x00332211u, false);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->vector_blocks, c.blocks) << c.what;
    EXPECT_EQ(r->scalar_tail, c.tail) << c.what;
    Bytes want = before;
    for (std::int64_t x = std::max<std::int64_t>(c.x0, 0);
         x <= std::min<std::int64_t>(c.x1, c.width - 1); ++x)
      for (unsigned k = 0; k < c.channels; ++k) want[row + x * c.channels + k] = 0x11 * (k + 1);
    EXPECT_EQ(b, want) << c.what;  // row 0 and the bytes around the span keep their values
  }
}

TEST(SimdDrawSpan, ChannelPackingAndBlending) {
  const std::uint32_t colour = 0x44332211u;
  const struct {
    unsigned channels;
    Bytes pixel;
  } packs[] = {{1, {0x11}}, {2, {0x11, 0x44}}, {3, {0x11, 0x22, 0x33}}, {4, {0x11, 0x22, 0x33, 0x44}}};
  for (const auto& p : packs) {
    Bytes b(16 * p.channels, 0);
    ASSERT_TRUE(simd_draw_span(b, 16, 1, 2, 2, 0, p.channels, colour, false));
    EXPECT_EQ(Bytes(b.begin() + 2 * p.channels, b.begin() + 3 * p.channels), p.pixel) << p.channels;
  }
  // RGB with blending: alpha 0 keeps the pixel, 255 writes the ink, others
  // round like the CPU, in the blocks and the tail alike (22 pixels: 4
  // blocks and a tail of 2).
  {
    // One blended RGB pixel at the right edge: a masked block at the row's
    // last 16 bytes that changes only that pixel.
    const Bytes before = noise(42, 9);
    Bytes b = before;
    auto r = simd_draw_span(b, 7, 2, 6, 6, 1, 3, 0xFF332211u, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vector_blocks, 1u);
    Bytes want = before;
    want[39] = 0x11, want[40] = 0x22, want[41] = 0x33;
    EXPECT_EQ(b, want);
  }
  for (unsigned a : {0u, 1u, 100u, 254u, 255u}) {
    const Bytes before = noise(66, a);
    Bytes b = before;
    const std::uint32_t c = (a << 24) | 0x00F01080u;
    auto r = simd_draw_span(b, 22, 1, 0, 21, 0, 3, c, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vector_blocks, 4u);
    EXPECT_EQ(r->scalar_tail, 2u);
    for (std::size_t q = 0; q < b.size(); ++q)
      ASSERT_EQ(b[q], blended(static_cast<std::uint8_t>(c >> (8 * (q % 3))), before[q], a))
          << "alpha " << a << " byte " << q;
  }
}

TEST(SimdDrawSpan, ShapeErrors) {
  Bytes short_buffer(20, 0);
  auto r = simd_draw_span(short_buffer, 16, 2, 0, 3, 1, 1, 1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SIMD draw row buffer shape mismatch");
  Bytes narrow(8, 0);
  r = simd_draw_span(narrow, 4, 2, 0, 1, 0, 1, 1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SIMD draw row has no vector block");
}

TEST(SimdDrawSpan, LogWritesWhatTheSpansWriteInOrder) {
  // Rows of 60,000 and 90,000 bytes: bands of four and two rows. Spans
  // overlap, some blend, and a chunk of 7 writes the log out many times on
  // the way.
  struct Case {
    std::uint32_t width, height;
    unsigned channels;
    bool copy;  // the log starts from a copy of the source bytes
    std::size_t chunk = 7;
    int spans = 300;
  };
  // The fourth case has bands of 16 rows that gather many blocks of
  // entries before each write-out; the fifth, bands of 8 rows of 20,001
  // bytes, which start and end off the 16-byte grid, and a short last band,
  // all written out once, as they are copied; in the last, each of 70,000
  // spans has an ink of its own, more than the log has slots, so it is
  // written out when they run out and starts them again.
  for (const Case c : {Case{60000, 9, 1, true}, Case{30000, 7, 3, true}, Case{30000, 7, 3, false},
                       Case{4096, 70, 4, true, 2000, 9000}, Case{20001, 19, 1, true, 0},
                       Case{64, 40, 4, true, 0, 70000}}) {
    const std::size_t size = std::size_t{c.width} * c.height * c.channels;
    const Bytes source = noise(size, c.width + c.channels);
    Bytes want = source;
    Bytes got = c.copy ? Bytes(size, 0) : source;
    SpanLog log(got, c.copy ? source.data() : nullptr, c.width, c.height, c.channels, c.chunk);
    std::mt19937 rng(c.height);
    for (int k = 0; k < c.spans; ++k) {
      const std::uint32_t y = rng() % c.height, a = rng() % c.width, n = rng() % 40;
      const std::uint32_t b = std::min(c.width - 1, a + n);
      const std::uint32_t colour = (k % 3 == 0 ? 0x80u << 24 : 0xFFu << 24) | (rng() & 0xFFFFFF);
      const bool blend = k % 2 == 0;
      ASSERT_TRUE(simd_draw_span(want, c.width, c.height, a, b, y, c.channels, colour, blend));
      log.add(y, a, b, log.ink_slot(colour, blend && c.channels == 3));
    }
    log.write_out();
    EXPECT_EQ(got, want) << c.width << "x" << c.height << "x" << c.channels;
  }
  // An entry holds a column in 16 bits: a wider image is not the log's.
  EXPECT_TRUE(SpanLog::fits(SpanLog::MAX_WIDTH, SpanLog::MAX_WIDTH, 1, 1));
  EXPECT_FALSE(SpanLog::fits(SpanLog::MAX_WIDTH + 1, SpanLog::MAX_WIDTH + 1, 1, 1));
}

TEST(SimdDrawSpan, LogFilesABatchAsItFilesEachSpan) {
  // Batches in one ink cross write-outs (a chunk of 7) and stop at their
  // first span outside the image: a row past the last, columns reversed, a
  // column past the last.
  const std::uint32_t W = 300, H = 50;
  const std::uint32_t colour = 0xFF3060C0u;
  const Bytes source = noise(std::size_t{W} * H * 4, 11);
  Bytes want = source, got(source.size(), 0);
  SpanLog log(got, source.data(), W, H, 4, 7);
  const std::uint32_t slot = log.ink_slot(colour, false);
  const draw::SpanRow outside[] = {{H, 0, 0}, {3, 5, 4}, {3, 0, W}};
  std::mt19937 rng(70);
  for (int round = 0; round < 60; ++round) {
    std::vector<draw::SpanRow> batch(1 + rng() % 100);
    for (auto& s : batch) {
      s.y = rng() % H;
      s.xa = rng() % W;
      s.xb = std::min(W - 1, s.xa + static_cast<std::uint32_t>(rng() % 20));
    }
    std::size_t filed = batch.size();
    if (round % 4 == 0) {
      filed = batch.size() / 2;
      batch[filed] = outside[round / 4 % 3];
    }
    ASSERT_EQ(log.push_inside(batch.data(), batch.size(), slot), filed) << round;
    for (std::size_t k = 0; k < filed; ++k)
      ASSERT_TRUE(simd_draw_span(want, W, H, batch[k].xa, batch[k].xb, batch[k].y, 4, colour, false));
  }
  log.write_out();
  EXPECT_EQ(got, want);
}

TEST(SimdDrawSpan, LogWalksThinLinesBandByBandAsTheLineWalkDrawsThem) {
  // A 40 x 2,100 "RGBA" image has bands of 1,024 rows; lines of every
  // direction and slope cross them, leave the image, start far outside it,
  // or have no length. The log's points are the line walk's and its counts
  // those of the walk's runs. Chunks of 1 and 3 write the log out on the way.
  const std::uint32_t W = 40, H = 2100;
  const Bytes source = noise(std::size_t{W} * H * 4, 5);
  std::mt19937 rng(9);
  std::vector<std::array<std::int32_t, 4>> lines = {
      {0, 0, 39, 2099}, {39, 2099, 0, 0}, {5, 2000, 30, 10}, {30, 10, 5, 2000}, {-50, 1020, 90, 1030},
      {90, 1030, -50, 1020}, {3, -5, 3, 3000}, {3, 3000, 3, -5}, {-5, 1023, 60, 1023}, {7, 7, 7, 7},
      {0, 1024, 39, 1023}, {MIN, 500, MAX, 1600}, {MAX, MIN, MIN, MAX}, {20, MIN, 21, MAX},
      {-10, -10, -1, -1}, {39, 0, 0, 1}};
  for (int k = 0; k < 400; ++k) {
    auto at = [&](std::int32_t n) { return static_cast<std::int32_t>(rng() % (n + 200)) - 100; };
    lines.push_back({at(W), at(H), at(W), at(H)});
  }
  const Recording on("DrawLine");  // the log counts runs only while telemetry is on
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, SpanLog::CHUNK}) {
    Bytes want = source, got(source.size(), 0);
    SpanLog log(got, source.data(), W, H, 4, chunk);
    std::vector<SpanCounts> walked;
    std::vector<std::uint32_t> numbers;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const auto [x0, y0, x1, y1] = lines[k];
      const std::uint32_t colour = 0xFF000000u | static_cast<std::uint32_t>(k * 0x10305u);
      SimdDrawTarget direct(want, W, H, 4, false);
      direct.thin_line(x0, y0, x1, y1, colour);
      walked.push_back(direct.counts());
      numbers.push_back(log.add_line(x0, y0, x1, y1, log.ink_slot(colour, false)));
    }
    log.write_out();
    EXPECT_EQ(got, want) << "chunk " << chunk;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const SpanCounts c = log.line_counts(numbers[k]);
      EXPECT_EQ(c.vector_blocks, walked[k].vector_blocks) << k;
      EXPECT_EQ(c.scalar_tail, walked[k].scalar_tail) << k;
    }
  }
}

// The CPU's bytes of op on image (tracked mode) against the adapter's.
void expect_cpu_bytes(const raster::DynamicImage& image, const PipelineOp& op,
                      const ModeText& mode, const char* what) {
  auto cpu = draw::execute_draw_batch(std::span(&op, 1), image, mode);
  ASSERT_TRUE(cpu) << what << ": " << cpu.error().display();
  auto simd = simd_entry(op.kind())(image, op, mode);
  ASSERT_TRUE(simd) << what << ": " << simd.error().display();
  EXPECT_EQ(bytes_of(*simd), bytes_of(*cpu)) << what;
}

TEST(SimdDrawAdapters, WorkedExamples) {
  {
    Recording rec("PutPixel");
    auto r = simd_put_pixel(img8(2, 2, 1, {1, 2, 3, 4}), op::PutPixel{0, 1, 1, 0x99}, Mode::L);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(bytes_of(*r), (Bytes{1, 2, 3, 0x99}));
    const auto t = rec.finish();
    EXPECT_EQ(t.path, "vector");
    EXPECT_EQ(t.vector_block_count, 1u);
    EXPECT_EQ(t.scalar_tail_count, 0u);
  }
  {
    // Points (5,0), (6,0), (5,0): one run without blending; with blending
    // pixel 5 takes the ink twice, as on the CPU.
    const PipelineOp plain = op::DrawPoint{false, 0xAB, points({{5, 0}, {6, 0}, {5, 0}})};
    Recording rec("DrawPoint");
    auto r = simd_entry(OpKind::DrawPoint)(img8(20, 2, 1, Bytes(40, 0)), plain, Mode::L);
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.finish().vector_block_count, 1u);
    Bytes want(40, 0);
    want[5] = want[6] = 0xAB;
    EXPECT_EQ(bytes_of(*r), want);
    const PipelineOp blend = op::DrawPoint{true, 0x64C80A5Au, points({{5, 0}, {6, 0}, {5, 0}})};
    expect_cpu_bytes(img8(8, 2, 3, noise(48, 2)), blend, Mode::RGB, "blended points");
  }
  {
    Recording rec("DrawLine");
    auto r = simd_entry(OpKind::DrawLine)(img8(16, 3, 1, Bytes(48, 0)), op::DrawLine{false, 9, 0, 0, 5, 2, 1}, Mode::L);
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.finish().vector_block_count, 3u);  // one span a row
    Bytes want(48, 0);
    for (int x : {0, 1}) want[x] = 9;
    for (int x : {2, 3}) want[16 + x] = 9;
    for (int x : {4, 5}) want[32 + x] = 9;
    EXPECT_EQ(bytes_of(*r), want);
  }
  {
    // "F" polygons take no outline.
    const auto f = img8(4, 4, 4, noise(64, 3));
    const auto pts = points({{0, 0}, {3, 1}, {1, 3}});
    auto both = simd_entry(OpKind::DrawPolygon)(f, op::DrawPolygon{0x3F800000u, 0x40000000u, false, 1, pts}, Mode::F);
    auto fill = simd_entry(OpKind::DrawPolygon)(f, op::DrawPolygon{0x3F800000u, std::nullopt, false, 1, pts}, Mode::F);
    ASSERT_TRUE(both && fill);
    EXPECT_EQ(bytes_of(*both), bytes_of(*fill));
    EXPECT_NE(bytes_of(*both), bytes_of(f));
  }
  expect_cpu_bytes(img8(20, 20, 3, noise(1200, 4)),
                   op::DrawPieslice{std::nullopt, 0xFF0000u, false, 2, 3, 17, 15, 3, 30.0, 150.0},
                   Mode::RGB, "pie slice sides, centre dot and curve");
  {
    // An outline wholly outside the image: a copy; with a fill, all filled.
    const auto image = img8(16, 4, 1, noise(64, 5));
    Recording rec("DrawRectangle");
    auto r = simd_entry(OpKind::DrawRectangle)(
        image, op::DrawRectangle{std::nullopt, 7, false, -5, -5, 40, 40, 2}, Mode::L);
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.finish().path, "scalar-control");
    EXPECT_EQ(bytes_of(*r), bytes_of(image));
    auto filled = simd_entry(OpKind::DrawRectangle)(image, op::DrawRectangle{7, 7, false, -5, -5, 40, 40, 2}, Mode::L);
    ASSERT_TRUE(filled);
    EXPECT_EQ(bytes_of(*filled), Bytes(64, 7));
  }
}

TEST(SimdDrawAdapters, RectangleOutlinesRowByRowGiveTheCpuPixels) {
  // Widths past half the box write rows and columns beyond it; sides cross
  // when y0 + width passes y1 - width + 1; boxes hang off every edge.
  const auto image = img8(24, 16, 4, noise(24 * 16 * 4, 7));
  const auto grey = img8(24, 16, 1, noise(24 * 16, 8));
  const std::uint32_t red = 0xFF0000FFu, blue = 0xFFFF0000u;
  const PipelineOp fixed[] = {
      op::DrawRectangle{std::nullopt, blue, false, 2, 3, 20, 12, 1},
      op::DrawRectangle{red, blue, false, 2, 3, 20, 12, 3},
      op::DrawRectangle{red, red, false, 2, 3, 20, 12, 4},
      op::DrawRectangle{std::nullopt, blue, false, 5, 5, 9, 7, 2},
      op::DrawRectangle{std::nullopt, blue, false, 5, 5, 9, 7, 3},
      op::DrawRectangle{std::nullopt, blue, false, 5, 5, 9, 7, 40},
      op::DrawRectangle{std::nullopt, blue, false, 5, 5, 5, 5, 1},
      op::DrawRectangle{std::nullopt, blue, false, -4, -6, 30, 20, 5},
      op::DrawRectangle{std::nullopt, blue, false, -40, 3, -2, 9, 50},
      op::DrawRectangle{red, blue, false, MIN, MIN, MAX, MAX, 4294967295u},
      op::DrawRectangle{std::nullopt, blue, false, 20, 10, MAX, 12, 2147483648u},
  };
  for (const PipelineOp& op : fixed) expect_cpu_bytes(image, op, Mode::RGBA, "fixed rectangle");
  std::mt19937 rng(11);
  auto coord = [&](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
  for (int k = 0; k < 400; ++k) {
    const int x0 = coord(-8, 28), y0 = coord(-8, 20);
    const int x1 = x0 + coord(0, 20), y1 = y0 + coord(0, 14);
    const draw::OptInk fill = k % 3 == 0 ? draw::OptInk{red} : std::nullopt;
    const auto w = static_cast<std::uint32_t>(coord(0, 12));
    expect_cpu_bytes(k % 2 ? image : grey,
                     op::DrawRectangle{fill, blue, false, x0, y0, x1, y1, w}, k % 2 ? Mode::RGBA : Mode::L,
                     "random rectangle");
  }
}

TEST(SimdDrawBatch, RunsOfShapesGiveTheCpuPixels) {
  // Runs of shapes drawn as spans go through the log, thin lines and points
  // one by one between them; a run may start on the input (copied band by
  // band) or on the batch's own copy. Images of 2,100 rows of 160 bytes and
  // of 9 rows of 70,000 bytes have several bands each.
  const std::uint32_t red = 0xFF2040E0u, blue = 0x64C80A5Au;
  auto shapes = [&](std::int32_t W, std::int32_t H, bool blend, unsigned seed) {
    std::mt19937 rng(seed);
    auto at = [&](std::int32_t n) { return static_cast<std::int32_t>(rng() % (n + 40)) - 20; };
    std::vector<PipelineOp> ops;
    for (int k = 0; k < 60; ++k) {
      const std::int32_t x0 = at(W), y0 = at(H), x1 = x0 + at(W / 2 + 20), y1 = y0 + at(H / 2 + 20);
      const std::uint32_t w = rng() % 6;
      switch (k % 8) {
        case 0: ops.push_back(op::DrawRectangle{red, std::nullopt, blend, x0, y0, x1, y1, 1}); break;
        case 1: ops.push_back(op::DrawRectangle{std::nullopt, blue, blend, x0, y0, x1, y1, w}); break;
        case 2: ops.push_back(op::DrawEllipse{blue, red, blend, x0, y0, x1, y1, w}); break;
        case 3: ops.push_back(op::DrawLine{blend, red, x0, y0, x1, y1, w + 2}); break;
        case 4:
          ops.push_back(op::DrawPolygon{red, blue, blend, w, points({{x0, y0}, {x1, y0 + 3}, {x0 + 2, y1}})});
          break;
        case 5: ops.push_back(op::DrawPieslice{blue, red, blend, x0, y0, x1, y1, w, 20.0, 250.0}); break;
        case 6: ops.push_back(op::DrawLine{blend, blue, x0, y0, x1, y1, k % 16 == 6 ? 1u : 0u}); break;
        default: ops.push_back(op::DrawPoint{blend, red, points({{x0, y0}, {x0 + 1, y0}, {x0, y0}})}); break;
      }
    }
    return ops;
  };
  struct Case {
    std::uint32_t width, height;
    unsigned channels;
    Mode mode;
    bool blend;
  };
  const SimdPool pool;
  for (const Case c : {Case{40, 2100, 4, Mode::RGBA, false}, Case{70000, 9, 1, Mode::L, false},
                       Case{50, 2100, 3, Mode::RGB, true}, Case{50, 2100, 3, Mode::RGB, false}}) {
    const auto image = img8(c.width, c.height, c.channels,
                            noise(std::size_t{c.width} * c.height * c.channels, c.width));
    for (unsigned seed : {1u, 2u, 3u}) {
      std::vector<PipelineOp> ops = shapes(c.width, c.height, c.blend, seed);
      // Seed 2 starts with a thin line: its run starts on the batch's copy.
      if (seed == 2) ops.insert(ops.begin(), op::DrawLine{false, red, 0, 0, 5, 5, 1});
      // Shapes the vector back end leaves to the CPU (a thin line off the image) are left out.
      std::erase_if(ops, [&](const PipelineOp& op) {
        auto ok = pool.supports_for_image(op, image, c.mode);
        return !ok || !*ok;
      });
      auto cpu = draw::execute_draw_batch(ops, image, c.mode);
      auto simd = pool.execute_batch(ops, image, c.mode);
      ASSERT_TRUE(cpu) << cpu.error().display();
      ASSERT_TRUE(simd) << simd.error().display();
      EXPECT_EQ(bytes_of(*simd), bytes_of(*cpu)) << mode_text(c.mode) << " " << c.width << " " << seed;
    }
  }
  // A shape refused in the middle of a run fails the batch with the CPU's error.
  const auto image = img8(40, 40, 4, noise(6400, 3));
  const std::vector<PipelineOp> ops{
      op::DrawRectangle{red, std::nullopt, false, 1, 1, 30, 30, 1},
      op::DrawEllipse{red, blue, false, -(1 << 30), -(1 << 30), 1 << 30, 1 << 30, 1},
      op::DrawRectangle{blue, std::nullopt, false, 3, 3, 20, 20, 1}};
  auto cpu = draw::execute_draw_batch(ops, image, Mode::RGBA);
  auto simd = pool.execute_batch(ops, image, Mode::RGBA);
  ASSERT_EQ(cpu.has_value(), simd.has_value());
  if (cpu) EXPECT_EQ(bytes_of(*simd), bytes_of(*cpu));
  else EXPECT_EQ(simd.error().display(), cpu.error().display());
}

TEST(SimdDrawAdapters, RefusalsAndVariantErrors) {
  const auto narrow = img8(15, 2, 1, Bytes(30, 0));
  const auto image = img8(16, 4, 1, Bytes(64, 0));
  const auto rgb = img8(16, 4, 3, Bytes(192, 0));
  const std::string refused = " is unsupported for the validated image layout/parameters";
  struct Case {
    const char* what;
    const raster::DynamicImage* image;
    PipelineOp op;
    ModeText mode;
    const char* key;
  };
  const Case cases[] = {
      {"rows under 16 bytes", &narrow, op::DrawEllipse{1, std::nullopt, false, 0, 0, 4, 1, 1}, Mode::L, "DrawEllipse"},
      {"points inside narrow rows", &narrow, op::DrawPoint{false, 1, points({{0, 0}})}, Mode::L, "DrawPoint"},
      {"horizontal line below", &image, op::DrawLine{false, 1, 0, 5, 9, 5, 1}, Mode::L, "DrawLine"},
      {"horizontal line to the left", &image, op::DrawLine{false, 1, -9, 1, -2, 1, 1}, Mode::L, "DrawLine"},
      {"no drawing layout", &rgb, op::DrawArc{1, false, 0, 0, 4, 4, 1, 0, 90}, Mode::LAB, "DrawArc"},
      {"NaN radius", &image, op::DrawRoundedRect{1, 1, false, 0, 0, 4, 4, 1, std::nan("")}, Mode::L, "DrawRoundedRect"},
      {"pixel outside", &image, op::PutPixel{0, 16, 0, 1}, Mode::L, "PutPixel"},
  };
  for (const Case& c : cases) {
    auto r = simd_entry(c.op.kind())(*c.image, c.op, c.mode);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ZudError::Kind::NotImplementedError) << c.what;
    EXPECT_EQ(r.error().message, std::string("SIMD ") + c.key + refused) << c.what;
  }
  // The support rule keeps a line wholly left of the image on the CPU, and a
  // sloped line outside the image is a copy when called directly.
  EXPECT_FALSE(simd_supports_for_image(image, op::DrawLine{false, 1, -9, 0, -2, 3, 1}, Mode::L));
  Recording rec("DrawLine");
  auto copy = simd_entry(OpKind::DrawLine)(image, op::DrawLine{false, 1, -9, 0, -2, 3, 1}, Mode::L);
  ASSERT_TRUE(copy);
  EXPECT_EQ(rec.finish().path, "scalar-control");
  auto wrong = simd_entry(OpKind::DrawLine)(image, op::DrawPoint{false, 1, points({})}, Mode::L);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ZudError::Kind::ValueError);
  EXPECT_EQ(wrong.error().message, "expected DrawLine op");
}

TEST(SimdDrawAdapters, CoordinateExtremesGiveTheCpuPixelsOrItsError) {
  const auto image = img8(24, 16, 4, noise(24 * 16 * 4, 6));
  const std::uint32_t red = 0xFF0000FFu, blue = 0xFFFF0000u;
  const PipelineOp ops[] = {
      op::DrawLine{false, red, MIN, 5, MAX, 5, 1},
      op::DrawLine{false, red, MIN, MIN, MAX, MAX, 1},
      op::DrawLine{false, red, MIN, 3, MAX, 9, 7},
      op::DrawRectangle{red, blue, false, MIN, MIN, MAX, MAX, 4294967295u},
      op::DrawRectangle{std::nullopt, blue, false, -3, 2, MAX, 12, 3},
      op::DrawPolygon{red, blue, false, 3, points({{MIN, MIN}, {MAX, MIN}, {MAX, MAX}, {MIN, MAX}})},
      op::DrawPolygon{red, blue, false, 1, points({{MIN, 0}, {MAX, 8}, {4, MAX}})},
      op::DrawEllipse{red, blue, false, 0, 0, MAX, 8, 2},
      op::DrawEllipse{red, blue, false, -(1 << 30), -(1 << 30), 1 << 30, 1 << 30, 1},
      op::DrawPieslice{red, blue, false, -(1 << 30), -(1 << 30), 1 << 30, 1 << 30, 2, 10.0, 80.0},
      op::DrawCircle{red, blue, false, 5, 5, MAX, 1},
  };
  for (const PipelineOp& op : ops) {
    auto cpu = draw::execute_draw_batch(std::span(&op, 1), image, Mode::RGBA);
    auto simd = simd_entry(op.kind())(image, op, Mode::RGBA);
    ASSERT_EQ(cpu.has_value(), simd.has_value()) << variant_key(op);
    if (cpu) EXPECT_EQ(bytes_of(*simd), bytes_of(*cpu)) << variant_key(op);
    else EXPECT_EQ(simd.error().display(), cpu.error().display()) << variant_key(op);
  }
}

}  // namespace
}  // namespace quarne::compute::pool_simd
