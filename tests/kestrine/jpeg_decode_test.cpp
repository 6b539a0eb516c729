#include <gtest/gtest.h>

#include <limits>

#include "jpeg_test_util.h"
#include "kestrine/codecs/jpeg/decode.h"
#include "kestrine/codecs/jpeg/inspect.h"
#include "kestrine/lib.h"

namespace kestrine::codecs::jpeg::jpeg_decode_test {
namespace {

using namespace jpeg_test;

JpegDecoded decoded(const Bytes& data, const WorkToken* token = nullptr) {
  auto r = decode::decode(data, token);
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? std::move(*r) : JpegDecoded{};
}

std::string failure(const Bytes& data) {
  auto r = decode::decode(data, nullptr);
  return r ? "decoded" : r.error().debug();
}

// Sample at (x, y) of a grey image.
std::uint8_t at(const DecodedImage& im, std::uint32_t x, std::uint32_t y) {
  return im.pixels[std::size_t{y} * im.width + x];
}

struct PeerCase {
  const char* jpeg;
  const char* pnm;
  ImageMode mode;
};

class JpegPeerFixtures : public testing::TestWithParam<PeerCase> {};

// The fixtures' PNM files are the peer decoder's accurate-integer output.
TEST_P(JpegPeerFixtures, DecodeEqualsPeer) {
  const auto& c = GetParam();
  auto d = decoded(fixture(c.jpeg));
  EXPECT_EQ(d.image.mode, c.mode);
  EXPECT_EQ(d.image.width, 17u);
  EXPECT_EQ(d.image.height, 13u);
  EXPECT_EQ(d.image.pixels, pnm_samples(c.pnm));
  EXPECT_TRUE(d.image.validate());
}

INSTANTIATE_TEST_SUITE_P(Files, JpegPeerFixtures,
                         testing::Values(PeerCase{"grey.jpg", "grey.pnm", ImageMode::L8},
                                         PeerCase{"rgb_444.jpg", "rgb_444.pnm", ImageMode::Rgb8},
                                         PeerCase{"rgb_420_restart.jpg", "rgb_420_restart.pnm", ImageMode::Rgb8},
                                         PeerCase{"rgb_420_progressive.jpg", "rgb_420_progressive.pnm",
                                                  ImageMode::Rgb8}));

TEST(JpegDecode, OnePixelGrey) {
  BitSink b;
  dc_only_block(b, 5);
  auto d = decoded(cat({grey_header(1, 1), sos(), b.flush(), EOI}));
  EXPECT_EQ(d.image.mode, ImageMode::L8);
  EXPECT_EQ(d.image.pixels, Bytes{133});
}

TEST(JpegDecode, SeventeenWideWithTwoByTwoLuma) {
  // 2x2 sampling on the only component: 3 x 2 blocks coded, MCUs of 16.
  BitSink b;
  for (int i = 0; i < 6; ++i) dc_only_block(b, i == 0 ? 10 : 10);
  auto d = decoded(cat({grey_header(17, 9, 0x22), sos(), b.flush(), EOI}));
  ASSERT_EQ(d.image.pixels.size(), 17u * 9);
  // Predictor adds 10 per block along the non-interleaved raster of 3 x 2.
  EXPECT_EQ(at(d.image, 0, 0), 138);
  EXPECT_EQ(at(d.image, 8, 0), 148);
  EXPECT_EQ(at(d.image, 16, 0), 158);
  EXPECT_EQ(at(d.image, 16, 8), 188);
}

TEST(JpegDecode, RestartIntervalWithoutMarkersDecodesOnlyTheFirst) {
  BitSink b;
  dc_only_block(b, 20);
  dc_only_block(b, 20);
  auto d = decoded(cat({grey_header(16, 8), dri(1), sos(), b.flush(), EOI}));
  EXPECT_EQ(at(d.image, 0, 0), 148);
  EXPECT_EQ(at(d.image, 15, 7), 128);
}

TEST(JpegDecode, TruncatedSegmentLeavesOnlyItsIntervalTail) {
  // Intervals of three blocks; the second segment holds one block only.
  BitSink b;
  Bytes scan;
  for (int i = 0; i < 3; ++i) dc_only_block(b, 10);
  scan = b.flush();
  scan.insert(scan.end(), {0xFF, 0xD0});
  dc_only_block(b, 30);
  Bytes second = b.flush();
  scan.insert(scan.end(), second.begin(), second.end());
  scan.insert(scan.end(), {0xFF, 0xD1});
  for (int i = 0; i < 3; ++i) dc_only_block(b, 5);
  Bytes third = b.flush();
  scan.insert(scan.end(), third.begin(), third.end());
  auto d = decoded(cat({grey_header(72, 8), dri(3), sos(), scan, EOI}));
  const std::uint8_t expect_first[] = {138, 148, 158};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(at(d.image, 8 * i, 0), expect_first[i]);
  EXPECT_EQ(at(d.image, 24, 0), 158);  // predictor reset: 0 + 30
  EXPECT_EQ(at(d.image, 40, 0), 128);  // the tail after the exhausted block
  const std::uint8_t expect_third[] = {133, 138, 143};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(at(d.image, 48 + 8 * i, 0), expect_third[i]);
}

// Five block rows of two blocks, intervals of three: the rows are decoded
// and converted a few at a time, and every block no interval reached keeps
// its mid-grey across the row boundaries.
TEST(JpegDecode, IntervalsAcrossBlockRows) {
  BitSink b;
  Bytes scan;
  auto segment = [&](std::initializer_list<int> diffs, bool marker, std::uint8_t n) {
    for (int d : diffs) dc_only_block(b, d);
    const Bytes bytes = b.flush();
    scan.insert(scan.end(), bytes.begin(), bytes.end());
    if (marker) scan.insert(scan.end(), {0xFF, n});
  };
  segment({10, 10, 10}, true, 0xD0);
  segment({30}, true, 0xD1);  // a short interval: block 4 reads the fill bits, 5 stays grey
  segment({5, 5, 5}, false, 0);  // the fourth interval never comes
  auto d = decoded(cat({grey_header(16, 40), dri(3), sos(), scan, EOI}));
  const int expect[10] = {138, 148, 158, 158, -1, 128, 133, 138, 143, 128};
  for (int i = 0; i < 10; ++i) {
    if (expect[i] < 0) continue;
    EXPECT_EQ(at(d.image, 8 * (i % 2), 8 * (i / 2)), expect[i]) << "block " << i;
    EXPECT_EQ(at(d.image, 8 * (i % 2) + 7, 8 * (i / 2) + 7), expect[i]) << "block " << i;
  }
}

TEST(JpegDecode, MetadataAndConsumedCount) {
  BitSink b;
  dc_only_block(b, 0);
  const Bytes app1 = seg(0xE1, Bytes(98, 0x5A));
  const Bytes data = cat({SOI, app1, grey_header(8, 8), sos(), b.flush(), EOI});
  // grey_header carries its own SOI; the file keeps only the first.
  Bytes file = cat({SOI, app1, Bytes(data.begin() + 2 + app1.size() + 2, data.end())});
  auto d = decoded(file);
  ASSERT_EQ(d.image.metadata.size(), 1u);
  EXPECT_EQ(d.image.metadata[0].key, Bytes{0xE1});
  EXPECT_EQ(d.image.metadata[0].value.size(), 98u);
  EXPECT_EQ(d.consumed, file.size());

  file.insert(file.end(), {1, 2, 3});
  auto out = kestrine::decode(file);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->diagnostics.size(), 1u);
  EXPECT_EQ(out->diagnostics[0].code, "trailing_input");
  EXPECT_EQ(out->diagnostics[0].offset, file.size() - 3);
}

TEST(JpegDecode, CmykIsInvertedExactlyWithAnAdobeSegment) {
  Bytes with = fixture("cmyk.jpg");
  ASSERT_EQ(with[3], 0xEE);  // the APP14 segment comes first
  ASSERT_EQ(with[17], 2);    // its transform byte: YCCK
  with[17] = 0;              // the same samples, marked as plain CMYK
  const std::size_t len = (with[4] << 8) | with[5];
  Bytes without(with.begin(), with.begin() + 2);
  without.insert(without.end(), with.begin() + 4 + static_cast<std::ptrdiff_t>(len), with.end());
  auto a = decoded(with), b = decoded(without);
  EXPECT_EQ(a.image.mode, ImageMode::Cmyk8);
  ASSERT_EQ(a.image.pixels.size(), 17u * 13 * 4);
  ASSERT_EQ(b.image.pixels.size(), a.image.pixels.size());
  for (std::size_t i = 0; i < a.image.pixels.size(); ++i)
    ASSERT_EQ(a.image.pixels[i], 255 - b.image.pixels[i]) << i;
}

TEST(JpegDecode, Refusals) {
  BitSink b;
  dc_only_block(b, 0);
  const Bytes scan = b.flush();
  // 65535 x 65535 in a few hundred bytes.
  EXPECT_EQ(failure(cat({grey_header(65535, 65535), sos(), scan, EOI})),
            "Dimensions(\"JPEG dimensions exceed Quarne's decompression-bomb limit\")");
  EXPECT_EQ(failure(cat({SOI, sof(0xC0, 8, 8, {{1, 0x11, 0}}), sos(), scan, EOI})),
            "Malformed(\"missing JPEG quantization table\")");
  EXPECT_EQ(failure(cat({SOI, dqt(0, 8), sof(0xC0, 8, 8, {{1, 0x11, 0}}), sos(), scan, EOI})),
            "Malformed(\"missing JPEG DC Huffman table\")");
  EXPECT_EQ(failure(cat({grey_header(8, 8), sos(), scan, seg(0xFE, {1}), EOI})),
            "Malformed(\"JPEG contains no entropy segment\")");
  // Chroma with more samples than luma, and 3 x 1 chroma under 2 x 1 luma.
  for (std::uint8_t chroma : {std::uint8_t{0x22}, std::uint8_t{0x31}})
    EXPECT_EQ(failure(cat({SOI, dqt(0, 8), sof(0xC0, 8, 8, {{1, 0x21, 0}, {2, chroma, 0}, {3, chroma, 0}}),
                           dht(0x00, std_tables::DC_LUMA), dht(0x10, std_tables::AC_LUMA), sos(), scan, EOI})),
              "Malformed(\"unsupported JPEG sampling layout\")");
  // Four 4x4 components interleaved: 64 blocks per MCU.
  EXPECT_EQ(failure(cat({SOI, dqt(0, 8),
                         sof(0xC0, 8, 8, {{1, 0x44, 0}, {2, 0x44, 0}, {3, 0x44, 0}, {4, 0x44, 0}}),
                         dht(0x00, std_tables::DC_LUMA), dht(0x10, std_tables::AC_LUMA),
                         seg(0xDA, {4, 1, 0, 2, 0, 3, 0, 4, 0, 0, 63, 0}), scan, EOI})),
            "Malformed(\"JPEG scan has more than 16 blocks per MCU\")");
  // A DC table whose one code "0" stands for category 16.
  Bytes dc16 = {0x00, 1};
  dc16.insert(dc16.end(), 15, 0);
  dc16.push_back(16);
  EXPECT_EQ(failure(cat({SOI, dqt(0, 8), sof(0xC0, 8, 8, {{1, 0x11, 0}}), seg(0xC4, dc16),
                         dht(0x10, std_tables::AC_LUMA), sos(), {0x00}, EOI})),
            "Malformed(\"baseline block: invalid JPEG DC coefficient category\")");
}

// Progressive grey 112 x 8 (14 blocks): a DC scan of zero differences, then
// an AC scan whose table has "0" = run 0 size 1 and "1" = end-of-band run 3.
Bytes progressive_file(const Bytes& ac_bits) {
  Bytes ac_table = {0x10, 2};
  ac_table.insert(ac_table.end(), 15, 0);
  ac_table.insert(ac_table.end(), {0x01, 0x30});
  return cat({SOI, dqt(0, 8), sof(0xC2, 112, 8, {{1, 0x11, 0}}), dht(0x00, std_tables::DC_LUMA),
              sos(0, 0, 0), {0x00, 0x00, 0x00, 0x0F}, seg(0xC4, ac_table), sos(1, 63, 0), ac_bits, EOI});
}

TEST(JpegProgressive, EndOfBandRunSkipsTheNextBlocks) {
  // Block 0: +1 at position 1, then run 3 with bits 101 = 12 more blocks;
  // block 13: -1 at position 1, then run 3 with bits 000.
  auto d = decoded(progressive_file({0x74, 0x8F}));
  ASSERT_EQ(d.image.pixels.size(), 112u * 8);
  EXPECT_GT(at(d.image, 0, 0), 128);
  EXPECT_LT(at(d.image, 7, 0), 128);
  for (std::uint32_t x = 8; x < 104; ++x) ASSERT_EQ(at(d.image, x, 3), 128) << x;
  EXPECT_LT(at(d.image, 104, 0), 128);
  EXPECT_EQ(at(d.image, 104, 0) + at(d.image, 0, 0), 256);
}

TEST(JpegProgressive, Failures) {
  EXPECT_EQ(failure(cat({SOI, dqt(0, 8), sof(0xC2, 8, 8, {{1, 0x11, 0}}), sos(0, 0, 0), {0x00}, EOI})),
            "Malformed(\"missing progressive JPEG DC Huffman table\")");
  // Quantisation is looked up only after every scan was read.
  EXPECT_EQ(failure(cat({SOI, sof(0xC2, 8, 8, {{1, 0x11, 0}}), dht(0x00, std_tables::DC_LUMA),
                         sos(0, 0, 0), {0x3F}, EOI})),
            "Malformed(\"missing JPEG quantization table\")");
  // The same file cut before EOI never completes its marker stream.
  const Bytes whole = progressive_file({0x74, 0x8F});
  const Bytes cut(whole.begin(), whole.end() - 2);
  EXPECT_NE(failure(cut).find("JPEG marker stream ended unexpectedly"), std::string::npos);
}

TEST(JpegInspect, BombLimitAndHeader) {
  BitSink b;
  dc_only_block(b, 0);
  auto big = jpeg::inspect::inspect(cat({grey_header(65535, 65535), sos(), b.flush(), EOI}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().debug(),
            "Dimensions(\"JPEG dimensions exceed Quarne's decompression-bomb limit\")");
  auto ok = jpeg::inspect::inspect(fixture("cmyk.jpg"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->mode, ImageMode::Cmyk8);
  EXPECT_EQ(ok->width, 17u);
}

TEST(JpegDecode, EveryProperPrefixFails) {
  for (const char* name : {"rgb_420_restart.jpg", "rgb_420_progressive.jpg", "grey.jpg"}) {
    const Bytes f = fixture(name);
    for (std::size_t n = 0; n < f.size(); ++n) {
      const Bytes prefix(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_FALSE(decode::decode(prefix, nullptr)) << name << " " << n;
    }
  }
}

// Entry steps: one in the dispatcher, three in the driver; then one per
// restart segment and one per 1024 MCUs.
TEST(JpegDecode, WorkBudgetCountsTheDriverSteps) {
  BitSink b;
  Bytes scan;
  for (int i = 0; i < 2048; ++i) {
    dc_only_block(b, 0);
    if (i == 1023) {
      scan = b.flush();
      scan.insert(scan.end(), {0xFF, 0xD0});
    }
  }
  Bytes rest = b.flush();
  scan.insert(scan.end(), rest.begin(), rest.end());
  const Bytes file = cat({grey_header(8 * 2048, 8), dri(1024), sos(), scan, EOI});
  const std::uint64_t steps = 4 + 2 + 2;
  ASSERT_TRUE(decode_selected_after_policy_checks(file, ImageFormat::Jpeg, steps));
  auto over = decode_selected_after_policy_checks(file, ImageFormat::Jpeg, steps - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ImageError::Kind::LimitExceeded);
  EXPECT_EQ(over.error().resource, ResourceLimit::DecodeWorkUnits);

  auto plain = decode_selected_after_policy_checks(file, ImageFormat::Jpeg, std::nullopt);
  auto unlimited = decode_selected_after_policy_checks(file, ImageFormat::Jpeg,
                                                       std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(plain && unlimited);
  EXPECT_EQ(plain->image.pixels, unlimited->image.pixels);

  WorkToken token = WorkToken::unlimited();
  token.cells->callback = [](std::uint64_t step) { return step == 5; };
  auto cancelled = decode::decode(file, &token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, CodecError::Kind::Cancelled);
}

}  // namespace
}  // namespace kestrine::codecs::jpeg::jpeg_decode_test
