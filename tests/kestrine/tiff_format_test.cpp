// TIFF header, directory parsing, directory chains, inspection and the
// metadata measure.
#include <gtest/gtest.h>

#include "kestrine/codecs/tiff/inspect.h"
#include "tiff_test_util.h"

namespace tiff_format_test {

using namespace kestrine;
using namespace kestrine::codecs::tiff;
using tiff_test::File;

namespace {

Bytes grey_file(std::uint32_t w, std::uint32_t h) {
  return tiff_test::strip_image(w, h, {8}, 1, Bytes(std::size_t{w} * h, 7)).bytes();
}

TEST(TiffHeader, MarksAndMagic) {
  struct Case {
    Bytes bytes;
    const char* error;  // nullptr: parses
    bool big = false;
  };
  const Case cases[] = {
      {{0x49, 0x49, 0x2A, 0, 0, 0, 0, 0}, nullptr, false},
      {{0x49, 0x49, 0, 0x2A, 0, 0, 0, 0}, nullptr, false},
      {{0x4D, 0x4D, 0x2A, 0, 0, 0, 0, 0}, nullptr, true},
      {{0x49, 0x49, 0x2B, 0, 0, 0, 0, 0}, "TIFF BigTIFF directory layout is unsupported"},
      {{0x4D, 0x4D, 0, 0x2B, 0, 0, 0, 0}, "TIFF BigTIFF directory layout is unsupported"},
      {{0x4D, 0x4D, 0x2B, 0, 0, 0, 0, 0}, "TIFF magic is invalid"},
      {{0x49, 0x49, 0, 0x2B, 0, 0, 0, 0}, "TIFF magic is invalid"},
      {{0x49, 0x4D, 0x2A, 0}, "TIFF byte-order marker is invalid"},
      {{0x4D, 0x49, 0x2A, 0}, "TIFF byte-order marker is invalid"},
  };
  for (const Case& c : cases) {
    auto h = parse_header(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(h) << h.error().debug();
      EXPECT_EQ(h->big_endian, c.big);
      EXPECT_EQ(h->first_offset, 0u);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().kind, CodecError::Kind::Malformed);
      EXPECT_EQ(h.error().message, c.error);
    }
  }
  auto seven = parse_header(Bytes{0x49, 0x49, 0x2A, 0, 8, 0, 0});
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error().kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(seven.error().minimum, 8u);
}

TEST(TiffDirectory, EntryCountLimit) {
  for (std::uint64_t n : {4096u, 4097u}) {
    File f;
    for (std::uint64_t i = 0; i < n; ++i) f.fields.push_back({1000, tiff_test::SHORT, {i}});
    Bytes b = f.bytes();
    auto d = Directory::parse(b, f.directory_offset(), false);
    if (n == 4096) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->tag_types.size(), 4096u);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message, "TIFF directory contains too many entries");
      // Refused before any entry: a truncated entry area gives the same error.
      b.resize(f.directory_offset() + 2);
      EXPECT_EQ(Directory::parse(b, f.directory_offset(), false).error().message,
                "TIFF directory contains too many entries");
    }
  }
}

TEST(TiffDirectory, FieldTypesAndValues) {
  File f;
  f.fields = {{256, tiff_test::SHORT, {5}},  {256, tiff_test::LONG, {9}},
              {278, tiff_test::SLONG, {3}},  {300, 0, {}},
              {301, 13, {}},                 {330, tiff_test::SHORT, {1, 2}},
              {331, tiff_test::SHORT, {1, 2, 3}}, {305, tiff_test::ASCII, {'a', 'b', 0}}};
  const Bytes b = f.bytes();
  auto d = Directory::parse(b, f.directory_offset(), false);
  ASSERT_TRUE(d) << d.error().debug();
  EXPECT_EQ(d->tag_types.size(), 8u);
  EXPECT_EQ(d->one(256), 5u);  // the first of two
  EXPECT_FALSE(d->values(278));  // SLONG RowsPerStrip is dropped
  EXPECT_EQ(d->values(330), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(d->values(331), (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_EQ(d->metadata.size(), 1u);
  EXPECT_EQ(d->metadata[0].key, (Bytes{0x31, 0x01}));
  EXPECT_EQ(d->metadata[0].value, (Bytes{'a', 'b', 0}));
  EXPECT_EQ(d->other_tags.size(), 2u);  // 330 and 331; types 0 and 13 are only listed

  struct Bad {
    std::uint16_t tag, type;
    CodecError::Kind kind;
    const char* message;
  };
  for (const Bad& c : {Bad{256, tiff_test::BYTE, CodecError::Kind::Dimensions, "TIFF width has an invalid field type"},
                       Bad{323, tiff_test::ASCII, CodecError::Kind::Dimensions, "TIFF tile height has an invalid field type"},
                       Bad{259, tiff_test::SSHORT, CodecError::Kind::Malformed, "TIFF tag 259 has unsupported field type 8"}}) {
    File g;
    g.fields = {{c.tag, c.type, {1}}};
    const Bytes gb = g.bytes();
    auto e = Directory::parse(gb, g.directory_offset(), false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, c.kind);
    EXPECT_EQ(e.error().message, c.message);
  }
  // A Software string whose offset points past the end fails the directory.
  File s;
  s.fields = {{305, tiff_test::ASCII, std::vector<std::uint64_t>(20, 'x')}};
  Bytes sb = s.bytes();
  sb.resize(sb.size() - 1);
  auto e = Directory::parse(sb, s.directory_offset(), false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "TIFF directory value is out of bounds");
  EXPECT_EQ(e.error().minimum, sb.size() + 1);
}

TEST(TiffDirectory, ChainCount) {
  // Three directories of one entry each, 18 bytes apart from offset 8.
  auto chain = [](std::uint32_t last_next) {
    Bytes b = {0x49, 0x49, 0x2A, 0, 8, 0, 0, 0};
    for (std::uint32_t i = 0; i < 3; ++i) {
      Bytes d = {1, 0, 0x10, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0};
      const std::uint32_t next = i < 2 ? 8 + 18 * (i + 1) : last_next;
      for (int k = 0; k < 4; ++k) d.push_back(static_cast<std::uint8_t>(next >> (8 * k)));
      b.insert(b.end(), d.begin(), d.end());
    }
    return b;
  };
  auto c = count_directories(chain(0), 8, false);
  EXPECT_EQ(c.count, 3u);
  EXPECT_TRUE(c.clean);
  c = count_directories(chain(8), 8, false);  // back to the first
  EXPECT_EQ(c.count, 3u);
  EXPECT_TRUE(c.clean);
  Bytes cut = chain(0);
  cut.resize(cut.size() - 3);
  c = count_directories(cut, 8, false);
  EXPECT_EQ(c.count, 3u);
  EXPECT_FALSE(c.clean);
  c = count_directories(cut, 0, false);
  EXPECT_EQ(c.count, 0u);
  EXPECT_TRUE(c.clean);
}

TEST(TiffInspect, LayoutsAndPalette) {
  struct Case {
    std::uint64_t p, s, b, f;
    Layout layout;
    bool invert;
  };
  for (const Case& c : {Case{0, 1, 1, 1, Layout::Gray1, true}, Case{1, 1, 2, 1, Layout::Gray2, false},
                        Case{0, 1, 16, 1, Layout::Gray16, false}, Case{1, 1, 32, 2, Layout::Gray32Int, false},
                        Case{1, 1, 32, 3, Layout::Gray32Float, false}, Case{1, 2, 8, 1, Layout::GrayAlpha8, false},
                        Case{6, 3, 8, 1, Layout::YCbCr8, false}, Case{5, 4, 8, 1, Layout::Cmyk8, false}}) {
    auto r = layout_and_palette(c.p, c.s, c.b, c.f, std::nullopt);
    ASSERT_TRUE(r) << c.p << " " << c.s << " " << c.b;
    EXPECT_EQ(r->layout.kind, c.layout);
    EXPECT_EQ(r->layout.invert, c.invert);
  }
  EXPECT_EQ(layout_and_palette(1, 1, 32, 4, std::nullopt).error().message, "unsupported TIFF sample format");
  EXPECT_EQ(layout_and_palette(0, 2, 8, 1, std::nullopt).error().message,
            "unsupported TIFF photometric/sample layout");
  EXPECT_EQ(layout_and_palette(3, 1, 4, 1, std::nullopt).error().message, "indexed TIFF contains no color map");

  std::vector<std::uint64_t> map(48);
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = i * 0x0101 + 0x80;
  auto full = layout_and_palette(3, 1, 4, 1, map);
  ASSERT_TRUE(full && full->palette);
  EXPECT_EQ(full->palette->entry_count(), 16u);
  EXPECT_EQ(full->palette->rgb[3 * 5 + 0], 5);
  EXPECT_EQ(full->palette->rgb[3 * 5 + 1], 21);
  EXPECT_EQ(full->palette->rgb[3 * 5 + 2], 37);
  map.pop_back();
  auto shorter = layout_and_palette(3, 1, 4, 1, map);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->layout.kind, Layout::Palette);
  EXPECT_FALSE(shorter->palette);
}

TEST(TiffInspect, InfoAndRefusals) {
  auto info = inspect(grey_file(3, 2));
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->format, ImageFormat::Tiff);
  EXPECT_EQ(info->mode, ImageMode::L8);
  EXPECT_EQ(info->bit_depth, 8);
  EXPECT_EQ(info->frame_count, 1u);
  EXPECT_EQ(info->source.byte_order, ByteOrder::Little);
  EXPECT_FALSE(info->source.alpha_mode);

  // Dimensions at the decompression-bomb limit.
  for (auto [h, ok] : {std::pair{13377u, true}, std::pair{13378u, false}}) {
    File f = tiff_test::strip_image(13377, h, {8}, 1, {});
    auto r = inspect(f.bytes());
    EXPECT_EQ(r.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(r.error().message, "TIFF dimensions exceed Quarne's decompression-bomb limit");
    }
  }
  struct Case {
    std::uint16_t tag, type;
    std::vector<std::uint64_t> values;
    const char* message;
  };
  for (const Case& c : {Case{256, tiff_test::SHORT, {0}, "TIFF dimensions must be nonzero"},
                        Case{259, tiff_test::SHORT, {7}, "unsupported TIFF compression tag"},
                        Case{258, tiff_test::SHORT, {8, 8, 16}, "invalid TIFF bits-per-sample values"},
                        Case{273, tiff_test::LONG, {}, "TIFF strip or tile offsets are empty"},
                        Case{324, tiff_test::SSHORT, {8}, "TIFF tile dimensions are missing"}}) {
    File f = tiff_test::strip_image(2, 1, {8}, 1, {1, 2});
    tiff_test::set(f, c.tag, c.type, c.values);
    auto r = inspect(f.bytes());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  File no_bits = tiff_test::strip_image(9, 1, {8}, 1, {1, 2});
  std::erase_if(no_bits.fields, [](auto& x) { return x.tag == 258; });
  info = inspect(no_bits.bytes());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, ImageMode::L1);
  EXPECT_EQ(info->bit_depth, 1);
  File alpha = tiff_test::strip_image(1, 1, {8, 8, 8, 8}, 2, Bytes(4, 0), true);
  tiff_test::set(alpha, 338, tiff_test::SHORT, {1});
  info = inspect(alpha.bytes());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, ImageMode::Rgba8);
  EXPECT_EQ(info->source.byte_order, ByteOrder::Big);
  EXPECT_EQ(info->source.alpha_mode, AlphaMode::Premultiplied);
}

TEST(TiffMeasure, NonImageBytes) {
  File f = tiff_test::strip_image(4, 4, {8}, 1, Bytes(16, 1));
  const Bytes b = f.bytes();
  // Everything but the 16 strip bytes.
  EXPECT_EQ(measure(b), b.size() - 16);
  // A strip ending past the directory: its end less its count.
  tiff_test::set(f, 279, tiff_test::LONG, {200});
  EXPECT_EQ(measure(f.bytes()), 8u);
  // Counts and offsets of different lengths contribute nothing.
  tiff_test::set(f, 279, tiff_test::LONG, {8, 8});
  EXPECT_EQ(measure(f.bytes()), f.directory_offset() + 2 + 12 * 9 + 4);
  // Overlapping strips saturate at 0 instead of wrapping.
  tiff_test::set(f, 273, tiff_test::LONG, {8, 8, 8});
  tiff_test::set(f, 279, tiff_test::LONG, {4000, 4000, 4000});
  EXPECT_EQ(measure(f.bytes()), 0u);
  Bytes none = {0x49, 0x49, 0x2A, 0, 0, 0, 0, 0};
  EXPECT_EQ(measure(none).error().message, "TIFF contains no image directory");
  Bytes broken = {0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 1};
  auto e = measure(broken);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, CodecError::Kind::At);
  EXPECT_EQ(e.error().identity, "tiff_ifd");
  EXPECT_EQ(e.error().offset, 8u);
}

}  // namespace
}  // namespace tiff_format_test
