// The independent-block coders, the block-row streaming members, optimised
// tables and progressive scans, each held to a plain reference.
#include <gtest/gtest.h>

#include <random>

#include "kestrine/codecs/jpeg/decode.h"
#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/codecs/jpeg/encode/block_rows.h"
#include "kestrine/codecs/jpeg/encode/independent.h"
#include "kestrine/codecs/jpeg/encode/optimal.h"
#include "kestrine/codecs/jpeg/encode/planes.h"
#include "kestrine/codecs/jpeg/encode/progressive.h"
#include "kestrine/codecs/jpeg/encode/stream420.h"
#include "kestrine/codecs/jpeg/encode/whole_image.h"
#include "jpeg_encode_test_util.h"

namespace kestrine::codecs::jpeg::jpeg_encode_roads_test {
namespace {

using namespace encode;
using namespace jpeg_encode_test;

// The grid starts zeroed, so a test sets just the coefficients it needs. One index serves for the
// quantisation, DC and AC tables alike: 0 for luma and 1 for chroma in the layouts built below.
CompData comp(std::size_t bw, std::size_t bh, std::uint8_t h, std::uint8_t v, std::uint8_t table,
              std::uint8_t id = 1) {
  CompData c;
  c.blocks.assign(bw * bh, CoefficientBlock{});
  c.blocks_w = bw;
  c.blocks_h = bh;
  c.h = h;
  c.v = v;
  c.id = id;
  c.tq = c.dc_table = c.ac_table = table;
  return c;
}

// Y with (h, v) over a luma grid of bw x bh blocks, chroma 1x1 over the MCU grid.
std::vector<CompData> ycc(std::size_t bw, std::size_t bh, std::uint8_t h, std::uint8_t v) {
  // Chroma grids round up, so a partly filled MCU still has its chroma block: 3 x 2 luma blocks at
  // 2x2 sampling give (3 + 1) / 2 = 2 by (2 + 1) / 2 = 1 chroma blocks.
  return {comp(bw, bh, h, v, 0, 1), comp((bw + h - 1) / h, (bh + v - 1) / v, 1, 1, 1, 2),
          comp((bw + h - 1) / h, (bh + v - 1) / v, 1, 1, 1, 3)};
}

// The static local is built on the first call and holds pointers into the shared standard tables,
// so both the independent coders and plain_scan read the same four tables and can differ only in
// how they code.
const IndependentTables& standard() {
  static const IndependentTables t = [] {
    const auto& s = huffman::standard_derived_tables::tables();
    return IndependentTables{&s[0], &s[1], &s[2], &s[3]};
  }();
  return t;
}

// The reference scan for the independent coders. The first component's sampling factors are passed
// as the maxima, so luma must come first and have the largest ones. An interval of 0 is used for a
// scan with no restart markers.
Bytes plain_scan(const std::vector<CompData>& c, std::uint16_t interval = 0) {
  const auto& s = huffman::standard_derived_tables::tables();
  Bytes out;
  encode_baseline_without_token(out, c, c[0].h, c[0].v, {&s[0], &s[1]}, {&s[2], &s[3]}, interval);
  return out;
}

using Coder = void (*)(Bytes&, std::span<const CompData>, const IndependentTables&);
using Test = bool (*)(std::span<const CompData>, std::uint8_t, std::uint8_t);
// Ties a coder to the predicate that says whether it may be used on a set of components, along
// with the luma sampling that both expect.
struct Member {
  std::uint8_t h, v;
  Coder code;
  Test fits;
};
// The order matters: the tests pick entries by position, with 0 for 4:2:0, 1 for 4:2:2 and 2 for
// 4:4:4.
const Member MEMBERS[] = {{2, 2, encode_baseline_420_independent_entropy, baseline_420_independent_entropy_is_compatible},
                          {2, 1, encode_baseline_422_independent_entropy, baseline_422_independent_entropy_is_compatible},
                          {1, 1, encode_baseline_444_independent_entropy, baseline_444_independent_entropy_is_compatible}};

Bytes independent(const Member& m, const std::vector<CompData>& c) {
  Bytes out;
  m.code(out, c, standard());
  return out;
}

TEST(JpegIndependentCoders, SingleMcus) {
  // A zero luma block costs six bits, DC 00 and end-of-block 1010, and a zero chroma block costs
  // four, 00 and 00. Four luma blocks fill 28 A2 8A exactly and the two chroma blocks make the
  // last 00, so no fill bits are needed.
  EXPECT_EQ(independent(MEMBERS[0], ycc(2, 2, 2, 2)), (Bytes{0x28, 0xA2, 0x8A, 0x00}));
  // Two luma blocks and two chroma blocks take 12 + 8 = 20 bits. The last four bits are filled
  // with ones, which turns the final byte into 0F. The 4:4:4 MCU below has 14 bits and ends in two
  // fill bits, hence 03.
  EXPECT_EQ(independent(MEMBERS[1], ycc(2, 1, 2, 1)), (Bytes{0x28, 0xA0, 0x0F}));
  EXPECT_EQ(independent(MEMBERS[2], ycc(1, 1, 1, 1)), (Bytes{0x28, 0x03}));
  auto two = ycc(2, 1, 1, 1);
  // The first difference is 5: category 3 is 100, then 101, then 1010. The second is 2 - 5 = -3:
  // category 2 is 011, then 00, then 1010. With eight zero chroma bits after each luma block that
  // is 35 bits and five fill bits, so a predictor that failed to carry over would change the third
  // byte.
  two[0].blocks[0][0] = 5;
  two[0].blocks[1][0] = 2;
  EXPECT_EQ(independent(MEMBERS[2], two), (Bytes{0x96, 0x80, 0x19, 0x40, 0x1F}));
  // Not three components: nothing at all.
  EXPECT_TRUE(independent(MEMBERS[2], {comp(1, 1, 1, 1, 0)}).empty());
}

TEST(JpegIndependentCoders, CompatibilityTable) {
  auto odd_chroma = ycc(2, 2, 2, 2);
  // Widens the last component alone, so a predicate that looked only at the first chroma grid
  // would wrongly accept it.
  odd_chroma[2].blocks_w = 2;
  auto sampled_chroma = ycc(2, 2, 2, 2);
  sampled_chroma[1].h = 2;
  struct Case {
    // Each row gives the components, the maximum sampling factors passed beside them, and the
    // answer wanted from each of the three predicates.
    std::vector<CompData> comps;
    std::uint8_t hmax, vmax;
    bool fits420, fits422, fits444;
  } cases[] = {
      {ycc(2, 2, 2, 2), 2, 2, true, false, false},
      {ycc(3, 2, 2, 2), 2, 2, false, false, false},   // odd luma width
      {ycc(2, 3, 2, 2), 2, 2, false, false, false},   // odd luma height
      {ycc(2, 3, 2, 1), 2, 1, false, true, false},    // odd height passes 4:2:2
      {ycc(3, 1, 2, 1), 2, 1, false, false, false},
      {ycc(3, 5, 1, 1), 1, 1, false, false, true},    // any 4:4:4 grid
      {ycc(2, 2, 2, 2), 2, 1, false, false, false},   // sampling against hmax, vmax
      {ycc(0, 0, 1, 1), 1, 1, false, false, false},   // no luma blocks
      {odd_chroma, 2, 2, false, false, false},
      {sampled_chroma, 2, 2, false, false, false},
      {{comp(2, 2, 1, 1, 0)}, 1, 1, false, false, false},
      {{comp(2, 2, 1, 1, 0), comp(2, 2, 1, 1, 0), comp(2, 2, 1, 1, 0), comp(2, 2, 1, 1, 0)}, 1, 1, false, false,
       false},
  };
  // Every layout is put to all three predicates, so a layout meant for one coder is also shown to
  // be turned down by the other two.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(MEMBERS[0].fits(c.comps, c.hmax, c.vmax), c.fits420) << i;
    EXPECT_EQ(MEMBERS[1].fits(c.comps, c.hmax, c.vmax), c.fits422) << i;
    EXPECT_EQ(MEMBERS[2].fits(c.comps, c.hmax, c.vmax), c.fits444) << i;
  }
}

// Sparse random coefficients with the edges of the ready table, long runs
// and large DC steps; the coded bytes hold FF in every position.
void fill_random(std::vector<CompData>& comps, std::mt19937& rng) {
  const std::int16_t edges[] = {127, -127, 128, -128, 1, -1, 1023, -1023};
  for (auto& c : comps)
    for (auto& b : c.blocks) {
      // The remainder is 0 to 4094, which gives DC values from -2047 to 2047. The cast comes
      // before the subtraction because the generator's result is unsigned.
      b[0] = static_cast<std::int16_t>(static_cast<int>(rng() % 4095) - 2047);
      for (std::size_t k = 1; k < 64; ++k) {
        const auto r = rng() % 16;
        // One position in 16 takes an edge value, one takes a value from -30 to 30, and the other
        // 14 stay zero. Nonzero values are therefore about eight positions apart, which leaves
        // many gaps of 16 or more that need the run-of-16 symbol.
        b[k] = r == 0 ? edges[rng() % 8] : r == 1 ? static_cast<std::int16_t>(static_cast<int>(rng() % 61) - 30) : 0;
      }
    }
}

TEST(JpegIndependentCoders, EqualPlainCoder) {
  // The fixed seed keeps the coefficients repeatable, and one generator runs through all members
  // and rounds, so adding a round or a member changes the data of those after it.
  std::mt19937 rng(5);
  for (const auto& m : MEMBERS)
    for (std::size_t round = 0; round < 6; ++round) {
      // Both luma dimensions are doubled to keep them even, from 2 to 10 blocks wide and 2 to 8
      // high. The 4:2:0 predicate turns down an odd width or height, and the 4:2:2 one an odd
      // width.
      auto comps = ycc(2 * (1 + rng() % 5), 2 * (1 + rng() % 4), m.h, m.v);
      fill_random(comps, rng);
      // The coder is called only on components its predicate accepts, so the check comes before
      // the coding and ends the test if it fails.
      ASSERT_TRUE(m.fits(comps, m.h, m.v));
      const Bytes scan = independent(m, comps);
      EXPECT_EQ(scan, plain_scan(comps)) << int(m.h) << int(m.v) << " round " << round;
      // An equal scan says nothing about byte stuffing unless an FF was really produced, so one
      // must be present.
      EXPECT_NE(std::find(scan.begin(), scan.end(), 0xFF), scan.end());
    }
}

TEST(JpegIndependentCoders, BlockWriterBound) {
  huffman::RawBlockWriter w;
  w.clear();
  // 64 writes of 32 bits make 2048 bits, which is exactly 32 words of 64 bits. Filling the writer
  // to the brim must succeed.
  for (int i = 0; i < 64; ++i) w.put(0xFFFFFFFFu, 32);
  EXPECT_EQ(w.full_words, 32u);
  try {
    // These 64 single bits would complete a 33rd word. The loop doesn't fix which write throws,
    // only that one does before the word is stored, so the full word count is still 32 afterwards.
    for (int i = 0; i < 64; ++i) w.put(1, 1);
    ADD_FAILURE() << "the writer passed its capacity";
  } catch (const EncodeFailure& f) {
    EXPECT_EQ(f.error.kind, CodecError::Kind::Malformed);
    EXPECT_EQ(f.error.message, huffman::BLOCK_CAPACITY_EXCEEDED);
  }
  EXPECT_EQ(w.full_words, 32u);
  // A whole number of words leaves nothing pending.
  w.clear();
  // 16 + 32 + 16 = 64 bits close one word. The expected value reads the three pieces from left to
  // right, so earlier bits land in the higher places, and the middle write must not be split or
  // swapped.
  w.put(0xABCD, 16);
  w.put(0x12345678, 32);
  w.put(0x9ABC, 16);
  EXPECT_EQ(w.full_words, 1u);
  EXPECT_EQ(w.pending_bits, 0);
  EXPECT_EQ(w.words[0], 0xABCD123456789ABCull);
}

// ---- Streaming members against the whole-image road ----

struct Quant {
  // Index 0 is luma and 1 is chroma in both vectors. The divisors are derived from the scaled
  // tables, so the tables must be filled first.
  std::vector<QuantTable> tables;
  std::vector<QuantDivisors> divisors;
  explicit Quant(std::uint8_t quality) {
    tables = {scaled_table(BASE_LUMA, quality), scaled_table(BASE_CHROMA, quality)};
    divisors = {quant_divisors(tables[0]), quant_divisors(tables[1])};
  }
};

enum class Layout { Grey, C444, C422, Cmyk };

// One image as separate planes. The first plane is w x h and the others are cw x ch, which differs
// from the first only for 4:2:2.
struct Frame {
  Layout layout;
  std::size_t w, h;
  std::vector<Bytes> planes;
  std::size_t cw = 0, ch = 0;
};

// A constant of 0 or more fills every plane with that value, while the default of -1 asks for
// noise. Each plane adds its index to the seed so that the components of one frame differ.
Frame frame(Layout layout, std::size_t w, std::size_t h, unsigned seed, int constant = -1) {
  Frame f{layout, w, h, {}};
  const std::size_t n = layout == Layout::Grey ? 1 : layout == Layout::Cmyk ? 4 : 3;
  // 4:2:2 chroma is padded to whole blocks, eight samples for each 16 luma columns begun: a width
  // of 24 gives 8 * (39 / 16) = 16, and 129 gives 8 * 9 = 72. The height is not halved.
  f.cw = layout == Layout::C422 ? 8 * ((w + 15) / 16) : w;
  f.ch = h;
  for (std::size_t c = 0; c < n; ++c) {
    const std::size_t pw = c == 0 ? w : f.cw;
    f.planes.push_back(constant >= 0 ? Bytes(pw * h, static_cast<std::uint8_t>(constant)) : noise(pw * h, seed + c));
  }
  return f;
}

// Sends the frame to the streaming encoder for its layout. CMYK passes only the first table,
// because all four inks share it, and only 4:2:2 passes a chroma size, because there it differs
// from the luma size.
CodecResult<Bytes> stream(const Frame& f, const JpegEncodeOptions& o, const Quant& q = Quant(75)) {
  switch (f.layout) {
    case Layout::Grey:
      return encode_baseline_grayscale_block_row_streaming(f.planes[0], f.w, f.h, q.tables, q.divisors[0], o);
    case Layout::C444:
      return encode_baseline_444_block_row_streaming(f.planes[0], f.planes[1], f.planes[2], f.w, f.h, q.tables,
                                                     q.divisors[0], q.divisors[1], o);
    case Layout::C422:
      return encode_baseline_422_block_row_streaming(f.planes[0], f.planes[1], f.planes[2], f.w, f.h, f.cw, f.ch,
                                                     q.tables, q.divisors[0], q.divisors[1], o);
    case Layout::Cmyk:
      return encode_baseline_cmyk_block_row_streaming({f.planes[0], f.planes[1], f.planes[2], f.planes[3]}, f.w,
                                                      f.h, q.tables[0], q.divisors[0], o);
  }
  // Every layout returns inside the switch, so this line is there only to give the function a
  // value on all paths.
  return Bytes{};
}

// Builds the same file through the whole-image encoder, with no token. Component ids, sampling,
// table numbers and table count all reach the headers, so each must match what the streaming
// encoder writes or the files differ before the scan starts.
Bytes whole(const Frame& f, const JpegEncodeOptions& o, const Quant& q = Quant(75)) {
  std::vector<PlaneInput> planes;
  auto layout = [](std::uint8_t id, std::uint8_t h, std::uint8_t t) {
    CompData c;
    c.id = id;
    c.h = h;
    c.tq = c.dc_table = c.ac_table = t;
    return c;
  };
  const bool cmyk = f.layout == Layout::Cmyk;
  for (std::size_t c = 0; c < f.planes.size(); ++c) {
    // Table 1 is for the chroma of colour layouts. CMYK planes all stay on table 0, although their
    // index is above 0.
    const std::uint8_t t = c > 0 && !cmyk ? 1 : 0;
    // Colour and grey components are numbered from 1, while CMYK components use the letters
    // themselves as ids: 67, 77, 89 and 75.
    const std::uint8_t id = cmyk ? "CMYK"[c] : static_cast<std::uint8_t>(c + 1);
    const std::uint8_t h = c == 0 && f.layout == Layout::C422 ? 2 : 1;
    planes.push_back({f.planes[c], c == 0 ? f.w : f.cw, c == 0 ? f.h : f.ch, layout(id, h, t), &q.divisors[t]});
  }
  // Only the tables in use are handed over: one for grey and CMYK, two for colour.
  const std::size_t ntables = f.layout == Layout::Grey || cmyk ? 1 : 2;
  auto r = encode_whole_image(planes, static_cast<std::uint32_t>(f.w), static_cast<std::uint32_t>(f.h), cmyk,
                              std::span(q.tables).first(ntables), o, nullptr);
  EXPECT_TRUE(r);
  return r ? *r : Bytes{};
}

// A value of 0 is stored rather than left unset, and ConstantScans expects no restart markers for
// it.
JpegEncodeOptions restart(std::uint32_t rows) {
  JpegEncodeOptions o;
  o.restart_rows = rows;
  return o;
}

TEST(JpegBlockRowStreaming, ConstantScans) {
  struct Case {
    Layout layout;
    std::size_t w, h;
    std::uint32_t rows;
    Bytes scan;
  } cases[] = {
      {Layout::Grey, 32, 8, 0, {0x28, 0xA2, 0x8A}},
      {Layout::C444, 32, 8, 0, {0x28, 0x00, 0xA0, 0x02, 0x80, 0x0A, 0x00}},
      {Layout::C422, 24, 8, 0, {0x28, 0xA0, 0x02, 0x8A, 0x00}},
      {Layout::C444, 32, 16, 1,
       {0x28, 0x00, 0xA0, 0x02, 0x80, 0x0A, 0x00, 0xFF, 0xD0, 0x28, 0x00, 0xA0, 0x02, 0x80, 0x0A, 0x00}},
      {Layout::Grey, 32, 16, 1, {0x28, 0xA2, 0x8A, 0xFF, 0xD0, 0x28, 0xA2, 0x8A}},
  };
  for (const auto& c : cases) {
    // Samples of 128 become zero after the level shift, so each block is just a zero DC difference
    // and an end-of-block. Four grey blocks take 24 bits, four 4:4:4 MCUs 4 * 14 = 56, and two
    // 4:2:2 MCUs 2 * 20 = 40. All of them end on a byte boundary, so no fill bits show.
    const Frame f = frame(c.layout, c.w, c.h, 0, 128);
    auto file = stream(f, restart(c.rows));
    ASSERT_TRUE(file);
    EXPECT_EQ(scan_of(*file), c.scan) << c.w << "x" << c.h;
    EXPECT_EQ(*file, whole(f, restart(c.rows)));
  }
  // 13 MCUs a row: DRI of 13, markers between rows only.
  for (Layout l : {Layout::C444, Layout::Grey}) {
    // 104 columns are 13 blocks, and 24 rows make three MCU rows, so there are two gaps for
    // markers, D0 and D1. No marker follows the last row.
    auto file = stream(frame(l, 104, 24, 3), restart(1));
    ASSERT_TRUE(file);
    EXPECT_TRUE(contains(*file, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x0D}));
    EXPECT_EQ(restart_markers(scan_of(*file)), (Bytes{0xD0, 0xD1}));
  }
  // Empty planes: the headers, then EOI.
  for (auto [w, h] : {std::pair{0u, 8u}, std::pair{8u, 0u}}) {
    auto file = stream(frame(Layout::C444, w, h, 0, 128), {});
    ASSERT_TRUE(file);
    EXPECT_TRUE(scan_of(*file).empty());
    EXPECT_EQ(file->back(), 0xD9);
  }
}

TEST(JpegBlockRowStreaming, EqualWholeImageRoad) {
  struct Case {
    std::size_t w, h;
  } sizes[] = {{40, 12}, {24, 8}, {1, 1}, {33, 9}, {72, 17}};
  unsigned seed = 1;
  for (Layout l : {Layout::Grey, Layout::C444, Layout::C422, Layout::Cmyk})
    for (const auto& s : sizes)
      for (std::uint32_t rows : {0u, 1u})
        for (std::uint8_t quality : {75, 90}) {
          const Frame f = frame(l, s.w, s.h, ++seed);
          JpegEncodeOptions o = restart(rows);
          // Every third frame carries Exif data, so that header segment is compared as well.
          // Restart and quality settings repeat every four frames, so within the 20 frames of a
          // layout each pair of them meets the Exif case at least once.
          if (seed % 3 == 0) o.exif = Bytes{'E', 'x', 'i', 'f', 0, 0, 1};
          auto file = stream(f, o, Quant(quality));
          ASSERT_TRUE(file);
          EXPECT_EQ(*file, whole(f, o, Quant(quality))) << int(l) << " " << s.w << "x" << s.h << " r" << rows;
        }
}

// The RGB forms convert each block row as the full planes would hold it:
// several block rows, edge columns and a last partial row included.
TEST(JpegBlockRowStreaming, RgbFormsEqualPlaneForms) {
  struct Case {
    std::size_t w, h;
  } sizes[] = {{40, 12}, {64, 8}, {33, 9}, {136, 51}, {8, 33}};
  unsigned seed = 40;
  for (const auto& s : sizes)
    for (bool halve : {false, true})
      for (std::uint32_t rows : {0u, 2u}) {
        // The 4:4:4 comparison runs only on widths that are whole blocks, which leaves out 33. The
        // 4:2:2 one also takes that width and so covers the partial edge column.
        if (!halve && s.w % 8 != 0) continue;
        const Bytes rgb = noise(3 * s.w * s.h, ++seed);
        const Quant q(90);
        const JpegEncodeOptions o = restart(rows);
        // The plane form gets its input from a full-image conversion, while the fused form below
        // starts from the RGB bytes. Equal files show that converting row by row loses nothing at
        // block row borders.
        auto ycc = rgb_to_ycbcr(rgb, s.w, s.h, nullptr);
        ASSERT_TRUE(ycc);
        CodecResult<Bytes> planes, fused;
        if (halve) {
          // The chroma width is rounded up to whole blocks: 33 gives 8 * (48 / 16) = 24 and 136
          // gives 8 * 9 = 72. Factors of 2 and 1 halve the columns only, so the height stays s.h.
          const std::size_t cw = 8 * ((s.w + 15) / 16);
          auto cb = downsample(ycc->cb, s.w, s.h, cw, s.h, 2, 1, nullptr);
          auto cr = downsample(ycc->cr, s.w, s.h, cw, s.h, 2, 1, nullptr);
          planes = encode_baseline_422_block_row_streaming(ycc->y, *cb, *cr, s.w, s.h, cw, s.h, q.tables,
                                                           q.divisors[0], q.divisors[1], o);
          fused = encode_baseline_422_block_row_streaming(Interleaved{rgb}, s.w, s.h, q.tables, q.divisors[0],
                                                          q.divisors[1], o);
        } else {
          planes = encode_baseline_444_block_row_streaming(ycc->y, ycc->cb, ycc->cr, s.w, s.h, q.tables,
                                                           q.divisors[0], q.divisors[1], o);
          fused = encode_baseline_444_block_row_streaming(Interleaved{rgb}, s.w, s.h, q.tables, q.divisors[0],
                                                          q.divisors[1], o);
        }
        ASSERT_TRUE(planes && fused);
        EXPECT_EQ(*fused, *planes) << s.w << "x" << s.h << (halve ? " 4:2:2" : " 4:4:4") << " r" << rows;
      }
}

TEST(JpegBlockRowStreaming, CmykHeaderAndLimits) {
  auto file = stream(frame(Layout::Cmyk, 32, 8, 4), {});
  ASSERT_TRUE(file);
  // The CMYK file opens with SOI and an APP14 segment of 14 bytes. The last byte listed, at index
  // 17, is the transform byte, and 0 marks plain CMYK.
  const Bytes head = {0xFF, 0xD8, 0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 0x64, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), file->begin()));
  // The component list of the frame header: four components, each with its letter as id, 1x1
  // sampling and quantisation table 0.
  EXPECT_TRUE(contains(*file, {0x04, 67, 0x11, 0, 77, 0x11, 0, 89, 0x11, 0, 75, 0x11, 0}));
  std::size_t dht = 0;
  // Counting FF C4 pairs over the whole file works because an FF inside the entropy data is
  // followed by a stuffed 00. Two are expected, one DC and one AC table, as all four inks share
  // them.
  for (std::size_t i = 0; i + 1 < file->size(); ++i) dht += (*file)[i] == 0xFF && (*file)[i + 1] == 0xC4;
  EXPECT_EQ(dht, 2u);
  auto dri = stream(frame(Layout::Cmyk, 64, 8, 4), restart(2));
  ASSERT_TRUE(dri);
  // 64 columns are eight MCUs, and two rows of them make 16, or 0x10. The segment is written even
  // though this image has only one row and so never reaches a marker.
  EXPECT_TRUE(contains(*dri, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10}));
  // 8192 rows of 9 MCUs is past the interval's 16 bits, for every member.
  for (Layout l : {Layout::Cmyk, Layout::Grey, Layout::C444, Layout::C422}) {
    // 4:2:2 MCUs are 16 columns wide and the others 8, so widths of 129 and 65 both give nine.
    // 8192 * 9 = 73728 is above 65535, and the encoder must return an error instead of cutting the
    // number down to 16 bits.
    auto r = stream(frame(l, l == Layout::C422 ? 129 : 65, 8, 0, 0), restart(8192));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "JPEG restart interval exceeds 65535 MCUs");
  }
}

// ---- Optimised tables ----

TEST(JpegOptimalTables, SmallCountSets) {
  huffman::SymbolCounts c{};
  // A lone symbol still needs a code one bit long, since a code of no bits could not be written.
  // It gets 0, and 1 stays unused.
  c[7] = 12;
  auto t = huffman::optimal_table(c);
  EXPECT_EQ(t.values, (std::vector<std::uint8_t>{7}));
  EXPECT_EQ(t.bits[0], 1);
  EXPECT_EQ(t.derived.size[7], 1);
  EXPECT_EQ(t.derived.code[7], 0u);
  c = {};
  // With equal counts the lower symbol gets the shorter code: 3 becomes 0 and 9 becomes 10. The
  // code 11 is left free, because JPEG doesn't allow a code made only of ones.
  c[3] = 5;
  c[9] = 5;
  t = huffman::optimal_table(c);
  EXPECT_EQ(t.values, (std::vector<std::uint8_t>{3, 9}));
  EXPECT_EQ(t.derived.size[3], 1);
  EXPECT_EQ(t.derived.size[9], 2);
  EXPECT_EQ(t.derived.code[9], 2u);
  t = huffman::optimal_table({});
  EXPECT_TRUE(t.values.empty());
  EXPECT_EQ(t.bits, (std::array<std::uint8_t, 16>{}));
}

// Codes of the table are a complete prefix code less the all-ones code, no
// longer than 16 bits, and every counted symbol has one.
void expect_usable(const huffman::OptimalTable& t, const huffman::SymbolCounts& c) {
  // Adds up the share of code space each length takes. A sum below 1 leaves room for the reserved
  // code of all ones: lengths 1 and 2 give 0.5 + 0.25 = 0.75, with 11 unused.
  double kraft = 0;
  for (std::size_t s = 0; s < 256; ++s) {
    if (c[s] == 0) continue;
    ASSERT_GE(t.derived.size[s], 1) << s;
    ASSERT_LE(t.derived.size[s], 16) << s;
    kraft += std::ldexp(1.0, -t.derived.size[s]);
  }
  EXPECT_LT(kraft, 1.0);
}

TEST(JpegOptimalTables, DeepAndHugeCounts) {
  // Fibonacci counts: a tree far deeper than 16, then than 33 levels.
  for (std::size_t n : {20u, 40u, 60u}) {
    huffman::SymbolCounts c{};
    // With 60 terms the counts reach 1,548,008,755,920, so they no longer fit in 32 bits while
    // still being far from the 64-bit limit.
    std::uint64_t a = 1, b = 1;
    for (std::size_t s = 0; s < n; ++s) {
      c[s] = a;
      const std::uint64_t next = a + b;
      a = b;
      b = next;
    }
    expect_usable(huffman::optimal_table(c), c);
  }
  // Counts past the merge limit.
  huffman::SymbolCounts c{};
  c[0] = 5'000'000'000;
  // Adding any other count to this one would wrap a 64-bit sum, so the builder has to bring the
  // counts down before it merges them.
  c[1] = 1;
  c[2] = UINT64_MAX;
  expect_usable(huffman::optimal_table(c), c);
  // A count set the limits leave alone is built as it stands.
  huffman::SymbolCounts small{};
  small[1] = 900'000'000;
  small[2] = 50'000'000;
  auto t = huffman::optimal_table(small);
  EXPECT_EQ(t.values, (std::vector<std::uint8_t>{1, 2}));
}

TEST(JpegOptimalTables, BaselineFrequencies) {
  // A 4:2:0 grid of three luma columns: the fourth column is outside.
  auto comps = ycc(3, 2, 2, 2);
  // Blocks are stored in natural order, and ZIGZAG turns a scan position into an index. The DC
  // value 6 is followed by zeros, so it causes two differences of category 3, one up and one down.
  comps[0].blocks[0][0] = 6;
  comps[0].blocks[0][ZIGZAG[63]] = 1;
  comps[1].blocks[0][ZIGZAG[20]] = -3;
  auto f = baseline_frequencies(comps, 2, 2, 0, nullptr);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->dc[0][3], 2u);  // 6, then -6
  EXPECT_EQ(f->dc[0][0], 6u);  // four zero differences and the two outside blocks
  // The coefficient at position 63 has 62 zeros before it, 3 * 16 + 14. That gives three F0
  // symbols and then E1, for a run of 14 and size 1. The block ends at position 63, so it has no
  // end-of-block symbol.
  EXPECT_EQ(f->ac[0][0xF0], 3u);
  EXPECT_EQ(f->ac[0][0xE1], 1u);
  EXPECT_EQ(f->ac[0][0x00], 7u);  // every luma block but the first, outside ones included
  // Position 20 has 19 zeros before it: one F0 for 16 of them, then 32, for a run of 3 and size 2
  // as -3 takes two bits. An end-of-block follows here, so all four chroma blocks count one.
  EXPECT_EQ(f->ac[1][0xF0], 1u);
  EXPECT_EQ(f->ac[1][0x32], 1u);
  EXPECT_EQ(f->ac[1][0x00], 4u);
  EXPECT_EQ(f->dc[1][0], 4u);
}

// ---- Progressive scans ----

Bytes dht(std::uint8_t cls_id, std::initializer_list<std::uint8_t> bits, std::initializer_list<std::uint8_t> values) {
  // The length covers its own two bytes, the table id byte, 16 counts and the values, hence 19
  // plus the values. Just its low byte is computed, which is enough for these short tables. Code
  // counts that are not given stay zero.
  Bytes b = {0xFF, 0xC4, 0, static_cast<std::uint8_t>(19 + values.size()), cls_id};
  Bytes counts(16, 0);
  std::copy(bits.begin(), bits.end(), counts.begin());
  b.insert(b.end(), counts.begin(), counts.end());
  b.insert(b.end(), values.begin(), values.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(JpegProgressive, OneGreyBlock) {
  std::vector<CompData> c = {comp(1, 1, 1, 1, 0)};
  auto& b = c[0].blocks[0];
  // The DC value is sent first without its low bit: 37 >> 1 = 18 is category 5, so code 0, bits
  // 10010 and two fill bits make 4B. The low bit, 1, comes in the fifth scan, where seven fill
  // bits turn it into FF and force a stuffed 00.
  b[0] = 37;
  // At two bits down 3 is still 0, so this coefficient first appears in the fourth scan, as symbol
  // 01 with a 0 for the negative sign. The 5 beside it was already sent as 1 in the second scan
  // and there adds only a correction bit.
  b[ZIGZAG[1]] = -3;
  b[ZIGZAG[2]] = 5;
  // This value shows up only in the last scan. The 60 zeros before it, not counting the two known
  // coefficients, give three F0 symbols and C1. The correction bits 11 follow the first F0, so the
  // bits are 0 11 0 0 10 1, or 65.
  b[ZIGZAG[63]] = 1;
  Bytes out;
  encode_progressive_without_token(out, c, 1);
  const Bytes expected = cat({
      dht(0x00, {1}, {0x05}), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0x01}, {0x4B},
      dht(0x10, {1, 1}, {0x00, 0x11}), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 5, 0x02}, {0xAF},
      dht(0x10, {1}, {0x00}), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 6, 63, 0x02}, {0x7F},
      dht(0x10, {1, 1}, {0x00, 0x01}), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0x21}, {0x87},
      {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0x10}, {0xFF, 0x00},
      dht(0x10, {1, 1}, {0xF0, 0xC1}), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 63, 0x10}, {0x65},
  });
  EXPECT_EQ(out, expected);
  // The token form writes the same bytes, with two steps a scan and one
  // row start in each.
  auto token = WorkToken::limited(18, ResourceLimit::EncodeWorkUnits);
  // Both checkpoints draw on the same token, so six scans with two steps and one row start each
  // use up 6 * 3 = 18 units exactly. One unit less must stop the run, which the second token
  // shows.
  ProgressiveWorkCheckpoint work{&token};
  ProgressiveOutputCheckpoint output{&token};
  Bytes tokened;
  ASSERT_TRUE(encode_progressive_scans_exact(tokened, c, 1, work, output));
  EXPECT_EQ(tokened, expected);
  auto short_token = WorkToken::limited(17, ResourceLimit::EncodeWorkUnits);
  ProgressiveWorkCheckpoint work2{&short_token};
  ProgressiveOutputCheckpoint output2{&short_token};
  auto r = encode_progressive_scans_exact(tokened, c, 1, work2, output2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
}

// The scans of one MCU, split at each SOS.
std::vector<Bytes> scans(const Bytes& out) {
  std::vector<Bytes> parts;
  // Cut before every DHT that follows entropy data, and before a bare SOS.
  Bytes cur;
  bool in_data = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Within entropy data an FF is followed by a stuffed 00, so FF C4 or FF DA there can only be a
    // real marker. A part therefore starts with the tables that its scan needs.
    if (in_data && out[i] == 0xFF && i + 1 < out.size() && (out[i + 1] == 0xC4 || out[i + 1] == 0xDA)) {
      parts.push_back(cur);
      cur.clear();
      in_data = false;
    }
    if (!in_data && out[i] == 0xFF && i + 1 < out.size() && out[i + 1] == 0xDA) {
      // The whole SOS header is copied in one go, so its parameter bytes are not searched for
      // markers. The length doesn't count the two marker bytes: with a length of 8, ten bytes are
      // copied.
      const std::size_t len = out[i + 2] << 8 | out[i + 3];
      cur.insert(cur.end(), out.begin() + static_cast<std::ptrdiff_t>(i),
                 out.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
      // Moves to the last header byte, and the loop's own step then goes on to the first byte of
      // scan data.
      i += 1 + len;
      in_data = true;
      continue;
    }
    cur.push_back(out[i]);
  }
  // No marker follows the final scan, so it has to be stored after the loop.
  parts.push_back(cur);
  return parts;
}

TEST(JpegProgressive, OneMcu420) {
  auto c = ycc(2, 2, 2, 2);
  const std::int16_t dc[4] = {10, 20, 30, 40};
  // Without their low bit these become 5, 10, 15 and 20, so all four differences are 5 and each is
  // coded as 0101, which gives 55 55.
  for (std::size_t i = 0; i < 4; ++i) c[0].blocks[i][0] = dc[i];
  c[1].blocks[0][0] = 5;
  // The low bit is dropped by an arithmetic shift, which makes -5 into -3 and not -2. Its bits are
  // then 00, and together with 010 for the 5 and two fill bits the last byte is 43.
  c[2].blocks[0][0] = -5;
  Bytes out;
  encode_progressive_without_token(out, c, 3);
  const auto parts = scans(out);
  ASSERT_EQ(parts.size(), 10u);
  EXPECT_EQ(parts[0], cat({dht(0x00, {1}, {0x03}), dht(0x01, {1}, {0x02}),
                           {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x10, 3, 0x10, 0, 0, 0x01, 0x55, 0x55, 0x43}}));
  // The four empty luma blocks become one end-of-band run. A run of 4 is symbol 20 with two extra
  // bits of 00, so the scan is 000 and five fill bits, or 1F.
  EXPECT_EQ(parts[1], cat({dht(0x10, {1}, {0x20}), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 5, 0x02, 0x1F}}));
  // DC refinement sends one raw bit for each block and so has no table before it. The four even
  // luma values give 0000 and the two odd chroma values 11, and two fill bits complete 0F.
  EXPECT_EQ(parts[6], (Bytes{0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 0, 0x10, 0x0F}));
}

TEST(JpegProgressive, LongRuns) {
  // 32,768 empty blocks: one full run of 32,767 (E0 and 14 bits), then one.
  std::vector<CompData> c = {comp(32768, 1, 1, 1, 0)};
  for (auto& b : c[0].blocks) b[0] = 8;
  Bytes out;
  encode_progressive_without_token(out, c, 1);
  const auto parts = scans(out);
  // In the second scan 00 has the code 0 and E0 the code 10. A run of 32767 is 16384 plus 16383,
  // so all 14 extra bits are ones. The single block left over adds a 0, seven fill bits follow,
  // and the full FF byte gets a stuffed 00.
  ASSERT_EQ(parts.size(), 6u);
  // Scan 2: symbols E0 and 00 only; the tables give E0 the 1-bit code 0.
  EXPECT_EQ(parts[1], cat({dht(0x10, {1, 1}, {0x00, 0xE0}),
                           {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 1, 5, 0x02},
                           // 10 (E0), fourteen 1-bits, 0 (00), fill
                           {0xBF, 0xFF, 0x00, 0x7F}}));
  // Refinement: blocks that each owe one correction bit; the 938th forces
  // the run out (symbol 90), the last 62 end the scan (symbol 50).
  std::vector<CompData> r = {comp(1000, 1, 1, 1, 0)};
  // The value 3 becomes nonzero once its second bit is sent, so in the last scan each block has no
  // new coefficient and just one correction bit. The 1000 blocks split into 938, in the range 512
  // to 1023 of symbol 90, and 62, in the range 32 to 63 of symbol 50.
  for (auto& b : r[0].blocks) b[ZIGZAG[1]] = 3;
  Bytes rout;
  encode_progressive_without_token(rout, r, 1);
  const auto rparts = scans(rout);
  ASSERT_EQ(rparts.size(), 6u);
  // Both symbols occur once, so the lower one gets the shorter code and comes first. Only the
  // table is compared here, not the bits after it.
  const Bytes head = dht(0x10, {1, 1}, {0x50, 0x90});
  EXPECT_TRUE(std::equal(head.begin(), head.end(), rparts[5].begin()));
}

TEST(JpegWholeImage, OptimisedAndProgressiveFiles) {
  for (ImageMode mode : {ImageMode::L8, ImageMode::Rgb8, ImageMode::Cmyk8}) {
    const std::size_t bpp = mode == ImageMode::L8 ? 1 : mode == ImageMode::Rgb8 ? 3 : 4;
    Bytes px(40 * 24 * bpp);
    // A regular pattern with an offset for each channel. The largest value is 199 + 3 * 9 = 226,
    // so nothing wraps in a byte.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 7 / bpp) % 200 + i % bpp * 9);
    const auto im = image(40, 24, mode, px);
    JpegEncodeOptions base;
    JpegEncodeOptions opt;
    opt.optimize = true;
    const Bytes a = encoded(im, base), b = encoded(im, opt);
    EXPECT_LT(b.size(), a.size());
    auto da = decode::decode(a, nullptr), db = decode::decode(b, nullptr);
    ASSERT_TRUE(da && db);
    // Optimised tables change only how coefficients are written and not their values, so the
    // decoded pixels must be identical while the file gets smaller.
    EXPECT_EQ(da->image.pixels, db->image.pixels);
    if (mode == ImageMode::Cmyk8) continue;
    JpegEncodeOptions prog;
    prog.progressive = true;
    const Bytes p = encoded(im, prog);
    auto dp = decode::decode(p, nullptr);
    ASSERT_TRUE(dp) << dp.error().debug();
    EXPECT_EQ(dp->image.pixels.size(), da->image.pixels.size());
    const WorkToken unlimited = WorkToken::unlimited();
    // A token, even one without a limit, must not change a single byte of the progressive or the
    // optimised file.
    EXPECT_EQ(encoded(im, prog, &unlimited), p);
    EXPECT_EQ(encoded(im, opt, &unlimited), b);
  }
}

}  // namespace
}  // namespace kestrine::codecs::jpeg::jpeg_encode_roads_test

namespace kestrine::codecs::jpeg::jpeg_encode_roads_test {
namespace {

// ---- Routes: the entry's file equals the named encoder's ----

enum class Route { Fused, FusedPlanes, Grey, Cmyk, S422, S444, Whole };

// Prepares the tables, planes and component layouts and then calls the encoder that the route
// names, so that the public entry's file can be compared with it byte for byte.
Bytes direct(Route route, const DecodedImage& im, const JpegEncodeOptions& o) {
  const std::size_t w = im.width, h = im.height;
  const bool colour = im.mode == ImageMode::Rgb8, cmyk = im.mode == ImageMode::Cmyk8;
  std::vector<QuantTable> tables{scaled_table(BASE_LUMA, o.quality)};
  if (colour) tables.push_back(scaled_table(BASE_CHROMA, o.quality));
  std::vector<QuantDivisors> d;
  for (const auto& t : tables) d.push_back(quant_divisors(t));
  // Indexes 2 and 3 both end up as 2. For colour, 0 then gives luma factors 1x1, 1 gives 2x1 and 2
  // gives 2x2, while grey and CMYK stay at 1x1 whatever the index.
  const std::uint8_t sub = std::min<std::uint8_t>(o.subsampling, 2);
  const std::uint8_t hf = colour && sub > 0 ? 2 : 1, vf = colour && sub == 2 ? 2 : 1;
  // The chroma width is padded to whole blocks but the height is only rounded up: at 4:2:0, 31 x
  // 33 gives 8 * (46 / 16) = 16 by 34 / 2 = 17.
  const std::size_t cw = 8 * ((w + 8 * hf - 1) / (8 * hf)), ch = (h + vf - 1) / vf;
  std::vector<Bytes> planes;
  if (colour) {
    auto ycc = rgb_to_ycbcr(im.pixels, w, h, nullptr);
    planes = {ycc->y, *downsample(ycc->cb, w, h, cw, ch, hf, vf, nullptr),
              *downsample(ycc->cr, w, h, cw, ch, hf, vf, nullptr)};
  } else if (cmyk) {
    auto inks = *cmyk_planes(im.pixels, w, h);
    planes.assign(inks.begin(), inks.end());
  } else {
    planes = {im.pixels};
  }
  CodecResult<Bytes> r;
  switch (route) {
    case Route::Fused:
      // This route reads the interleaved pixels and leaves the prepared planes alone, because the
      // encoder converts them itself. FusedPlanes is the same encoder fed with planes that were
      // converted beforehand.
      r = encode_baseline_420_mcu_row_streaming(Interleaved{im.pixels}, im.width, im.height, tables, d[0], d[1], o);
      break;
    case Route::FusedPlanes:
      r = encode_baseline_420_mcu_row_streaming(Planes{planes[0], planes[1], planes[2], cw, ch}, im.width, im.height,
                                                tables, d[0], d[1], o);
      break;
    case Route::Grey: r = encode_baseline_grayscale_block_row_streaming(planes[0], w, h, tables, d[0], o); break;
    case Route::Cmyk:
      r = encode_baseline_cmyk_block_row_streaming({planes[0], planes[1], planes[2], planes[3]}, w, h, tables[0],
                                                   d[0], o);
      break;
    case Route::S422:
      r = encode_baseline_422_block_row_streaming(planes[0], planes[1], planes[2], w, h, cw, ch, tables, d[0], d[1], o);
      break;
    case Route::S444:
      // This encoder takes no separate chroma width, so the planes fit only when the image width
      // is a multiple of 8. The cases that use it are 104 and 32 wide, where padding adds nothing.
      r = encode_baseline_444_block_row_streaming(planes[0], planes[1], planes[2], w, h, tables, d[0], d[1], o);
      break;
    case Route::Whole: {
      std::vector<PlaneInput> in;
      for (std::size_t c = 0; c < planes.size(); ++c) {
        CompData l;
        const std::uint8_t t = colour && c > 0 ? 1 : 0;
        l.id = cmyk ? "CMYK"[c] : static_cast<std::uint8_t>(c + 1);
        l.h = c == 0 ? hf : 1;
        l.v = c == 0 ? vf : 1;
        l.tq = l.dc_table = l.ac_table = t;
        // Only colour chroma has the reduced size, and the later CMYK planes keep the full one.
        // The pointers into d stay valid because d was filled completely before this loop.
        in.push_back({planes[c], c == 0 || !colour ? w : cw, c == 0 || !colour ? h : ch, l, &d[t]});
      }
      r = encode_whole_image(in, im.width, im.height, cmyk, tables, o, nullptr);
      break;
    }
  }
  EXPECT_TRUE(r);
  return r ? *r : Bytes{};
}

TEST(JpegEncodeRoutes, EachCaseTakesItsEncoder) {
  // The optional flags are set only when asked for, so the other cases run with them in their
  // default state.
  auto opts = [](std::uint8_t sub, std::optional<std::uint8_t> q = {}, bool optimize = false, bool prog = false) {
    JpegEncodeOptions o;
    o.subsampling = sub;
    o.quality = q;
    if (optimize) o.optimize = true;
    if (prog) o.progressive = true;
    return o;
  };
  // Neighbouring cases lie on both sides of a choice: 32 x 32 has 1024 pixels and is fused, while
  // 31 x 33 has 1023 and is coded whole. A 4:4:4 width of 100 is not whole blocks and goes to the
  // whole-image coder, as do all the cases with optimised or progressive output.
  struct Case {
    ImageMode mode;
    std::uint32_t w, h;
    JpegEncodeOptions o;
    Route route;
  } cases[] = {
      {ImageMode::Rgb8, 32, 32, opts(3), Route::Fused},
      {ImageMode::Rgb8, 31, 33, opts(3), Route::Whole},
      {ImageMode::Rgb8, 64, 64, opts(2, 25), Route::FusedPlanes},
      {ImageMode::Rgb8, 16, 16, opts(2, 25), Route::Whole},
      {ImageMode::Rgb8, 64, 64, opts(2, 0), Route::FusedPlanes},
      {ImageMode::Rgb8, 64, 64, opts(2, 200), Route::Fused},
      {ImageMode::Rgb8, 64, 8, opts(1), Route::S422},
      {ImageMode::Rgb8, 48, 8, opts(1), Route::Whole},
      {ImageMode::Rgb8, 104, 100, opts(0), Route::S444},
      {ImageMode::Rgb8, 100, 100, opts(0), Route::Whole},
      {ImageMode::Rgb8, 32, 8, opts(0), Route::S444},
      {ImageMode::Rgb8, 64, 64, opts(0, {}, true), Route::Whole},
      {ImageMode::Rgb8, 64, 64, opts(1, {}, false, true), Route::Whole},
      {ImageMode::L8, 32, 8, opts(3), Route::Grey},
      {ImageMode::L8, 33, 8, opts(3), Route::Whole},
      {ImageMode::L8, 64, 64, opts(3, {}, false, true), Route::Whole},
      {ImageMode::Cmyk8, 40, 40, opts(3), Route::Cmyk},
      {ImageMode::Cmyk8, 40, 40, opts(3, {}, true), Route::Whole},
      {ImageMode::Cmyk8, 8, 8, opts(3), Route::Whole},
  };
  unsigned seed = 40;
  for (const auto& c : cases) {
    const std::size_t bpp = c.mode == ImageMode::L8 ? 1 : c.mode == ImageMode::Rgb8 ? 3 : 4;
    const auto im = image(c.w, c.h, c.mode, noise(std::size_t{c.w} * c.h * bpp, ++seed));
    // Options and pixels are the same on both sides, so a difference means the entry chose another
    // encoder or prepared its input in another way.
    EXPECT_EQ(encoded(im, c.o), direct(c.route, im, c.o)) << c.w << "x" << c.h << " route " << int(c.route);
  }
  // Indexes 2 and 3 name one subsampling.
  const auto im = image(40, 24, ImageMode::Rgb8, noise(40 * 24 * 3, 9));
  EXPECT_EQ(encoded(im, opts(2)), encoded(im, opts(3)));
}

}  // namespace
}  // namespace kestrine::codecs::jpeg::jpeg_encode_roads_test
