#include <cstring>

#include "gastrel/font.h"
#include "support.h"

namespace detect_test {
namespace {

using namespace gastrel;
using namespace gastrel_test;

using namespace std::literals;

ByteVec bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

ByteVec pfb(std::uint32_t segment_length, std::string_view text) {
  Be b;
  b.u8(0x80).u8(0x01).u8(segment_length).u8(segment_length >> 8).u8(segment_length >> 16).u8(segment_length >> 24);
  return b.text(text).b;
}

std::string open_error(const ByteVec& data, std::uint64_t face_index = 0) {
  return error_text(Font::memory_face(data, face_index, 12.0f));
}

TEST(Detect, EachFormatReachesItsReader) {
  const std::string type1 = "%!PS-AdobeFont-1.0: Demo\n/FontName /Demo def\n";
  // The sfnt reader takes what no other format claims and names the fault.
  const char* sfnt = "Invalid TrueType font: ";
  const char* bdf = "BDF font header is corrupted";
  const std::pair<ByteVec, const char*> cases[] = {
      {ByteVec{}, sfnt},
      {ByteVec(16, 0), sfnt},
      {bytes("MZ\x90\x00 a Windows executable"sv), sfnt},
      {bytes("\x01" "fcp\x00\x00"sv), "Invalid TrueType font: PCF stream operation: table count"},
      {bytes("PFR0rest"), "Invalid TrueType font: PFR stream operation: invalid PFR header"},
      {ByteVec{0x00, 0x02}, "Invalid TrueType font: Windows FNT header too short"},
      {ByteVec{0x00, 0x03, 0x10}, "Invalid TrueType font: Windows FNT header too short"},
      {bytes("  \r\nSTARTFONT 2.1\nFONT x\n"), bdf},
      {bytes("\xC2\xA0\tSTARTFONT\xE2\x80\x83" "2.1"), bdf},  // Unicode blanks around the word
      {bytes("STARTFONTS 2.1\n"), sfnt},                       // not a probe word
      {bytes("STARTFONT 2.1\n\xFF"), sfnt},                    // not UTF-8
      {bytes("%!PS-Adobe-3.0 Resource-CIDFont\n"), "Invalid TrueType font: CID Type 1 StartData is missing"},
      {bytes(type1), "Invalid file format: Type 1 missing FontBBox"},
      {pfb(std::uint32_t(type1.size()), type1), "Invalid file format: Type 1 missing FontBBox"},
      // A file that begins as a PFB is refused as one when its first segment is unusable.
      {pfb(1, type1), "Invalid file format: missing Type 1 clear-text dictionary"},
      {pfb(std::uint32_t(type1.size()) + 1, type1), "Invalid file format: Type 1 PFB segment runs past the end"},
  };
  for (const auto& [data, expected] : cases) {
    const std::string text = open_error(data);
    EXPECT_EQ(text.substr(0, std::strlen(expected)), expected) << text;
    if (expected == sfnt) { EXPECT_EQ(text.find("PCF"), std::string::npos) << text; }
  }
}

TEST(Detect, DispatchErrors) {
  EXPECT_EQ(open_error(bytes("\n\nSTARTCHAR a\nENCODING 65\n")), "BDF stream is missing STARTFONT");
  EXPECT_EQ(open_error(bytes("COMMENT x\nSTARTFONT 2.1\n")), "BDF stream is missing STARTFONT");
  EXPECT_EQ(open_error(ByteVec(20, 0)), "Invalid file format: BDF stream ended before a complete line");
  EXPECT_EQ(open_error(ByteVec(17, 0x1F)), "Invalid file format: BDF stream ended before a complete line");
  const char* index_error = "Invalid TrueType font: face index 1 out of range for 1 face(s)";
  EXPECT_EQ(open_error(bytes("%!PS-Adobe-3.0 Resource-CIDFont\n"), 1), index_error);
  EXPECT_EQ(open_error(bytes("%!FontType1\n"), 1), index_error);
  EXPECT_EQ(open_error(pfb(4, "%!ab"), 1), index_error);
}

TEST(Charmaps, Type1ListsUnicodeThenItsEncoding) {
  const std::pair<Type1EncodingInfo::Kind, int> encodings[] = {
      {Type1EncodingInfo::Standard, 0}, {Type1EncodingInfo::Expert, 1},
      {Type1EncodingInfo::Custom, 2}, {Type1EncodingInfo::IsoLatin1, 3}};
  Font font(std::make_shared<FontData>(), FaceKind{FaceKind::Type1});
  EXPECT_EQ(font.charmaps(), (std::vector<CharmapEntry>{{0, 0, 3, 1, 0}}));
  for (auto [kind, encoding_id] : encodings) {
    font.type1_encoding = Type1EncodingInfo{kind, {}};
    EXPECT_EQ(font.charmaps(), (std::vector<CharmapEntry>{{0, 0, 3, 1, 0}, {1, 0, 7, std::uint16_t(encoding_id), 0}}));
  }
  font.type1_encoding = Type1EncodingInfo{Type1EncodingInfo::Other, {}};
  EXPECT_EQ(font.charmaps().size(), 1u);
}

}  // namespace
}  // namespace detect_test
