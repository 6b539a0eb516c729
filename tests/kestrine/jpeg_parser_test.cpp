/*
 * Feeds hand-built JPEG streams to parse_jpeg and checks the exact error text, the offsets it
 * reports and the tables it keeps. Most streams put the segments under test between SOI and the
 * valid tail from grey_body, so the outcome hinges on what was put in front. Two tests go further
 * and compare the parse with the full decoder or with the header inspector. The last group skips
 * the parser and drives the Huffman table, the bit reader and the entropy segment splitter
 * directly on small byte arrays.
 */
#include <gtest/gtest.h>

#include "jpeg_test_util.h"
#include "kestrine/codecs/jpeg/decode.h"
#include "kestrine/codecs/jpeg/decode/entropy.h"
#include "kestrine/codecs/jpeg/decode/parser.h"
#include "kestrine/codecs/jpeg/inspect.h"

namespace kestrine::codecs::jpeg::jpeg_parser_test {
namespace {

using namespace jpeg_test;

// A complete one-block grey file after its SOI.
Bytes grey_body() {
  // SOI is left out so that a test can place its own segments ahead of this body. The frame is 8x8
  // with one component, and its tables go into slot 0, replacing whatever an earlier segment put
  // there.
  BitSink b;
  dc_only_block(b, 0);
  return cat({dqt(0, 8), sof(0xC0, 8, 8, {{1, 0x11, 0}}), dht(0x00, std_tables::DC_LUMA),
              dht(0x10, std_tables::AC_LUMA), sos(), b.flush(), EOI});
}

// The debug field holds the whole printed error, so a case pins the offset and the minimum byte
// count as well as the message.
struct ErrorCase {
  const char* name;
  Bytes data;
  std::string debug;
};

class JpegParserErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(JpegParserErrors, Reports) {
  auto r = parse_jpeg(GetParam().data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), GetParam().debug);
}

// Builds the text of an error wrapped with its place. The offset is that of the offending
// segment's marker: 2 directly after SOI, and 15 when a one-component frame header of 13 bytes
// comes between. Cases that don't use this expect the bare error.
std::string at(const std::string& inner, int offset, const char* id) {
  return "At { error: " + inner + ", offset: " + std::to_string(offset) + ", identity: \"" + id +
         "\" }";
}

// Lengths count their own two bytes, so a restart interval segment of length 3 has one byte left
// for a two-byte interval and must give this error, although more data follows.
const std::string OVERRUN = "Malformed(\"JPEG marker segment overruns its declared length\")";

// The minimum in NeedMoreData is a total size from the start of the data. For metadata_payload the
// length field sits at 4 and declares 16, hence 20; for dht_values the data has 24 bytes and one
// more is wanted, hence 25. The sof1_only case shows that marker 0xC1 is not taken as a frame
// header, so the scan after it counts as coming too early.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegParserErrors,
    testing::Values(
        ErrorCase{"soi_only", SOI,
                  at("NeedMoreData { message: \"JPEG marker stream ended unexpectedly\", minimum: 3 }", 2,
                     "jpeg_marker")},
        ErrorCase{"short", {0xFF}, "NeedMoreData { message: \"truncated JPEG 16-bit field\", minimum: 2 }"},
        ErrorCase{"bad_soi", {0xFF, 0xD9}, "Malformed(\"invalid JPEG SOI marker\")"},
        ErrorCase{"sof1_only",
                  cat({SOI, dqt(0, 8), sof(0xC1, 8, 8, {{1, 0x11, 0}}), sos(), EOI}),
                  "Malformed(\"JPEG scan precedes the frame header\")"},
        ErrorCase{"eoi_before_scan", cat({SOI, EOI}), "Malformed(\"JPEG contains no scan\")"},
        ErrorCase{"tem", cat({SOI, {0xFF, 0x01}}), "Malformed(\"unexpected JPEG TEM marker\")"},
        ErrorCase{"duplicate_frame",
                  cat({SOI, sof(0xC0, 8, 8, {{1, 0x11, 0}}), sof(0xC2, 8, 8, {{1, 0x11, 0}})}),
                  "Malformed(\"duplicate JPEG frame header\")"},
        ErrorCase{"precision", cat({SOI, seg(0xC0, {12, 0, 8, 0, 8, 1, 1, 0x11, 0})}),
                  at("Malformed(\"unsupported JPEG sample precision\")", 2, "jpeg_sof")},
        ErrorCase{"sampling", cat({SOI, sof(0xC0, 8, 8, {{1, 0x15, 0}})}),
                  at("Malformed(\"invalid JPEG sampling factor\")", 2, "jpeg_sof")},
        ErrorCase{"two_components", cat({SOI, seg(0xC0, {8, 0, 8, 0, 8, 2, 1, 0x11, 0, 2, 0x11, 0})}),
                  at("Malformed(\"unsupported JPEG component count\")", 2, "jpeg_sof")},
        ErrorCase{"unknown_component",
                  cat({SOI, sof(0xC0, 8, 8, {{1, 0x11, 0}}), seg(0xDA, {1, 9, 0, 0, 63, 0})}),
                  at("Malformed(\"JPEG scan references an unknown component\")", 15, "jpeg_sos")},
        ErrorCase{"no_eoi", cat({SOI, sof(0xC0, 8, 8, {{1, 0x11, 0}}), sos(), {1, 2, 3}}),
                  at("Malformed(\"JPEG entropy stream has no EOI marker\")", 15, "jpeg_sos")},
        ErrorCase{"metadata_payload", cat({SOI, {0xFF, 0xE1, 0x00, 0x10, 1, 2}}),
                  at("NeedMoreData { message: \"truncated JPEG metadata marker payload\", minimum: 20 }",
                     2, "jpeg_metadata")},
        ErrorCase{"app14_payload", cat({SOI, {0xFF, 0xEE, 0x00, 0x10, 1, 2}}),
                  "NeedMoreData { message: \"truncated JPEG APP14 payload\", minimum: 20 }"},
        ErrorCase{"marker_code", cat({SOI, {0x00, 0xFF}}),
                  at("NeedMoreData { message: \"truncated JPEG marker code\", minimum: 5 }", 2,
                     "jpeg_marker")},
        // The segment claims more than the data holds: truncated, not malformed.
        ErrorCase{"dht_values", cat({SOI, {0xFF, 0xC4, 0x00, 0x20, 0x00, 5}, Bytes(15, 0), {1}}),
                  at("NeedMoreData { message: \"truncated JPEG byte\", minimum: 25 }", 2, "jpeg_dht")},
        // Fields past the end of a segment the data holds whole.
        ErrorCase{"dqt_16bit_in_8bit_segment",
                  cat({SOI, {0xFF, 0xDB, 0x00, 0x43, 0x10}, Bytes(64, 1), grey_body()}),
                  at(OVERRUN, 2, "jpeg_dqt")},
        ErrorCase{"dht_values_past_segment",
                  cat({SOI, {0xFF, 0xC4, 0x00, 0x14, 0x00, 5}, Bytes(15, 0), {1}, grey_body()}),
                  at(OVERRUN, 2, "jpeg_dht")},
        ErrorCase{"sof_components_past_segment",
                  cat({SOI, {0xFF, 0xC0, 0x00, 0x08, 8, 0, 8, 0, 8, 1, 1, 0x11, 0}, grey_body()}),
                  at(OVERRUN, 2, "jpeg_sof")},
        ErrorCase{"dri_interval_past_segment", cat({SOI, {0xFF, 0xDD, 0x00, 0x03, 0x00, 0x01}, grey_body()}),
                  at(OVERRUN, 2, "jpeg_dri")},
        ErrorCase{"sos_header_past_segment",
                  cat({SOI, sof(0xC0, 8, 8, {{1, 0x11, 0}}), {0xFF, 0xDA, 0x00, 0x06, 1, 1, 0, 0, 63, 0}, EOI}),
                  at(OVERRUN, 15, "jpeg_sos")},
        ErrorCase{"sos_segment_past_data",
                  cat({SOI, sof(0xC0, 8, 8, {{1, 0x11, 0}}), {0xFF, 0xDA, 0x00, 0x10, 1, 1, 0, 0, 63, 0}}),
                  at("NeedMoreData { message: \"JPEG marker stream ended unexpectedly\", minimum: 26 }", 15,
                     "jpeg_sos")},
        ErrorCase{"dqt_id", cat({SOI, seg(0xDB, {0x04})}),
                  at("Malformed(\"invalid JPEG quantization table id\")", 2, "jpeg_dqt")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JpegParser, EmptySegmentsAndGarbageAreSteppedOver) {
  // Length 0 and 1 segments, stray bytes and fill bytes between markers.
  const Bytes data = cat({SOI, {0xFF, 0xE1, 0x00, 0x00, 0xFF, 0xE2, 0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF},
                          seg(0xFE, {'h', 'i'}), grey_body()});
  auto info = parse_jpeg(data);
  ASSERT_TRUE(info) << info.error().debug();
  // Only the comment segment is recorded; the two segments whose lengths are too small to cover
  // the length field itself leave no entry.
  ASSERT_EQ(info->segments.size(), 1u);
  EXPECT_EQ(info->segments[0], (MetadataEntry{{0xFE}, {'h', 'i'}}));
  EXPECT_EQ(info->width, 8);
  // The entropy data ends at the first byte of the EOI marker, two bytes before the end of the
  // stream.
  EXPECT_EQ(info->entropy_end, data.size() - 2);
}

// A segment with `extra` bytes appended inside its declared length.
Bytes padded(Bytes segment, const Bytes& extra) {
  // The declared length leaves out the two marker bytes but includes itself. A 13-byte frame
  // header with 4 extra bytes gets 13 - 2 + 4 = 15. The segment must begin with a marker and a
  // length, and the sum must fit in 16 bits.
  const std::size_t n = segment.size() - 2 + extra.size();
  segment[2] = static_cast<std::uint8_t>(n >> 8);
  segment[3] = static_cast<std::uint8_t>(n);
  segment.insert(segment.end(), extra.begin(), extra.end());
  return segment;
}

// Every segment occupies its declared length, whatever its fields take:
// bytes left over inside a frame header, restart interval or scan header
// are stepped over, even where they look like markers. SOI stands alone.
TEST(JpegParser, SegmentsEndWhereTheirLengthsSay) {
  BitSink b;
  dc_only_block(b, 16);
  // The padding imitates a progressive frame, an end of image and another scan. A parser that
  // resumed right after the last field it read would act on these, for instance by reporting a
  // duplicate frame header.
  const Bytes head = cat({SOI, {0xFF, 0xD8}, dqt(0, 8), padded(sof(0xC0, 8, 8, {{1, 0x11, 0}}), {0xFF, 0xC2, 0, 0}),
                          padded(dri(0), {0xFF, 0xD9}), dht(0x00, std_tables::DC_LUMA),
                          dht(0x10, std_tables::AC_LUMA), padded(sos(), {0xFF, 0xDA})});
  const Bytes data = cat({head, b.flush(), EOI});
  auto info = parse_jpeg(data);
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->width, 8);
  EXPECT_EQ(info->component_count, 1);
  // The scan data starts after the padding of the scan header, so those bytes never reach the
  // entropy decoder.
  EXPECT_EQ(info->entropy_start, head.size());
  EXPECT_EQ(info->entropy_end, data.size() - 2);
  auto decoded = decode::decode(data, nullptr);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  // A DC value of 16 times the quantizer 8 is 128; the transform divides by 8 and adds 128, giving
  // 144 for all 64 samples.
  EXPECT_EQ(decoded->image.pixels, Bytes(64, 144));
}

// The header inspector steps from segment to segment by their lengths; the
// parser must meet the same frame header or fail, never decode another.
TEST(JpegParser, DecodesTheFrameTheInspectorReportsOrNone) {
  // This frame differs from the one in grey_body in size and component count, so taking one for
  // the other shows up in the comparisons below.
  const Bytes cmyk = sof(0xC0, 30, 20, {{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}});
  Bytes hidden_in_dri = padded(dri(0), cmyk);
  // In the dqt case length 0x43 is 67: two length bytes, one id byte and 64 values. A 16-bit table
  // needs 128 bytes, and 64 + 22 for the frame + 42 filler is exactly that, so an unchecked read
  // would land neatly on grey_body. In the soi case the two bytes after the marker would, as a
  // length, cover exactly the frame.
  struct Case {
    const char* name;
    Bytes data;
    bool parses;
  } cases[] = {
      // A 16-bit table in a segment sized for 8 bits would swallow the frame.
      {"dqt", cat({SOI, {0xFF, 0xDB, 0x00, 0x43, 0x10}, Bytes(64, 1), cmyk, Bytes(42, 1), grey_body()}), false},
      {"dri", cat({SOI, hidden_in_dri, grey_body()}), true},
      // Read with a length, a stray SOI would step over the frame after it.
      {"soi", cat({SOI, {0xFF, 0xD8, 0x00, static_cast<std::uint8_t>(cmyk.size() + 2)}, cmyk, grey_body()}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = inspect::inspect(c.data);
    ASSERT_TRUE(seen) << seen.error().debug();
    auto parsed = parse_jpeg(c.data);
    ASSERT_EQ(parsed.has_value(), c.parses);
    // A refused parse satisfies the rule, so only the dri case goes on to compare the two results.
    if (!parsed) continue;
    EXPECT_EQ(parsed->width, seen->width);
    EXPECT_EQ(parsed->height, seen->height);
    EXPECT_EQ(seen->mode, ImageMode::L8);
    EXPECT_EQ(parsed->component_count, 1);
  }
}

TEST(JpegParser, StandardTablesAreSharedAndChangedOnesArePrivate) {
  // Flipping one bit of the last byte alters a single symbol value and leaves the code counts
  // alone, so sharing must depend on the values too. The table goes into AC slot 1, which
  // grey_body does not touch.
  Bytes changed = dht(0x11, std_tables::AC_LUMA);
  changed.back() ^= 1;
  const Bytes data = cat({SOI, dht(0x10, std_tables::AC_LUMA), dht(0x00, std_tables::DC_CHROMA), changed,
                          grey_body()});
  auto info = parse_jpeg(data);
  ASSERT_TRUE(info);
  // grey_body redefines slot 0 of both classes with the luminance tables.
  EXPECT_EQ(info->ac_tables[0].get(), std_tables::get(std_tables::AC_LUMA).get());
  EXPECT_EQ(info->dc_tables[0].get(), std_tables::get(std_tables::DC_LUMA).get());
  // A null pointer would also differ from both standard tables, so its presence is checked first.
  ASSERT_TRUE(info->ac_tables[1]);
  EXPECT_NE(info->ac_tables[1].get(), std_tables::get(std_tables::AC_LUMA).get());
  EXPECT_NE(info->ac_tables[1].get(), std_tables::get(std_tables::AC_CHROMA).get());
}

TEST(JpegParser, Adobe14NeedsLength14) {
  // These 12 bytes plus the two length bytes make 14, and the last one is the transform. One byte
  // less still leaves a metadata entry but no transform.
  Bytes adobe = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2};
  auto short_one = parse_jpeg(cat({SOI, seg(0xEE, Bytes(adobe.begin(), adobe.end() - 1)), grey_body()}));
  ASSERT_TRUE(short_one);
  EXPECT_FALSE(short_one->adobe_transform);
  EXPECT_EQ(short_one->segments.size(), 1u);
  auto full = parse_jpeg(cat({SOI, seg(0xEE, adobe), grey_body()}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->adobe_transform, 2);
}

TEST(JpegParser, ProgressiveScansSnapshotTheirTables) {
  // Neither byte is 0xFF, so each scan ends only at the marker that follows it.
  const Bytes scan = {0x00, 0x3F};  // arbitrary entropy bytes
  // The second table definition reuses DC slot 0, and the restart interval is set only between the
  // scans. If scans referred to the parser's current state, the first would show the chrominance
  // table and interval 3.
  const Bytes data = cat({SOI, dqt(0, 8), sof(0xC2, 8, 8, {{1, 0x11, 0}}), dht(0x00, std_tables::DC_LUMA),
                          sos(0, 0, 0), scan, dri(3), dht(0x00, std_tables::DC_CHROMA), sos(0, 0, 0x10),
                          scan, EOI, {0xAA}});
  auto info = parse_jpeg(data);
  ASSERT_TRUE(info) << info.error().debug();
  ASSERT_EQ(info->scans.size(), 2u);
  EXPECT_EQ(info->scans[0].dc_tables[0].get(), std_tables::get(std_tables::DC_LUMA).get());
  EXPECT_EQ(info->scans[1].dc_tables[0].get(), std_tables::get(std_tables::DC_CHROMA).get());
  EXPECT_EQ(info->scans[0].restart_interval, 0);
  EXPECT_EQ(info->scans[1].restart_interval, 3);
  // The high half of the last scan header byte, 0x10, is ah.
  EXPECT_EQ(info->scans[1].ah, 1);
  EXPECT_EQ(info->scans[0].data_end - info->scans[0].data_start, 2u);
  // Two EOI bytes and one stray byte follow the last scan; what comes after EOI is not an error.
  EXPECT_EQ(info->entropy_end, data.size() - 3);
}

// --- entropy layer ---

TEST(JpegEntropy, OverfullTableDecodesNothing) {
  // Length 1 has room for two codes, 0 and 1, but three are claimed. Building still returns a
  // table, and the error appears only on decoding.
  const std::uint8_t counts[16] = {3};
  const std::uint8_t values[3] = {1, 2, 3};
  auto t = HuffTable::build(std::span<const std::uint8_t, 16>(counts, 16), values);
  const Bytes data = {0x00, 0x00};
  BitReader r(data, 0, data.size());
  auto s = r.decode(*t);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().debug(), "Malformed(\"invalid empty JPEG Huffman table\")");
}

TEST(JpegEntropy, UnmatchedPatternDecodesAsSymbolZero) {
  // One code of length 1 ("0"): all-ones never matches.
  const std::uint8_t counts[16] = {1};
  const std::uint8_t values[1] = {7};
  auto t = HuffTable::build(std::span<const std::uint8_t, 16>(counts, 16), values);
  const Bytes data = {0xFE, 0x00, 0x00, 0x00};
  BitReader r(data, 0, data.size());
  EXPECT_EQ(r.decode(*t).value(), 0);
  // All four bytes are buffered by the first decode, and count is the number of bits left: 15
  // after the miss.
  EXPECT_EQ(r.count, 32 - 17);  // the miss consumes 17 bits
  // The bits left are zeros, so the next one matches the code "0" and decoding carries on after
  // the miss.
  EXPECT_EQ(r.decode(*t).value(), 7);
}

TEST(JpegEntropy, StuffingAndFillBytesGiveOneFF) {
  for (const Bytes& data : {Bytes{0xFF, 0x00, 0x12}, Bytes{0xFF, 0xFF, 0x00, 0x12}}) {
    BitReader r(data, 0, data.size());
    EXPECT_EQ(r.get(8), 0xFFu);
    EXPECT_EQ(r.get(8), 0x12u);
    // Reading exactly up to the end does not set the flag; only asking for bits that aren't there
    // does.
    EXPECT_FALSE(r.exhausted);
    EXPECT_EQ(r.get(4), 0u);  // zero bits past the end
    EXPECT_TRUE(r.exhausted);
  }
}

TEST(JpegEntropy, ReaderStopsAtAMarker) {
  const Bytes data = {0xAB, 0xFF, 0xD0, 0xCD};
  BitReader r(data, 0, data.size());
  EXPECT_EQ(r.get(8), 0xABu);
  // The marker ends the data: zero bits come back, and the 0xCD behind it is not delivered.
  EXPECT_EQ(r.get(8), 0u);
  EXPECT_TRUE(r.exhausted);
}

TEST(JpegEntropy, Segments) {
  using P = std::vector<std::pair<std::size_t, std::size_t>>;
  const Bytes two = {1, 2, 0xFF, 0xD0, 3, 4, 0xFF, 0xD9};
  // Each pair is a start and an end offset, with the end excluded. The restart marker at 2 and 3
  // belongs to neither segment, and eoi is the offset of the final marker.
  auto s = extract_entropy_segments(two, 0, two.size());
  EXPECT_EQ(s.list, (P{{0, 2}, {4, 6}}));
  EXPECT_EQ(s.eoi, 6u);
  // Two adjacent restart markers enclose an empty segment, which is kept as {3, 3} so that later
  // segments don't move up a place. The list may begin with marker D7, and no EOI is needed.
  const Bytes empty_between = {1, 0xFF, 0xD7, 0xFF, 0xD0, 2};
  EXPECT_EQ(extract_entropy_segments(empty_between, 0, empty_between.size()).list,
            (P{{0, 1}, {3, 3}, {5, 6}}));
  // A marker other than restart or EOI discards the whole list, including the byte before it.
  const Bytes dht_inside = {1, 0xFF, 0xC4, 2};
  EXPECT_TRUE(extract_entropy_segments(dht_inside, 0, dht_inside.size()).list.empty());
  // Stuffed and fill bytes stay within the segment, so offsets refer to the raw bytes.
  const Bytes stuffed = {1, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 2};
  EXPECT_EQ(extract_entropy_segments(stuffed, 0, stuffed.size()).list, (P{{0, 7}}));
  const Bytes at_eoi = {0xFF, 0xD9};
  // An empty range gives one empty segment, unlike the empty list for a stray marker.
  s = extract_entropy_segments(at_eoi, 0, 0);
  EXPECT_EQ(s.list, (P{{0, 0}}));
}

}  // namespace
}  // namespace kestrine::codecs::jpeg::jpeg_parser_test
