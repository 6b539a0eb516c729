#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/codecs/mod.h"
#include "kestrine/lib.h"
#include "png_test_util.h"

namespace kestrine::entry_test {
namespace {

using png_test::Bytes;

// Literal bytes, embedded zero bytes included.
template <std::size_t N>
Bytes bytes(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}

TEST(Detect, SignaturesInOrder) {
  struct Case {
    Bytes in;
    std::optional<ImageFormat> f;
  };
  Bytes avif_mif1 = {0, 0, 0, 24};
  png_test::append(avif_mif1, bytes("ftypmif1\0\0\0\0mif1avis"));
  avif_mif1[12] = avif_mif1[13] = avif_mif1[14] = avif_mif1[15] = 0;
  Bytes avif_short = avif_mif1;
  avif_short[3] = 22;
  Bytes avif_big = avif_mif1;
  avif_big[3] = 28;
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{'B'}, std::nullopt},
      {bytes("BM"), ImageFormat::Bmp},
      {bytes("BMx"), ImageFormat::Bmp},
      {{0xFF, 0xD8}, std::nullopt},
      {{0xFF, 0xD8, 0xFF}, ImageFormat::Jpeg},
      {png_test::signature(), ImageFormat::Png},
      {Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, std::nullopt},
      {bytes("GIF89"), std::nullopt},
      {bytes("GIF89a"), ImageFormat::Gif},
      {bytes("GIF87a"), ImageFormat::Gif},
      {bytes("II*"), std::nullopt},  // three bytes: never more than JPEG, GIF or BMP
      {bytes("RIFF\0\0\0\0WEBPVP8"), std::nullopt},
      {bytes("RIFF\0\0\0\0WEBPVP8 "), ImageFormat::WebP},
      {bytes("RIFF\0\0\0\0WEBPVP8L"), ImageFormat::WebP},
      {bytes("RIFF\0\0\0\0WEBPVP8X"), ImageFormat::WebP},
      {bytes("RIFF\0\0\0\0WEBPVP8Y"), std::nullopt},
      {{0, 0, 1, 0}, ImageFormat::Ico},
      {{0, 0, 2, 0}, ImageFormat::Ico},
      {{0, 0, 3, 0}, std::nullopt},
      {bytes("II*\0"), ImageFormat::Tiff},
      {bytes("II+\0"), ImageFormat::Tiff},
      {bytes("II\0*"), ImageFormat::Tiff},
      {bytes("II\0+"), std::nullopt},
      {bytes("MM\0*"), ImageFormat::Tiff},
      {bytes("MM*\0"), ImageFormat::Tiff},
      {bytes("MM\0+"), ImageFormat::Tiff},
      {bytes("MM+\0"), std::nullopt},
      {bytes("\0\0\0\x0c" "ftypavif"), ImageFormat::Avif},
      {bytes("\0\0\0\x0c" "ftypavis"), ImageFormat::Avif},
      {bytes("\0\0\0\x0c" "ftypheic"), std::nullopt},
      {avif_mif1, ImageFormat::Avif},
      {avif_short, std::nullopt},
      {avif_big, std::nullopt},
      {bytes("hello world!"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = detect_format(c.in);
    if (c.f) {
      ASSERT_TRUE(r) << c.in.size();
      EXPECT_EQ(*r, *c.f);
    } else {
      ASSERT_FALSE(r) << c.in.size() << " " << std::string(c.in.begin(), c.in.end());
      EXPECT_EQ(r.error().display(), "unknown image format");
    }
  }
}

TEST(Detect, RiffSizeIsNotExamined) {
  Bytes in = bytes("RIFF\xff\xff\xff\xffWEBPVP8 ");
  EXPECT_EQ(*detect_format(in), ImageFormat::WebP);
}

Bytes small_png() {
  png_test::Samples s{2, 2, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  return png_test::png_file(s, false);
}

TEST(DecodeEntry, AvifAndUnknown) {
  Bytes avif = bytes("\0\0\0\x0c" "ftypavif");
  EXPECT_EQ(decode(avif).error().display(), "codec feature `avif` is disabled for Avif");
  EXPECT_EQ(decode(bytes("nothing here")).error().display(), "unknown image format");
  EXPECT_EQ(inspect_format(avif, ImageFormat::Avif).error().display(),
            "codec feature `avif` is disabled for Avif");
}

TEST(DecodeEntry, PngOutcome) {
  const Bytes f = small_png();
  auto r = decode(f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->end_known);
  EXPECT_EQ(r->consumed, f.size());
  EXPECT_EQ(r->format, ImageFormat::Png);
  EXPECT_EQ(r->image.pixels, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  // Codec diagnostics come first, each stamped with the stage.
  Bytes no_iend(f.begin(), f.end() - 12);
  png_test::append(no_iend, Bytes(3, 0));
  auto d = decode_selected_after_policy_checks(no_iend, ImageFormat::Png, std::nullopt);
  ASSERT_FALSE(d);  // three stray bytes are a truncated chunk
  EXPECT_EQ(d.error().display(), "malformed Png image data: decode: PNG chunk length is truncated");
  EXPECT_EQ(d.error().offset, f.size() - 12);
  EXPECT_EQ(d.error().identity, "png_chunk");

  Bytes trailing = f;
  png_test::append(trailing, Bytes(10, 1));
  auto t = decode(trailing);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->diagnostics.size(), 1u);
  EXPECT_EQ(t->diagnostics[0].offset, f.size());
}

TEST(DecodeEntry, WorkLimit) {
  const Bytes f = small_png();
  auto zero = decode_selected_after_policy_checks(f, ImageFormat::Png, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(),
            "Png StillDecode exceeded DecodeWorkUnits limit: observed 1, maximum 0");
  EXPECT_TRUE(decode_selected_after_policy_checks(f, ImageFormat::Png, 1000));
  EXPECT_TRUE(decode_selected_after_policy_checks(f, ImageFormat::Png, UINT64_MAX));
}

TEST(DecodeEntry, TruncatedTiffIsMalformedData) {
  auto r = decode(bytes("II*\0\x08\0\0\0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed Tiff image data: decode: TIFF directory entry count is truncated");
}

TEST(VerifyEntry, PerFormat) {
  const Bytes f = small_png();
  EXPECT_TRUE(verify_format(f, ImageFormat::Png));
  for (ImageFormat other : {ImageFormat::Gif, ImageFormat::Bmp, ImageFormat::Tiff, ImageFormat::Ico})
    EXPECT_TRUE(verify_format(bytes("x"), other));
  Bytes no_iend(f.begin(), f.end() - 12);
  EXPECT_EQ(verify_format(no_iend, ImageFormat::Png).error().display(),
            "malformed Png image data: verify: PNG is missing its IEND chunk");
  Bytes no_idat(f.begin(), f.begin() + 33);
  png_test::append(no_idat, png_test::chunk("IEND", {}));
  EXPECT_EQ(verify_format(no_idat, ImageFormat::Png).error().display(),
            "malformed Png image data: verify: PNG contains no image-data chunk");
  EXPECT_EQ(verify_format(bytes("x"), ImageFormat::Avif).error().display(),
            "codec feature `avif` is disabled for Avif");
  EXPECT_EQ(verify_format(Bytes(10, 0), ImageFormat::Png).error().stage, CodecStage::Verification);
}

Bytes jpeg(std::vector<Bytes> segments) {
  Bytes f = {0xFF, 0xD8};
  for (auto& s : segments) png_test::append(f, s);
  return f;
}
Bytes segment(std::uint8_t marker, Bytes payload) {
  Bytes s = {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
             static_cast<std::uint8_t>(payload.size() + 2)};
  png_test::append(s, payload);
  return s;
}

TEST(InspectEntry, JpegHeader) {
  const Bytes sof = {8, 0, 20, 0, 30, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
  const Bytes sos = segment(0xDA, {1, 1, 0, 0, 63, 0});
  auto ok = inspect_format(jpeg({segment(0xE0, Bytes(14, 0)), {0xFF, 0xFF}, segment(0xC0, sof), sos}),
                           ImageFormat::Jpeg);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->width, 30u);
  EXPECT_EQ(ok->height, 20u);
  EXPECT_EQ(ok->mode, ImageMode::Rgb8);
  EXPECT_EQ(ok->bit_depth, 8);
  EXPECT_EQ(ok->format, ImageFormat::Jpeg);

  struct Case {
    Bytes file;
    std::string error;
  };
  Bytes p12 = sof;
  p12[0] = 12;
  Bytes grey4 = sof;
  grey4[5] = 2;
  Bytes zero_w = sof;
  zero_w[4] = 0;
  const std::vector<Case> cases = {
      {jpeg({segment(0xC1, sof), sos}), "JPEG reached SOS before a frame header"},
      {jpeg({segment(0xC0, p12), sos}), "unsupported JPEG sample precision"},
      {jpeg({segment(0xC0, grey4), sos}), "unsupported JPEG frame component count"},
      {jpeg({segment(0xC0, zero_w), sos}), "JPEG frame dimensions must be nonzero"},
      {jpeg({segment(0xC0, Bytes(sof.begin(), sof.begin() + 5)), sos}), "truncated JPEG component count"},
      {jpeg({{0xFF, 0xD9}}), "JPEG reached EOI or TEM before a scan"},
      {jpeg({}), "truncated JPEG marker stream"},
      {jpeg({{0xFF}}), "truncated JPEG marker code"},
      {jpeg({{0xFF, 0xFF}}), "truncated JPEG fill marker"},
      {jpeg({{0xFF, 0xC0, 0x00}}), "truncated JPEG 16-bit field"},
      {jpeg({{0xFF, 0xC0, 0x00, 0x10, 1}}), "truncated JPEG marker payload"},
      {jpeg({{0xFF, 0xDA, 0x00, 0x01}}), "JPEG SOS marker has an invalid length"},
      {{0xFF, 0xD9, 0xFF}, "invalid JPEG signature"},
  };
  for (const Case& c : cases) {
    auto r = inspect_format(c.file, ImageFormat::Jpeg);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), "malformed Jpeg image data: inspect: " + c.error);
  }
  // A length field below 2 cannot walk backwards.
  auto odd = inspect_format(jpeg({{0xFF, 0xE1, 0x00, 0x00}, segment(0xC0, sof), sos}), ImageFormat::Jpeg);
  EXPECT_TRUE(odd);
}

Bytes ico_with_png(const Bytes& png, std::uint16_t type, std::uint8_t w, std::uint8_t h,
                   int entries = 1) {
  Bytes f = {0, 0, static_cast<std::uint8_t>(type), 0, static_cast<std::uint8_t>(entries), 0};
  const std::uint32_t offset = 6 + 16 * entries;
  for (int i = 0; i < entries; ++i) {
    Bytes e = {w, h, 0, 0, 3, 0, 7, 0};
    const std::uint32_t size = static_cast<std::uint32_t>(png.size());
    for (std::uint32_t v : {size, offset})
      for (int k = 0; k < 4; ++k) e.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    png_test::append(f, e);
  }
  png_test::append(f, png);
  return f;
}

TEST(InspectEntry, IconContainers) {
  const Bytes png = small_png();
  auto icon = inspect_format(ico_with_png(png, 1, 2, 2), ImageFormat::Ico);
  ASSERT_TRUE(icon) << icon.error().display();
  EXPECT_EQ(icon->format, ImageFormat::Ico);
  EXPECT_EQ(icon->width, 2u);
  EXPECT_EQ(icon->mode, ImageMode::Rgb8);
  EXPECT_FALSE(icon->hotspot);
  auto cursor = inspect_format(ico_with_png(png, 2, 0, 0, 2), ImageFormat::Ico);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->hotspot, (Hotspot{3, 7}));

  struct Case {
    Bytes file;
    std::string error;
    std::uint64_t offset;
  };
  Bytes bad_png = png;
  bad_png.resize(33);
  Bytes empty_size = ico_with_png(png, 1, 2, 2);
  empty_size[14] = empty_size[15] = empty_size[16] = empty_size[17] = 0;
  Bytes past_end = ico_with_png(png, 1, 2, 2);
  past_end.resize(past_end.size() - 1);
  const std::vector<Case> cases = {
      {{0, 0, 1}, "truncated ICO header", 0},
      {{1, 0, 1, 0, 1, 0}, "invalid ICO reserved header field", 0},
      {{0, 0, 3, 0, 1, 0}, "invalid ICO container type", 2},
      {{0, 0, 1, 0, 0, 0}, "invalid ICO directory count", 4},
      {{0, 0, 1, 0, 2, 0, 1}, "truncated ICO directory", 6},
      {empty_size, "ICO directory entry has an empty size", 14},
      {ico_with_png(bad_png, 1, 2, 2), "PNG ends immediately after its IHDR chunk", 22},
  };
  for (const Case& c : cases) {
    auto r = inspect_format(c.file, ImageFormat::Ico);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), "malformed Ico image data: inspect: " + c.error);
    EXPECT_EQ(r.error().offset, c.offset) << c.error;
  }
  EXPECT_EQ(inspect_format(past_end, ImageFormat::Ico).error().display(),
            "malformed Ico image data: inspect: ICO entry payload is out of bounds");
}

TEST(MetadataPolicy, Measurements) {
  // No limit: nothing is read.
  EXPECT_TRUE(DecodePolicy::check_metadata_bytes(std::nullopt, {}, ImageFormat::Jpeg,
                                                 CodecOperation::StillDecode));

  // 1000-byte PNG with one 700-byte IDAT.
  Bytes f = png_test::signature();
  png_test::append(f, png_test::chunk("IHDR", png_test::ihdr_payload(1, 1, 8, 0)));
  png_test::append(f, png_test::chunk("IDAT", Bytes(700, 0)));
  png_test::append(f, png_test::chunk("tEXt", Bytes(1000 - f.size() - 12 - 12, 'a')));
  png_test::append(f, png_test::chunk("IEND", {}));
  ASSERT_EQ(f.size(), 1000u);
  EXPECT_TRUE(DecodePolicy::check_metadata_bytes(300, f, ImageFormat::Png, CodecOperation::StillDecode));
  EXPECT_EQ(DecodePolicy::check_metadata_bytes(299, f, ImageFormat::Png, CodecOperation::StillDecode)
                .error()
                .display(),
            "Png StillDecode exceeded MetadataBytes limit: observed 300, maximum 299");

  // fdAT payloads count without their sequence numbers.
  Bytes a = png_test::signature();
  png_test::append(a, png_test::chunk("IHDR", png_test::ihdr_payload(1, 1, 8, 0)));
  png_test::append(a, png_test::chunk("fdAT", Bytes(2, 0)));
  png_test::append(a, png_test::chunk("fdAT", Bytes(10, 0)));
  const std::uint64_t expect = a.size() - 6;
  EXPECT_TRUE(DecodePolicy::check_metadata_bytes(expect, a, ImageFormat::Png, CodecOperation::StillDecode));
  EXPECT_FALSE(DecodePolicy::check_metadata_bytes(expect - 1, a, ImageFormat::Png, CodecOperation::StillDecode));

  Bytes ico = {0, 0, 1, 0, 3, 0};
  auto i = DecodePolicy::check_metadata_bytes(53, ico, ImageFormat::Ico, CodecOperation::Inspection);
  EXPECT_EQ(i.error().observed, 54u);

  Bytes bmp = bytes("BM\0\0\0\0\0\0\0\0\x36\0\0\0");
  EXPECT_EQ(DecodePolicy::check_metadata_bytes(0, bmp, ImageFormat::Bmp, CodecOperation::StillDecode)
                .error().observed, 54u);
  auto bad_bmp = DecodePolicy::check_metadata_bytes(0, bytes("BX"), ImageFormat::Bmp, CodecOperation::StillDecode);
  EXPECT_EQ(bad_bmp.error().display(), "malformed Bmp image data: metadata measure: invalid BMP file signature");
  EXPECT_EQ(bad_bmp.error().identity, "bmp_signature");
  EXPECT_EQ(bad_bmp.error().stage, CodecStage::Inspection);

  Bytes webp = bytes("RIFF\x1a\0\0\0WEBPVP8L\x03\0\0\0abc\0EXIF\x02\0\0\0xy");
  ASSERT_EQ(webp.size(), 34u);
  EXPECT_EQ(DecodePolicy::check_metadata_bytes(0, webp, ImageFormat::WebP, CodecOperation::StillDecode)
                .error().observed, 31u);
  Bytes webp_long = webp;
  webp_long[4] = 0x30;
  EXPECT_EQ(DecodePolicy::check_metadata_bytes(0, webp_long, ImageFormat::WebP, CodecOperation::StillDecode)
                .error().display(),
            "malformed WebP image data: metadata measure: WebP RIFF size exceeds the input length");

  EXPECT_EQ(DecodePolicy::check_metadata_bytes(0, {}, ImageFormat::Avif, CodecOperation::StillDecode)
                .error().display(),
            "codec feature `avif` is disabled for Avif");
  EXPECT_EQ(DecodePolicy::check_metadata_bytes(0, bytes("short"), ImageFormat::Png, CodecOperation::StillDecode)
                .error().display(),
            "malformed Png image data: metadata measure: PNG signature is missing or invalid");
}

DecodedImage rgb_image(std::uint32_t w, std::uint32_t h) {
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.mode = ImageMode::Rgb8;
  img.color_type = ColorType::Rgb8;
  img.pixels.assign(std::size_t{w} * h * 3, 9);
  return img;
}

TEST(EncodeEntry, RefusalsBeforeTheEncoder) {
  EXPECT_EQ(encode_default(rgb_image(1, 1), ImageFormat::Avif).error().display(),
            "codec feature `avif` is disabled for Avif");
  EXPECT_EQ(encode_default(rgb_image(0, 0), ImageFormat::Png).error().display(),
            "invalid Png dimensions: decoded dimensions and pixel byte length do not agree");
  auto wrong = encode_with_policy(rgb_image(1, 1), ImageFormat::Jpeg, PngEncodeOptions{}, EncodePolicy{});
  EXPECT_EQ(wrong.error().display(), "invalid Jpeg parameter: PNG options cannot be used to encode JPEG");
  EXPECT_EQ(wrong.error().stage, CodecStage::StillEncode);

  auto png = encode_default(rgb_image(1, 1), ImageFormat::Png);
  ASSERT_TRUE(png);
  EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 8),
            (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));

  WorkToken cancelled;
  cancelled.cancel();
  auto c = encode_format_with_token(rgb_image(1, 1), ImageFormat::Png, PngEncodeOptions{}, &cancelled);
  EXPECT_EQ(c.error().display(), "cancelled Png operation");
  auto budget = encode_with_policy(rgb_image(1, 1), ImageFormat::Png, PngEncodeOptions{}, EncodePolicy{std::nullopt, 0});
  EXPECT_EQ(budget.error().display(),
            "Png StillEncode exceeded EncodeWorkUnits limit: observed 1, maximum 0");
}

TEST(EncodeEntry, DefaultOptionsMatchTheirFormat) {
  for (ImageFormat f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Bmp,
                        ImageFormat::WebP, ImageFormat::Tiff, ImageFormat::Ico, ImageFormat::Avif})
    EXPECT_EQ(options_format(default_encode_options(f)), f);
  const auto gif = std::get<GifEncodeOptions>(default_encode_options(ImageFormat::Gif));
  EXPECT_EQ(gif.loop, 2);
  EXPECT_EQ(gif.disposal, 5);
  const auto tiff = std::get<TiffEncodeOptions>(default_encode_options(ImageFormat::Tiff));
  EXPECT_EQ(tiff.predictor, 2);
  EXPECT_EQ(tiff.compression, 4);
  EXPECT_EQ(std::get<JpegEncodeOptions>(default_encode_options(ImageFormat::Jpeg)).subsampling, 3);
}

}  // namespace
}  // namespace kestrine::entry_test
