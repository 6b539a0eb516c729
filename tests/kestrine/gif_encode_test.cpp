/*
 * Tests GIF writing in three steps: preparing an image as a palette with indices, merging the
 * frames of a sequence, and writing the bytes. Small builders make the images, frames and
 * sequences that the tests pass in. Expected palettes and header bytes are spelled out where the
 * exact form matters, while the round trip test decodes the written file and compares it with the
 * prepared image. That comparison is against prepared indices and not source colours, because
 * quantising may change colours. The sequence tests rely on the same preparation rules, so a
 * change in palette order shows up in several places.
 */
#include <gtest/gtest.h>

#include <random>

#include "gif_test_util.h"
#include "kestrine/codecs/gif/decode.h"
#include "kestrine/codecs/gif/inspect.h"
#include "kestrine/codecs/gif/encode.h"
#include "kestrine/codecs/gif/palette.h"
#include "kestrine/lib.h"

namespace kestrine::codecs::gif::gif_encode_test {
namespace {

using gif_test::Bytes;

// Builds an image whose colour type matches its mode. The pixel length is not checked here, so the
// caller must pass the right number of bytes for the mode and size.
DecodedImage still(ImageMode mode, std::uint32_t w, std::uint32_t h, Bytes pixels) {
  DecodedImage d;
  d.mode = mode;
  d.color_type = expected_color_type(mode);
  d.width = w;
  d.height = h;
  d.pixels = std::move(pixels);
  return d;
}

// Prepares an image that must be accepted; a failure is recorded and gives an empty PreparedImage.
PreparedImage prepared(const DecodedImage& image) {
  auto r = prepare_image_with_token(image, nullptr);
  EXPECT_TRUE(r) << r.error().debug();
  return r ? *r : PreparedImage{};
}

// All 256 greys in ascending order, 768 bytes, so that an index equals its grey value.
Bytes grey_ramp() {
  Bytes p;
  for (int v = 0; v < 256; ++v) p.insert(p.end(), 3, static_cast<std::uint8_t>(v));
  return p;
}

TEST(GifPrepare, ModeGate) {
  const DecodedImage refused[] = {
      still(ImageMode::La8, 1, 1, {1, 2}),
      still(ImageMode::Cmyk8, 1, 1, {1, 2, 3, 4}),
      still(ImageMode::L16, 1, 1, {1, 2}),
      [] {
        auto d = still(ImageMode::L8, 1, 1, {1});
        d.color_type = ColorType::Rgb8;
        return d;
      }(),
  };
  for (const auto& d : refused) {
    auto r = prepare_image_with_token(d, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecError::Kind::Unsupported);
    EXPECT_EQ(r.error().message, "GIF cannot encode this image mode");
  }
  // P8 passes the mode gate, so the missing palette is a Parameter error and not Unsupported.
  auto no_palette = prepare_image_with_token(still(ImageMode::P8, 1, 1, {0}), nullptr);
  EXPECT_EQ(no_palette.error().kind, CodecError::Kind::Parameter);
  EXPECT_EQ(no_palette.error().message, "indexed GIF input requires a palette");
}

// Modes that need no quantising. P8 keeps its palette and indices, L1 gets the full grey ramp, and
// L8 and RGB get a palette of just the values used.
TEST(GifPrepare, DirectPalettes) {
  auto p8 = still(ImageMode::P8, 3, 1, {0, 1, 3});
  // Twelve bytes make four identical entries, and equal entries are not merged. Entries 1 and 2
  // both have alpha 0; the first of them becomes the transparent index.
  p8.palette = ImagePalette{Bytes(12, 9), {255, 0, 0, 255}};
  EXPECT_EQ(prepared(p8), (PreparedImage{Bytes(12, 9), {0, 1, 3}, 1}));
  // Only an alpha of exactly 0 counts as transparent, so 254 gives no index.
  p8.palette->alpha = {255, 254};
  EXPECT_EQ(prepared(p8).transparent_index, std::nullopt);

  // Pixels are read from the high bit down, and a set bit becomes index 255, which is white in the
  // ramp.
  EXPECT_EQ(prepared(still(ImageMode::L1, 3, 1, {0b1010'0000})), (PreparedImage{grey_ramp(), {255, 0, 255}, {}}));
  // Padding bits and a second row.
  EXPECT_EQ(prepared(still(ImageMode::L1, 3, 2, {0b0111'1111, 0b1000'0000})).indices,
            (Bytes{0, 255, 255, 255, 0, 0}));
  // The greys used are sorted and the pixels renumbered: 7 becomes entry 0 and 200 entry 1,
  // whatever their order in the image.
  EXPECT_EQ(prepared(still(ImageMode::L8, 3, 1, {200, 7, 200})),
            (PreparedImage{{7, 7, 7, 200, 200, 200}, {1, 0, 1}, {}}));
  EXPECT_EQ(prepared(still(ImageMode::L8, 0, 0, {})), PreparedImage{});
  EXPECT_EQ(prepared(still(ImageMode::Rgb8, 2, 1, {1, 2, 3, 1, 2, 3})), (PreparedImage{{1, 2, 3}, {0, 0}, {}}));
}

// One row of n pixels with n different colours. Blue takes the high byte of i, which keeps pixel
// 256 apart from pixel 0, where red and green are 0 in both.
DecodedImage rgb_with_colors(std::size_t n) {
  Bytes px;
  for (std::size_t i = 0; i < n; ++i)
    px.insert(px.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i >> 8)});
  return still(ImageMode::Rgb8, static_cast<std::uint32_t>(n), 1, px);
}

TEST(GifPrepare, ExactRgbUpTo256Colours) {
  const auto exact = prepared(rgb_with_colors(256));
  ASSERT_EQ(exact.palette.size(), 768u);
  // The order of the entries is left open here; each pixel is looked up through its index and must
  // give back its own red and green.
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint8_t e = exact.indices[i];
    EXPECT_EQ(exact.palette[3 * e], i);
    EXPECT_EQ(exact.palette[3 * e + 1], static_cast<std::uint8_t>(i * 7));
  }
  // Median-cut leaf order: reds descend down the first leaves.
  EXPECT_EQ(prepared(rgb_with_colors(4)).palette, (Bytes{3, 21, 0, 2, 14, 0, 1, 7, 0, 0, 0, 0}));
  // One colour over the limit switches to the quantiser, so the result must equal a direct call of
  // quantize_rgb_nearest and still fit in 256 entries.
  const auto over = rgb_with_colors(257);
  const auto quantised = prepared(over);
  auto direct = quantize_rgb_nearest(over.pixels, nullptr);
  EXPECT_EQ(quantised.palette, direct->palette);
  EXPECT_EQ(quantised.indices, direct->indices);
  EXPECT_LE(quantised.palette.size(), 768u);
}

// One row of pixels given as red, green, blue and alpha.
DecodedImage rgba(const std::vector<std::array<std::uint8_t, 4>>& px) {
  Bytes b;
  for (const auto& p : px) b.insert(b.end(), p.begin(), p.end());
  return still(ImageMode::Rgba8, static_cast<std::uint32_t>(px.size()), 1, b);
}

TEST(GifPrepare, RgbaTransparency) {
  // Transparent pixels of different colours become one entry.
  auto mixed = prepared(rgba({{9, 9, 9, 0}, {200, 0, 0, 255}, {0, 250, 0, 0}, {200, 0, 0, 255}}));
  EXPECT_EQ(mixed.indices[0], mixed.indices[2]);
  ASSERT_TRUE(mixed.transparent_index);
  EXPECT_EQ(*mixed.transparent_index, mixed.indices[0]);
  // An alpha of 254 does not make a pixel transparent in RGBA input either.
  EXPECT_EQ(prepared(rgba({{1, 2, 3, 255}, {3, 2, 1, 254}})).transparent_index, std::nullopt);

  // Transparent pixels sharing a cell with barely visible ones: the entry
  // they map to is the transparent one, not an unused empty bucket.
  std::vector<std::array<std::uint8_t, 4>> px(1000, {255, 0, 0, 255});
  px.insert(px.end(), 10, {0, 0, 0, 0});
  px.insert(px.end(), 10, {0, 0, 0, 20});
  auto shared = prepared(rgba(px));
  EXPECT_EQ(shared.palette, (Bytes{255, 0, 0, 0, 0, 0}));
  EXPECT_EQ(shared.transparent_index, 1);
  EXPECT_EQ(shared.indices[0], 0);
  EXPECT_EQ(shared.indices[1000], 1);
}

TEST(GifPrepare, RgbaCompaction) {
  // n distinct fine cells with distinct counts fill entries 0 .. n - 1.
  auto cells = [](int n) {
    std::vector<std::array<std::uint8_t, 4>> px;
    for (int i = 0; i < n; ++i)
      for (int rep = 0; rep <= n - i; ++rep)
        px.push_back({static_cast<std::uint8_t>((i % 8) * 32), static_cast<std::uint8_t>((i / 8 % 16) * 16),
                      static_cast<std::uint8_t>((i / 128) * 32), 255});
    return rgba(px);
  };
  // With 100 used cells the unused entries are dropped, leaving 300 bytes; with 200 the palette
  // keeps its full 256 entries.
  EXPECT_EQ(prepared(cells(100)).palette.size(), 300u);
  EXPECT_EQ(prepared(cells(200)).palette.size(), 768u);
  EXPECT_TRUE(prepared(rgba({})).palette.empty());
}

TEST(GifWriter, HeaderTablesAndInterlace) {
  Bytes px(16 * 16 * 3, 0);
  // Pixels alternate between black and red, which makes exactly two colours.
  for (std::size_t i = 0; i < px.size(); i += 3) px[i] = (i / 3) % 2 ? 255 : 0;
  auto big = encode::encode(still(ImageMode::Rgb8, 16, 16, px), {});
  ASSERT_TRUE(big);
  EXPECT_EQ(Bytes(big->begin(), big->begin() + 6), Bytes({'G', 'I', 'F', '8', '7', 'a'}));
  EXPECT_EQ((*big)[10], 0x81);  // two colours: a four-entry table
  // The two real entries are followed by two black ones, since table sizes in GIF are powers of
  // two and 0x81 announces four. The table ends at 13 + 12 = 25, where the image marker follows.
  EXPECT_EQ(Bytes(big->begin() + 13, big->begin() + 25), (Bytes{255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ((*big)[25], 0x2C);
  EXPECT_EQ((*big)[34], 0x40);  // interlaced, no local table
  EXPECT_EQ((*big)[35], 8);
  EXPECT_EQ(big->back(), 0x3B);

  // With a width of 15 the interlace flag must be clear, where 16 x 16 had it set.
  px.resize(15 * 16 * 3);
  auto narrow = encode::encode(still(ImageMode::Rgb8, 15, 16, px), {});
  EXPECT_EQ((*narrow)[34], 0x00);

  // GIF stores sizes in 16 bits, so 65,535 is the largest width and this is one more.
  auto wide = encode::encode(still(ImageMode::L8, 65536, 1, Bytes(65536, 0)), {});
  EXPECT_EQ(wide.error().kind, CodecError::Kind::Dimensions);
  EXPECT_EQ(wide.error().message, "GIF width exceeds format limits");
}

// Transparency needs the 89a signature and a graphic control before the image. In its eight bytes
// the flag byte 0x01 marks the index as valid, the delay is 0, and the transparent index is 1,
// taken from the alpha of 0.
TEST(GifWriter, TransparencyWritesAGraphicControl) {
  auto p8 = still(ImageMode::P8, 2, 1, {0, 1});
  p8.palette = ImagePalette{{1, 2, 3, 4, 5, 6}, {255, 0}};
  auto f = encode::encode(p8, {});
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->begin(), f->begin() + 6), Bytes({'G', 'I', 'F', '8', '9', 'a'}));
  EXPECT_EQ(Bytes(f->begin() + 25, f->begin() + 33), (Bytes{0x21, 0xF9, 0x04, 0x01, 0, 0, 1, 0}));
}

TEST(GifWriter, EveryModeDecodesToThePreparedImage) {
  // The fixed seed makes the noise the same on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  auto noise = [&](std::size_t n, int mod) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % mod);
    return b;
  };
  // The pixel values stay below 6 to match the six palette entries of 18 bytes, and entry 2 is
  // transparent.
  auto p8 = still(ImageMode::P8, 20, 17, noise(340, 6));
  p8.palette = ImagePalette{noise(18, 256), {255, 255, 0}};
  // Lengths follow the modes: L1 rows of 19 pixels take 3 bytes each. The first RGB image has at
  // most 64 colours and keeps them exactly, while full noise on 64 x 64 pixels is there to reach
  // the quantiser.
  const DecodedImage images[] = {
      still(ImageMode::L1, 19, 17, noise(3 * 17, 256)),
      still(ImageMode::L8, 33, 21, noise(33 * 21, 256)),
      p8,
      still(ImageMode::Rgb8, 40, 30, noise(40 * 30 * 3, 4)),
      still(ImageMode::Rgb8, 64, 64, noise(64 * 64 * 3, 256)),
      still(ImageMode::Rgba8, 31, 9, noise(31 * 9 * 4, 256)),
  };
  for (const auto& img : images) {
    const PreparedImage want = prepared(img);
    auto f = encode::encode(img, {});
    ASSERT_TRUE(f) << f.error().debug();
    auto back = decode::decode(*f, nullptr);
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(back->image.pixels, want.indices) << debug_name(img.mode);
    // The file may hold padding entries after the real ones, so only as many entries as were
    // prepared are compared.
    const std::size_t entries = want.palette.size() / 3;
    if (back->image.palette) {
      EXPECT_EQ(Bytes(back->image.palette->rgb.begin(), back->image.palette->rgb.begin() + 3 * entries), want.palette);
    } else {
      // The decoder drops a grey ramp, so a missing palette is correct only if the prepared one
      // was the start of that ramp.
      const Bytes ramp = grey_ramp();
      EXPECT_EQ(want.palette, Bytes(ramp.begin(), ramp.begin() + static_cast<std::ptrdiff_t>(3 * entries)));
    }
    if (want.transparent_index) { EXPECT_EQ(back->image.palette->alpha[*want.transparent_index], 0); }
    // An unlimited token writes the same bytes.
    EXPECT_EQ(*encode::encode_with_token(img, {}, WorkToken::unlimited()), *f);
  }
  // A budget of 50 units must stop the 64 x 64 noise image with a budget error instead of giving a
  // partial file.
  auto limited = encode::encode_with_token(images[4], {}, WorkToken::limited(50, ResourceLimit::EncodeWorkUnits));
  EXPECT_EQ(limited.error().kind, CodecError::Kind::WorkBudgetExceeded);
  auto via_entry = encode_default(images[1], ImageFormat::Gif);
  ASSERT_TRUE(via_entry);
  EXPECT_EQ(*via_entry, *encode::encode(images[1], {}));
  // Through the library entry the preparation error gains the "encode" label and the format name.
  auto la = encode_default(still(ImageMode::La8, 1, 1, {1, 2}), ImageFormat::Gif);
  EXPECT_EQ(la.error().display(), "unsupported Gif: encode: GIF cannot encode this image mode");
}

// Places an image on the canvas. The frame size is copied from the image before it is moved into
// the frame, and the duration is the fraction num / den.
DecodedFrame frame(DecodedImage image, std::uint32_t left, std::uint32_t top, std::uint64_t num,
                   std::uint64_t den) {
  DecodedFrame f;
  f.left = left;
  f.top = top;
  f.width = image.width;
  f.height = image.height;
  f.duration_numerator = num;
  f.duration_denominator = den;
  f.image = std::move(image);
  return f;
}

// The canvas size is given by the caller and not derived from the frames, which lets a test claim
// a canvas far larger than its frames.
DecodedSequence sequence(std::vector<DecodedFrame> frames, std::uint32_t w, std::uint32_t h) {
  DecodedSequence s;
  s.canvas_width = w;
  s.canvas_height = h;
  s.frames = std::move(frames);
  return s;
}

TEST(GifCoalesce, DurationsAndChangedRectangles) {
  const auto base = still(ImageMode::Rgb8, 4, 4, Bytes(48, 50));
  struct Case {
    std::uint64_t n1, d1, n2, d2, num, den;
  };
  // Two identical frames merge into one that lasts as long as both. For 1/3 and 1/6 the sum is 2/6
  // + 1/6 = 3/6, kept over the common denominator and not reduced to 1/2.
  for (const Case& c : {Case{30, 100, 20, 100, 50, 100}, Case{1, 3, 1, 6, 3, 6}}) {
    auto out = coalesce_identical_frames_with_token(
        sequence({frame(base, 0, 0, c.n1, c.d1), frame(base, 0, 0, c.n2, c.d2)}, 4, 4), 2, false, 0, nullptr);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(std::pair((*out)[0].duration_numerator, (*out)[0].duration_denominator), std::pair(c.num, c.den));
  }
  // A 2 x 3 change is written as a 2 x 3 indexed frame at its place.
  auto changed = still(ImageMode::Rgb8, 4, 4, Bytes(48, 50));
  // Sets red to 200 in columns 2 and 3 of rows 1 to 3, so the smallest rectangle holding the
  // change has left 2, top 1, width 2 and height 3.
  for (int y = 1; y < 4; ++y)
    for (int x = 2; x < 4; ++x) changed.pixels[3 * (y * 4 + x)] = 200;
  auto out = coalesce_identical_frames_with_token(
      sequence({frame(base, 0, 0, 1, 100), frame(changed, 0, 0, 1, 100)}, 4, 4), 2, false, 0, nullptr);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  const DecodedFrame& f = (*out)[1];
  EXPECT_EQ(std::tuple(f.left, f.top, f.width, f.height), std::tuple(2u, 1u, 2u, 3u));
  EXPECT_EQ(f.image.mode, ImageMode::P8);
  EXPECT_EQ(std::pair(f.image.width, f.image.height), std::pair(2u, 3u));
  ASSERT_TRUE(f.image.palette);
  // Two colours and the added transparent black.
  EXPECT_EQ(f.image.palette->rgb.size(), 9u);
  EXPECT_EQ(f.image.palette->alpha, (Bytes{255, 255, 0}));
  // The six changed pixels have the same colour, so whichever entry they use must have red 200,
  // and none may use the transparent one.
  for (std::uint8_t i : f.image.pixels) EXPECT_EQ(f.image.palette->rgb[3 * i], 200);

  // The whole sequence writes and both frames decode.
  GifEncodeOptions all;
  all.frames = 1;
  // The encoder gets the unmerged frames, and since they differ both must still be in the file.
  auto file = encode_sequence_with_token(sequence({frame(base, 0, 0, 1, 100), frame(changed, 0, 0, 1, 100)}, 4, 4),
                                         all, nullptr);
  ASSERT_TRUE(file) << file.error().debug();
  EXPECT_EQ(inspect::inspect(*file)->frame_count, 2u);
}

TEST(GifCoalesce, Refusals) {
  const auto la = still(ImageMode::La8, 2, 2, Bytes(8, 1));
  const auto rgb = still(ImageMode::Rgb8, 2, 2, Bytes(12, 1));
  // The second frame has the unsupported mode, so the check must not stop at the first.
  auto bad_mode = coalesce_identical_frames_with_token(
      sequence({frame(rgb, 0, 0, 1, 1), frame(la, 0, 0, 1, 1)}, 2, 2), 2, false, 0, nullptr);
  EXPECT_EQ(bad_mode.error().message, "GIF cannot composite this image mode");
  // The frames are tiny; the canvas alone causes the error. It has 2^62 pixels, and at four bytes
  // each that is 2^64, one more than a 64-bit size can hold.
  auto huge = coalesce_identical_frames_with_token(
      sequence({frame(rgb, 0, 0, 1, 1), frame(rgb, 0, 0, 1, 1)}, 1u << 31, 1u << 31), 2, false, 0, nullptr);
  EXPECT_EQ(huge.error().message, "GIF canvas byte size overflows");
}

TEST(GifWriter, SequenceOptions) {
  const auto img = still(ImageMode::L8, 2, 2, {1, 2, 3, 4});
  auto seq = DecodedSequence::from_image(img);
  seq.loop_semantics = {LoopSemantics::Kind::Infinite, 0};
  auto forever = encode_sequence_with_token(seq, {}, nullptr);
  ASSERT_TRUE(forever);
  // An endless loop needs the NETSCAPE extension, so the version becomes 89a. Its last two data
  // bytes are the loop count, where 0 means forever.
  EXPECT_EQ((*forever)[4], '9');
  const Bytes netscape = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
  EXPECT_NE(std::search(forever->begin(), forever->end(), netscape.begin(), netscape.end()), forever->end());

  // Playing once needs no extension, so the file goes back to 87a.
  seq.loop_semantics = {LoopSemantics::Kind::TotalPlays, 1};
  EXPECT_EQ((*encode_sequence_with_token(seq, {}, nullptr))[4], '7');

  // GIF delays are whole hundredths of a second. A third of a second would be 33.3 of them, and
  // the encoder refuses instead of rounding.
  seq.frames[0].duration_numerator = 1;
  seq.frames[0].duration_denominator = 3;
  EXPECT_EQ(encode_sequence_with_token(seq, {}, nullptr).error().message,
            "GIF cannot represent the exact frame duration");
  seq.frames[0].duration_numerator = 7;
  seq.frames[0].duration_denominator = 100;
  auto timed = encode_sequence_with_token(seq, {}, nullptr);
  // 7/100 of a second becomes a delay of 7, low byte first. The flag byte is 0 because nothing is
  // transparent.
  const Bytes gce = {0x21, 0xF9, 0x04, 0x00, 7, 0, 0, 0};
  EXPECT_NE(std::search(timed->begin(), timed->end(), gce.begin(), gce.end()), timed->end());

  // An opaque background colour missing from the palette joins the global
  // table; the frame then carries its own table.
  seq = DecodedSequence::from_image(img);
  seq.background = Background{Background::Kind::Rgba, 0, {9, 8, 7, 255}};
  auto bg = encode_sequence_with_token(seq, {}, nullptr);
  ASSERT_TRUE(bg);
  // The image's four greys take entries 0 to 3, so the background becomes entry 4, whose colour
  // sits at 13 + 4 * 3 = 25.
  EXPECT_EQ((*bg)[11], 4);  // background index
  EXPECT_EQ(Bytes(bg->begin() + 25, bg->begin() + 28), (Bytes{9, 8, 7}));
  // Five entries are padded to eight, 24 bytes, so the image marker is at 37 and its flag byte
  // nine further on. 0x81 means a local table of four entries, enough for the four greys without
  // the background.
  EXPECT_EQ((*bg)[10 + 3 + 24 + 9], 0x81);  // local table flag
}

}  // namespace
}  // namespace kestrine::codecs::gif::gif_encode_test
