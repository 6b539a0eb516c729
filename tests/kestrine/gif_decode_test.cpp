/*
 * Builds small GIF files in memory and checks what decoding, inspection and metadata measurement
 * make of them. The helpers from gif_test_util.h produce headers, images and graphic controls,
 * which file() joins, and some tests then patch single bytes to break a field. Decoding is tested
 * first, through decode::decode and the library entry points, followed by inspect::inspect and
 * inspect::measure. Several inputs go through both decoder and inspector, because the two must
 * agree on canvas size, mode and palette. Byte positions in the tests rest on a 13-byte header,
 * followed by three bytes for each colour table entry.
 */
#include <gtest/gtest.h>

#include "gif_test_util.h"
#include "kestrine/codecs/gif/decode.h"
#include "kestrine/codecs/gif/inspect.h"
#include "kestrine/lib.h"

namespace kestrine::codecs::gif::gif_decode_test {
namespace {

using namespace gif_test;

// Four table entries of three bytes, none of them grey, so images using it keep a palette and
// decode as P8.
const Bytes RGB4 = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};

Bytes file(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// Decodes input that must succeed. On failure it records the error and returns an empty result, so
// the calling test goes on and may report further mismatches. The streamed r.error() is evaluated
// only when the check fails.
GifDecoded decoded(const Bytes& f) {
  auto r = decode::decode(f, nullptr);
  EXPECT_TRUE(r) << r.error().debug();
  return r ? std::move(*r) : GifDecoded{};
}

// The counterpart for input that must fail: an unexpected success is recorded and gives a default
// CodecError.
CodecError decode_error(const Bytes& f) {
  auto r = decode::decode(f, nullptr);
  EXPECT_FALSE(r);
  return r ? CodecError{} : r.error();
}

// The table has 4 entries but the pixels go up to 9, so the decoded palette must have 10 entries
// or the pixels would point outside it.
TEST(GifDecode, PaletteGrowsToTheLargestIndexWithTransparency) {
  const Bytes idx = {0, 1, 9, 7, 3, 2};
  auto r = decoded(file({header(3, 2, RGB4), graphic_control(true, 7), image(3, 2, idx), {0x3B}}));
  EXPECT_EQ(r.image.mode, ImageMode::P8);
  EXPECT_EQ(r.image.pixels, idx);
  Bytes rgb = RGB4;
  // The 12 table bytes grow to 30, ten entries of three, with the added ones black.
  rgb.resize(30, 0);
  ASSERT_TRUE(r.image.palette);
  EXPECT_EQ(r.image.palette->rgb, rgb);
  // Alpha holds one byte per palette entry, after the growth: 255 throughout except at the
  // transparent index 7, which the original table did not even contain.
  Bytes alpha(10, 255);
  alpha[7] = 0;
  EXPECT_EQ(r.image.palette->alpha, alpha);
  EXPECT_EQ(r.image.source.alpha_mode, AlphaMode::Keyed);

  // An index past the extended palette gives no alpha at all.
  auto beyond = decoded(file({header(3, 2, RGB4), graphic_control(true, 12), image(3, 2, idx), {0x3B}}));
  EXPECT_TRUE(beyond.image.palette->alpha.empty());
}

// A global table that is a plain grey ramp is dropped and the image becomes L8. The pixels stay
// the raw indices 0 to 3 and are not replaced by the grey values of the table.
TEST(GifDecode, GreyRampAndMissingTable) {
  const Bytes idx = {0, 3, 1, 2};
  auto grey = decoded(file({header(2, 2, grey_table(4)), image(2, 2, idx), {0x3B}}));
  EXPECT_EQ(grey.image.mode, ImageMode::L8);
  EXPECT_FALSE(grey.image.palette);
  EXPECT_EQ(grey.image.pixels, idx);
  EXPECT_EQ(grey.image.source.alpha_mode, std::nullopt);

  // Transparency needs a palette entry to attach to, so the same ramp with a transparent index
  // stays P8 and keeps its table.
  auto keyed = decoded(file({header(2, 2, grey_table(4)), graphic_control(true, 1), image(2, 2, idx), {0x3B}}));
  EXPECT_EQ(keyed.image.mode, ImageMode::P8);
  EXPECT_EQ(keyed.image.palette->rgb, grey_table(4));

  // With no table at all the indices are taken directly as grey samples, over the full range of 0
  // to 255.
  auto none = decoded(file({header(2, 2), image(2, 2, {0, 200, 17, 255}), {0x3B}}));
  EXPECT_EQ(none.image.mode, ImageMode::L8);
  EXPECT_EQ(none.image.pixels, (Bytes{0, 200, 17, 255}));

  // A local table replaces the global one.
  auto local = decoded(file({header(2, 2, grey_table(4)), image(2, 2, idx, 0, 0, RGB4), {0x3B}}));
  EXPECT_EQ(local.image.mode, ImageMode::P8);
  EXPECT_EQ(local.image.palette->rgb, RGB4);
}

TEST(GifDecode, FirstImageOnTheCanvasAndInterlaced) {
  Bytes idx(5 * 3);
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::uint8_t>(i % 4);
  // Canvas of the screen; the rest takes the screen's background entry (2).
  Bytes head = header(12, 16, RGB4);
  // Byte 11 of the header is the background index: six signature bytes, four for the screen size
  // and one of flags come before it.
  head[11] = 2;
  auto r = decoded(file({head, image(3, 5, idx, 7, 9, {}, true), image(2, 1, {1, 1}), {0x3B}}));
  ASSERT_EQ(r.image.width, 12u);
  ASSERT_EQ(r.image.height, 16u);
  // Expected canvas: entry 2 throughout, with the 3 x 5 image at left 7, top 9. Its first pixel
  // lands at 9 * 12 + 7 = 115. The second image would put entry 1 in the top left corner if it
  // were drawn, so this also shows that only the first is.
  Bytes want(12 * 16, 2);
  for (std::size_t y = 0; y < 5; ++y)
    for (std::size_t x = 0; x < 3; ++x) want[(9 + y) * 12 + 7 + x] = idx[y * 3 + x];
  EXPECT_EQ(r.image.pixels, want);

  // A later image reaching past the screen grows the canvas, as inspection
  // reports it; a transparent first image fills with its transparent entry,
  // and a background entry outside the palette gives entry 0.
  head = header(2, 2, RGB4);
  head[11] = 9;
  // The second image is one pixel at (3, 2), so the 2 x 2 screen grows to 4 x 3, the 12 pixels
  // expected below.
  auto f = file({head, graphic_control(true, 3), image(2, 1, {1, 2}), image(1, 1, {0}, 3, 2), {0x3B}});
  auto grown = decoded(f);
  auto info = inspect::inspect(f);
  ASSERT_TRUE(info);
  EXPECT_EQ(grown.image.width, info->width);
  EXPECT_EQ(grown.image.height, info->height);
  EXPECT_EQ(grown.image.pixels, (Bytes{1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
  // The same file without the control: background 9 lies outside the four entries, so the fill is
  // 0 instead of 3.
  auto opaque = decoded(file({head, image(2, 1, {1, 2}), image(1, 1, {0}, 3, 2), {0x3B}}));
  EXPECT_EQ(opaque.image.pixels, (Bytes{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // An image of the screen's size is returned as it is.
  auto same = decoded(file({header(3, 5, RGB4), image(3, 5, idx, 0, 0, {}, true), {0x3B}}));
  EXPECT_EQ(same.image.pixels, idx);
}

TEST(GifDecode, StructuralErrors) {
  const Bytes good = file({header(2, 1, RGB4), image(2, 1, {0, 1}), {0x3B}});
  // No trailer: an At error at the file length asking for one more byte.
  Bytes cut(good.begin(), good.end() - 1);
  CodecError e = decode_error(cut);
  ASSERT_EQ(e.kind, CodecError::Kind::At);
  EXPECT_EQ(e.identity, "gif_block");
  EXPECT_EQ(e.offset, cut.size());
  EXPECT_EQ(e.inner->kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(e.inner->message, "truncated GIF byte field");
  EXPECT_EQ(e.inner->minimum, cut.size() + 1);

  // A second image of width 0 fails the whole file.
  const Bytes first = file({header(2, 1, RGB4), image(2, 1, {0, 1})});
  Bytes second = file({first, image(2, 1, {0, 1}), {0x3B}});
  // first.size() is the position of the second image's 0x2C marker. One marker byte and four bytes
  // of left and top precede the width, which therefore sits at +5 and +6. The reported offset is
  // the byte after the marker.
  second[first.size() + 5] = 0;
  second[first.size() + 6] = 0;
  e = decode_error(second);
  ASSERT_EQ(e.kind, CodecError::Kind::At);
  EXPECT_EQ(e.identity, "gif_image");
  EXPECT_EQ(e.offset, first.size() + 1);
  EXPECT_EQ(e.inner->kind, CodecError::Kind::Dimensions);
  EXPECT_EQ(e.inner->message, "GIF frame dimensions must be nonzero");

  // Corrupt LZW data in a later image.
  Bytes bad_lzw = file({first, image(2, 1, {0, 1}), {0x3B}});
  // The marker and descriptor take ten bytes and there is no local table, so the code size follows
  // at +10. GIF allows no code size below 2.
  bad_lzw[first.size() + 10] = 1;  // minimum code size
  e = decode_error(bad_lzw);
  EXPECT_EQ(e.identity, "gif_image");
  EXPECT_EQ(e.inner->message, "invalid GIF LZW minimum code size");

  const Bytes h11 = header(1, 1);
  struct Case {
    Bytes input;
    CodecError::Kind kind;
    const char* message;
    std::uint64_t minimum;
  };
  // Failures reported without an At wrapper, so kind, message and minimum are read from the error
  // itself. The minimum is the total input length needed, such as 11 for a header cut to 10 bytes,
  // and stays 0 for kinds that do not ask for more data.
  const Case cases[] = {
      {Bytes{'G', 'I', 'F', '8', '9'}, CodecError::Kind::NeedMoreData, "truncated GIF field", 6},
      {Bytes{'G', 'I', 'F', '8', '8', 'a', 0, 0}, CodecError::Kind::Malformed, "invalid GIF signature", 0},
      {Bytes(h11.begin(), h11.begin() + 10), CodecError::Kind::NeedMoreData,
       "truncated GIF byte field", 11},
      {file({header(1, 1), {0x3B}}), CodecError::Kind::Malformed, "GIF contains no image frame", 0},
      {file({header(1, 1), {0x00}}), CodecError::Kind::Malformed, "unknown GIF block marker", 0},
  };
  for (const Case& c : cases) {
    e = decode_error(c.input);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.minimum, c.minimum) << c.message;
  }

  // The compressed data still describes one pixel, so the error must come from the declared size
  // of 200 million pixels. With no colour table the image marker is at 13, and sizes are stored
  // low byte first: 0x4E20 is 20,000.
  Bytes bomb = file({header(1, 1), image(1, 1, {0}), {0x3B}});
  bomb[13 + 5] = 0x20, bomb[13 + 6] = 0x4E;  // width 20,000
  bomb[13 + 7] = 0x10, bomb[13 + 8] = 0x27;  // height 10,000
  e = decode_error(bomb);
  EXPECT_EQ(e.inner->message, "GIF frame expands beyond Quarne's decompression-bomb limit");
}

// Covers controls whose framing departs from the usual four-byte block, and how far the decoder's
// tolerance for stray bytes reaches afterwards.
TEST(GifDecode, GraphicControlQuirks) {
  const Bytes img = image(2, 1, {0, 1});
  // Block size 7 with the usual four bytes: one diagnostic, then on.
  const Bytes head = header(2, 1, RGB4);
  auto r = decoded(file({head, graphic_control(false, 0, 7), img, {0x3B}}));
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].code, "gif_graphic_control");
  EXPECT_EQ(r.diagnostics[0].offset, head.size());

  // An extra sub-block after the control makes stray bytes harmless until
  // the next image.
  const Bytes extra = {0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00};
  r = decoded(file({head, extra, {0x00, 0x07}, img, {0x3B}}));
  EXPECT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(decode_error(file({head, extra, img, {0x00}, img, {0x3B}})).message, "unknown GIF block marker");
  EXPECT_EQ(decode_error(file({head, graphic_control(false, 0), {0x00}, img, {0x3B}})).message,
            "unknown GIF block marker");
  // A later regular control switches it off again.
  EXPECT_EQ(decode_error(file({head, extra, graphic_control(false, 0), {0x00}, img, {0x3B}})).message,
            "unknown GIF block marker");
}

// Extensions are sorted by label. Comment, application and plain text blocks become metadata in
// file order, including those after the image; an unknown label becomes an opaque block. The
// NETSCAPE loop block appears in neither list.
TEST(GifDecode, ExtensionsBecomeMetadataAndOpaqueBlocks) {
  const Bytes comment = {0x21, 0xFE, 0x02, 0x41, 0x42, 0x00};
  Bytes loop = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01, 0, 0, 0};
  Bytes app = {0x21, 0xFF, 0x0B, 'X', 'M', 'P', ' ', 'D', 'a', 't', 'a', 'X', 'M', 'P', 0x01, 0x55, 0};
  const Bytes plain = {0x21, 0x01, 0x02, 0x01, 0x02, 0x00};
  const Bytes other = {0x21, 0x99, 0x01, 0x07, 0x00};
  auto r = decoded(file({header(2, 1, RGB4), loop, comment, image(2, 1, {0, 1}), app, other, plain, {0x3B}}));
  // The key is the label byte, and the value keeps the sub-block framing: length bytes, data and
  // terminator. Hence app is copied from +2, past the introducer and label but with its 0x0B
  // length byte.
  const std::vector<MetadataEntry> meta = {
      {{0xFE}, {0x02, 0x41, 0x42, 0x00}},
      {{0xFF}, Bytes(app.begin() + 2, app.end())},
      {{0x01}, {0x02, 0x01, 0x02, 0x00}},
  };
  EXPECT_EQ(r.image.metadata, meta);
  ASSERT_EQ(r.image.opaque_blocks.size(), 1u);
  EXPECT_EQ(r.image.opaque_blocks[0], (OpaqueBlock{{0x99}, {0x01, 0x07, 0x00}, 1}));
}

TEST(GifDecode, EntryFlagsTrailingInputAndStaysOnTheFirstImage) {
  // The size is taken before the stray byte is added, because consumed must stop at the trailer.
  // Extra input is a diagnostic and not an error.
  Bytes f = file({header(2, 1, RGB4), image(2, 1, {0, 1}), {0x3B}});
  const std::size_t end = f.size();
  f.push_back(0x99);
  auto r = kestrine::decode(f);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->consumed, end);
  ASSERT_EQ(r->diagnostics.size(), 1u);
  EXPECT_EQ(r->diagnostics[0].code, "trailing_input");

  // Header and table take 25 bytes, so a cut at 20 falls inside the colour table. The library
  // entry adds the "decode" label and the format name.
  const Bytes truncated(f.begin(), f.begin() + 20);
  EXPECT_EQ(kestrine::decode(truncated).error().display(),
            "malformed Gif image data: decode: truncated GIF field");
}

// A budget of 3 units is too small for a 4 x 4 image and fails as a limit error. No budget and the
// largest possible one must give the same image, so that metering does not affect the result.
TEST(GifDecode, WorkLimitsAndUnlimitedToken) {
  const Bytes f = file({header(4, 4, RGB4), image(4, 4, Bytes(16, 2)), {0x3B}});
  auto zero = kestrine::decode_selected_after_policy_checks(f, ImageFormat::Gif, 3);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, ImageError::Kind::LimitExceeded);
  auto plain = kestrine::decode_selected_after_policy_checks(f, ImageFormat::Gif, std::nullopt);
  auto unlimited = kestrine::decode_selected_after_policy_checks(f, ImageFormat::Gif, UINT64_MAX);
  ASSERT_TRUE(plain && unlimited);
  EXPECT_EQ(plain->image, unlimited->image);
}

// --- inspection and measure ---

ImageInfo inspected(const Bytes& f) {
  auto r = inspect::inspect(f);
  EXPECT_TRUE(r) << r.error().debug();
  return r ? *r : ImageInfo{};
}

TEST(GifInspect, FrameCountsAndCompleteness) {
  // There is no trailer, so inspection succeeds with one frame but cannot claim that the count or
  // the container is complete.
  const Bytes one = file({header(10, 10, RGB4), image(2, 1, {0, 1})});
  ImageInfo info = inspected(one);
  EXPECT_EQ(info.frame_count, 1u);
  EXPECT_FALSE(info.frame_count_complete);
  EXPECT_FALSE(info.container_complete);
  EXPECT_FALSE(info.animated);
  EXPECT_EQ(info.mode, ImageMode::P8);
  // Bit depth follows the table size: four entries need 2 bits.
  EXPECT_EQ(info.bit_depth, 2);
  EXPECT_EQ(std::pair(info.width, info.height), std::pair(10u, 10u));

  // The second image spans columns 20 to 22, which widens the reported size to 23, while its rows
  // 1 to 3 stay within the height of 10.
  const Bytes two = file({one, image(3, 3, Bytes(9, 1), 20, 1), {0x3B}});
  info = inspected(two);
  EXPECT_EQ(info.frame_count, 2u);
  EXPECT_TRUE(info.frame_count_complete);
  EXPECT_TRUE(info.animated);
  EXPECT_EQ(std::pair(info.width, info.height), std::pair(23u, 10u));

  // Ending inside the second image's data still counts it.
  info = inspected(Bytes(two.begin(), two.end() - 4));
  EXPECT_EQ(info.frame_count, 2u);
  EXPECT_FALSE(info.frame_count_complete);

  const Bytes h11 = header(1, 1);
  // One byte short of the 13-byte header, and the minimum names that full length.
  auto twelve = inspect::inspect(Bytes(h11.begin(), h11.begin() + 12));
  EXPECT_EQ(twelve.error().message, "truncated GIF field");
  EXPECT_EQ(twelve.error().minimum, 13u);
  // A header alone asks for more data, since an image could still follow. The decoder test above
  // gets the same message as Malformed when a trailer has already ended the file.
  auto empty = inspect::inspect(header(1, 1));
  EXPECT_EQ(empty.error().kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(empty.error().message, "GIF contains no image frame");
}

TEST(GifInspect, DecompressionBombLimits) {
  // Writes the wanted size over that of a one-pixel image, low byte first. Inspection can still
  // accept a huge image this way, since the test never supplies the pixels.
  auto with_frame = [](std::uint16_t w, std::uint16_t h, std::uint16_t left = 0) {
    Bytes f = file({header(100, 100), image(1, 1, {0}, left)});
    f[13 + 5] = static_cast<std::uint8_t>(w), f[13 + 6] = static_cast<std::uint8_t>(w >> 8);
    f[13 + 7] = static_cast<std::uint8_t>(h), f[13 + 8] = static_cast<std::uint8_t>(h >> 8);
    return f;
  };
  // The two calls bracket the limit: 200 million pixels are refused and 169 million accepted.
  EXPECT_EQ(inspect::inspect(with_frame(20000, 10000)).error().message,
            "GIF frame expands beyond Quarne's decompression-bomb limit");
  EXPECT_EQ(inspected(with_frame(13000, 13000)).width, 13000u);
  // Small images whose union grows past the limit.
  const Bytes spread = file({header(10, 10), image(1, 1, {0}), image(1, 1, {0}, 39999, 39999), {0x3B}});
  auto e = inspect::inspect(spread);
  EXPECT_EQ(e.error().kind, CodecError::Kind::Dimensions);
}

// Inspection has to predict the decoder's choice between L8 and P8. The grey ramp is the deciding
// case: L8 when opaque, P8 with alpha when entry 1 is transparent.
TEST(GifInspect, ModeFollowsTheDecoder) {
  const Bytes idx = {0, 1, 2, 3};
  for (bool transparent : {false, true}) {
    const Bytes f = file({header(2, 2, grey_table(4)), graphic_control(transparent, 1), image(2, 2, idx), {0x3B}});
    ImageInfo info = inspected(f);
    auto d = decode::decode(f, nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ(info.mode, d->image.mode) << transparent;
    EXPECT_EQ(info.palette.has_value(), d->image.palette.has_value());
    if (transparent) {
      EXPECT_EQ(info.palette->alpha, (Bytes{255, 0, 255, 255}));
      EXPECT_EQ(info.source.alpha_mode, AlphaMode::Keyed);
    }
  }
  // A transparent index beyond the table gives no alpha.
  ImageInfo far = inspected(file({header(2, 2, RGB4), graphic_control(true, 9), image(2, 2, idx), {0x3B}}));
  EXPECT_TRUE(far.palette->alpha.empty());
  EXPECT_EQ(far.source.alpha_mode, std::nullopt);
  // Local table depth; no table at all.
  EXPECT_EQ(inspected(file({header(2, 2, RGB4), image(2, 2, idx, 0, 0, grey_table(16)), {0x3B}})).bit_depth, 4);
  ImageInfo bare = inspected(file({header(2, 2), image(2, 2, idx), {0x3B}}));
  EXPECT_EQ(bare.mode, ImageMode::L8);
  EXPECT_EQ(bare.bit_depth, 8);
}

// Inspection tolerates stray bytes after an extra sub-block as the decoder does, but differs on a
// later regular control, which makes the decoder strict again.
TEST(GifInspect, StrayBytesAfterAnExtraSubBlock) {
  const Bytes extra = {0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00};
  const Bytes head = header(2, 1, RGB4);
  const Bytes img = image(2, 1, {0, 1});
  // A second, regular control does not switch the tolerance off here.
  EXPECT_EQ(inspected(file({head, extra, graphic_control(false, 0), {0x00}, img, {0x3B}})).frame_count, 1u);
  EXPECT_EQ(inspect::inspect(file({head, img, {0x00}, {0x3B}})).error().message, "unknown GIF block marker");
}

TEST(GifMeasure, CountsEverythingButImageData) {
  const Bytes img = image(4, 4, Bytes(16, 3));
  const Bytes base = file({header(4, 4, RGB4), img, {0x3B}});
  // What is left is the compressed data alone. Subtracting a single length byte holds because 16
  // pixels fit in one sub-block.
  const std::size_t payload = img.size() - 10 - 1 - 2;  // descriptor, code size, one length byte, terminator
  EXPECT_EQ(*inspect::measure(base), base.size() - payload);
  Bytes comment = {0x21, 0xFE, 100};
  comment.insert(comment.end(), 100, 'x');
  comment.push_back(0);
  // The comment adds 104 bytes: introducer, label, length, 100 of text and a terminator. The three
  // bytes after the trailer are not counted.
  const Bytes with_comment = file({header(4, 4, RGB4), comment, img, {0x3B}, {1, 2, 3}});
  EXPECT_EQ(*inspect::measure(with_comment), base.size() - payload + 104);

  auto cut = inspect::measure(Bytes(base.begin(), base.end() - 1));
  EXPECT_EQ(cut.error().identity, "gif_block");
  auto no_marker = inspect::measure(file({header(4, 4), {0x07}}));
  EXPECT_EQ(no_marker.error().message, "unknown GIF block marker");
  // The extension promises five bytes and holds one. Its introducer is at 13, so the reported
  // offset of 14 points to the label.
  auto short_ext = inspect::measure(file({header(4, 4), {0x21, 0xFE, 0x05, 1}}));
  EXPECT_EQ(short_ext.error().identity, "gif_extension");
  EXPECT_EQ(short_ext.error().offset, 14u);

  // The limit of 10 is exceeded, and the error must report the full measure, not the point where
  // the limit was passed.
  auto limited = DecodePolicy::check_metadata_bytes(10, with_comment, ImageFormat::Gif, CodecOperation::StillDecode);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, ImageError::Kind::LimitExceeded);
  EXPECT_EQ(limited.error().observed, base.size() - payload + 104);
}

}  // namespace
}  // namespace kestrine::codecs::gif::gif_decode_test
