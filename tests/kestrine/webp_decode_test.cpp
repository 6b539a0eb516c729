/*
 * Checks whole-file WebP decoding and verification through the library's entry points. Inputs are
 * either fixture files or small files built in memory. Successful decodes are compared by pixels,
 * mode and bytes consumed; refusals are compared by their exact text, and often by the offset of
 * the image payload. Work limits and container-only verification have their own tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrine/codecs/mod.h"
#include "kestrine/lib.h"
#include "webp_test_util.h"

namespace kestrine::webp_decode_test {
namespace {

using namespace webp_test;

// A file that cannot be opened gives an empty vector rather than an error here, so a missing
// fixture shows up later as a decoding failure.
Bytes fixture(const char* name) {
  std::ifstream f(std::filesystem::path(QUARNE_FIXTURES) / "webp" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(WebpDecode, ConsumedIsTheRiffLength) {
  Bytes in = fixture("rgb-z5.webp");
  const std::size_t n = in.size();
  // The three extra bytes lie past the RIFF length. They must not be consumed or refused, only
  // reported once, at the offset where they begin.
  in.insert(in.end(), {1, 2, 3});
  auto r = decode(in);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->consumed, n);
  ASSERT_EQ(r->diagnostics.size(), 1u);
  EXPECT_EQ(r->diagnostics[0].code, "trailing_input");
  EXPECT_EQ(r->diagnostics[0].offset, n);
  EXPECT_TRUE(r->image.metadata.empty());
}

TEST(WebpDecode, BitstreamErrorsAreLocatedAtTheImageChunk) {
  // A lossless chunk cut short by the end of the input.
  Bytes cut = fixture("rgb-z5.webp");
  // The cut must stay inside the image payload, so the fixture has to be well over 200 bytes long.
  // The error offset 20 is that payload's start: 12 bytes of RIFF header plus 8 of chunk header.
  cut.resize(cut.size() - 200);
  auto r = decode(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed WebP image data: decode: WebP decoder failure: IoError");
  EXPECT_EQ(r.error().identity, "webp_bitstream");
  EXPECT_EQ(r.error().offset, 20u);
  auto c = codecs::decode_codec(cut, ImageFormat::WebP, nullptr);
  // The codec layer wraps the failure in an At error that carries the position, and the request
  // for more data sits inside it.
  ASSERT_EQ(c.error().kind, CodecError::Kind::At);
  EXPECT_EQ(c.error().inner->kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(c.error().inner->minimum, cut.size() + 1);

  // A 1 x 1 stream under a 2 x 1 canvas.
  auto m = decode(riff({vp8x(0, 2, 1), chunk("VP8L", tiny_vp8l())}));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(),
            "malformed WebP image data: decode: WebP decoder failure: InconsistentImageSizes");
  // With VP8X in front the payload starts 18 bytes later than in a simple file, at 38.
  EXPECT_EQ(m.error().offset, 12u + 18 + 8);
}

TEST(WebpDecode, ExtendedFilesFollowTheirAlphaFlag) {
  const Bytes stream = tiny_vp8l();
  const Bytes extra = chunk("ABCD", {5, 6, 7});
  // The same stream is decoded twice, with the VP8X alpha flag set and then clear. The flag alone
  // decides whether the fourth channel is returned, and the colour bytes 8, 7, 9 stay the same.
  auto rgba = decode(riff({vp8x(0x10, 1, 1), chunk("VP8L", stream), extra}));
  ASSERT_TRUE(rgba) << rgba.error().display();
  EXPECT_EQ(rgba->image.mode, ImageMode::Rgba8);
  EXPECT_EQ(rgba->image.pixels, (Bytes{8, 7, 9, 255}));
  EXPECT_EQ(rgba->image.source.alpha_mode, AlphaMode::Straight);
  ASSERT_EQ(rgba->image.opaque_blocks.size(), 1u);
  EXPECT_EQ(rgba->image.opaque_blocks[0], (OpaqueBlock{{'A', 'B', 'C', 'D'}, {5, 6, 7}, 1}));

  auto rgb = decode(riff({vp8x(0, 1, 1), chunk("VP8L", stream)}));
  ASSERT_TRUE(rgb) << rgb.error().display();
  EXPECT_EQ(rgb->image.mode, ImageMode::Rgb8);
  EXPECT_EQ(rgb->image.color_type, ColorType::Rgb8);
  EXPECT_EQ(rgb->image.pixels, (Bytes{8, 7, 9}));
  EXPECT_FALSE(rgb->image.source.alpha_mode);
  EXPECT_EQ(rgb->image.source.byte_order, ByteOrder::NotApplicable);
}

TEST(WebpDecode, RefusalsBeforeDecoding) {
  // The pixel limit holds without inspection, before the output exists.
  auto big = decode(riff({vp8x(0, 16384, 16384), chunk("VP8L", tiny_vp8l(16384, 16384))}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "malformed WebP image data: decode: WebP dimensions exceed decoder limits");

  // A lossy frame of 100 x 100 in a canvas of 101 x 100: refused at the
  // frame header, before its planes exist.
  auto lossy = decode(riff({vp8x(0, 101, 100), chunk("VP8 ", {0, 0, 0, 0x9D, 1, 0x2A, 100, 0, 100, 0})}));
  ASSERT_FALSE(lossy);
  EXPECT_EQ(lossy.error().display(), "malformed WebP image data: decode: WebP decoder failure: InconsistentImageSizes");
  EXPECT_EQ(lossy.error().identity, "webp_bitstream");
  EXPECT_EQ(lossy.error().offset, 38u);
}

TEST(WebpDecode, WorkBudgetCoversTheDispatcherAndBothDriverChecks) {
  const Bytes in = fixture("px1.webp");
  // Decoding this file costs three units. Limits 0, 1 and 2 each stop at the first unit beyond
  // them, so the observed count is limit + 1, and a limit of 3 is just enough.
  for (std::uint64_t limit = 0; limit < 3; ++limit) {
    auto r = decode_selected_after_policy_checks(in, ImageFormat::WebP, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ImageError::Kind::LimitExceeded);
    EXPECT_EQ(r.error().display(), "WebP StillDecode exceeded DecodeWorkUnits limit: observed " +
                                       std::to_string(limit + 1) + ", maximum " + std::to_string(limit));
  }
  EXPECT_TRUE(decode_selected_after_policy_checks(in, ImageFormat::WebP, 3));
}

TEST(WebpVerify, ReadsTheContainerOnly) {
  // The payload is only the five header bytes of a 1 x 1 image with no pixel data behind them, and
  // verification still accepts it.
  EXPECT_TRUE(verify_format(riff({chunk("VP8L", {0x2F, 0, 0, 0, 0})}), ImageFormat::WebP));
  auto e = verify_format(riff({vp8x(0, 1, 1)}), ImageFormat::WebP);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "malformed WebP image data: verify: WebP decoder failure: ChunkMissing");
  EXPECT_EQ(e.error().stage, CodecStage::Verification);
  EXPECT_EQ(verify_format(Bytes(5, 0), ImageFormat::WebP).error().display(),
            "malformed WebP image data: verify: WebP decoder failure: IoError");
}

}  // namespace
}  // namespace kestrine::webp_decode_test
