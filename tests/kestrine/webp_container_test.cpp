/*
 * Checks which chunk layouts WebPDecoder::create accepts and what it records about them. Inputs
 * are assembled in memory from chunk helpers, so each case differs from a valid file in a chosen
 * detail. Failures go through container_error, while accepted files are examined through the
 * decoder's sizes, chunk ranges and kept metadata. Two cases also go through decode_codec to see
 * how a container error or a bitstream error is wrapped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrine/codecs/mod.h"
#include "kestrine/codecs/webp/riff.h"
#include "kestrine/lib.h"
#include "webp_test_util.h"

namespace kestrine::codecs::webp::webp_container_test {
namespace {

using namespace webp_test;
using Bytes = std::vector<std::uint8_t>;
using Kind = WebPRiffChunk::Kind;

// The length comes from the array type, so zero bytes inside the literal are kept and just the
// terminating one is dropped.
template <std::size_t N>
Bytes text(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}

// An accepted input fails the EXPECT and yields NoMoreFrames, a placeholder that none of the
// callers expect, so their comparison fails too.
DecodingError container_error(const Bytes& in) {
  auto d = WebPDecoder::create(in);
  EXPECT_FALSE(d);
  return d ? DecodingError::NoMoreFrames : d.error();
}

TEST(WebpContainer, ShortAndMisnamedInputs) {
  const Bytes riff_start = {'R', 'I', 'F', 'F', 9, 0, 0};
  for (std::size_t n = 0; n < 8; ++n) {
    // Odd lengths are a true RIFF prefix and even ones are filler, so the shortage must be
    // reported before the tag is judged. The codec then asks for one byte more than it was given.
    const Bytes in = n % 2 ? Bytes(riff_start.begin(), riff_start.begin() + std::min<std::size_t>(n, 7))
                           : Bytes(n, 'x');
    EXPECT_EQ(container_error(in), DecodingError::IoError) << n;
    auto e = decode_codec(in, ImageFormat::WebP, nullptr);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, CodecError::Kind::NeedMoreData);
    EXPECT_EQ(e.error().message, "WebP decoder failure: IoError");
    EXPECT_EQ(e.error().minimum, n + 1);
  }
  EXPECT_EQ(container_error(text("RIFX\0\0\0\0WEBP")), DecodingError::ChunkHeaderInvalid);
  EXPECT_EQ(container_error(text("RIFF\0\0\0\0WEBQ")), DecodingError::WebpSignatureInvalid);
  EXPECT_EQ(container_error(riff({chunk("ALPH", {0, 0})})), DecodingError::ChunkHeaderInvalid);
  // The set low bit of the first byte marks an interframe, which cannot stand alone.
  EXPECT_EQ(container_error(riff({chunk("VP8 ", {1, 0, 0, 0x9D, 1, 0x2A, 1, 0, 1, 0})})),
            DecodingError::UnsupportedFeature);
  // The width field is 0x4000. Its low 14 bits are the width, here 0, and the top two are a scale.
  EXPECT_EQ(container_error(riff({chunk("VP8 ", {0, 0, 0, 0x9D, 1, 0x2A, 0, 0x40, 1, 0})})),
            DecodingError::InconsistentImageSizes);
  EXPECT_EQ(container_error(riff({chunk("VP8L", {0x2F, 0, 0, 0, 0x20})})),
            DecodingError::VersionNumberInvalid);
  // The four bytes after the signature read 0x10003FFF: the low 14 bits give width 16383 + 1, the
  // next 14 give height 0 + 1, and bit 28 is the alpha hint.
  auto wide = WebPDecoder::create(riff({chunk("VP8L", {0x2F, 0xFF, 0x3F, 0, 0x10})}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width, 16384u);
  EXPECT_EQ(wide->height, 1u);
  EXPECT_TRUE(wide->has_alpha);
}

TEST(WebpContainer, ExtendedWalk) {
  const Bytes image = chunk("VP8L", tiny_vp8l());
  // 65536 x 65536 is 2^32 and no longer fits 32 bits, while 65535 x 65537 is 2^32 - 1 and passes.
  EXPECT_EQ(container_error(riff({vp8x(0, 65536, 65536), image})), DecodingError::ImageTooLarge);
  auto big = WebPDecoder::create(riff({vp8x(0, 65535, 65537), image}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 65535u);

  EXPECT_EQ(container_error(riff({vp8x(0, 1, 1)})), DecodingError::ChunkMissing);
  EXPECT_EQ(container_error(riff({vp8x(0, 1, 1), image, chunk("VP8 ", Bytes(10, 0))})),
            DecodingError::ChunkMissing);

  const Bytes anim = chunk("ANIM", {1, 2, 3, 4, 0, 0});
  const Bytes frame = anmf(0, 0, 1, 1, image);
  // A frame needs 16 bytes of its own header and 8 for a chunk header, so 23 is one short. ANIM
  // below is likewise one short of its 6 bytes.
  EXPECT_EQ(container_error(riff({vp8x(2, 1, 1), anim, chunk("ANMF", Bytes(23, 0))})),
            DecodingError::InvalidChunkSize);
  EXPECT_EQ(container_error(riff({vp8x(2, 1, 1), chunk("ANIM", Bytes(5, 0)), frame})),
            DecodingError::InvalidChunkSize);
  EXPECT_EQ(container_error(riff({vp8x(2, 1, 1), frame})), DecodingError::ChunkMissing);
  EXPECT_EQ(container_error(riff({vp8x(2, 1, 1), anim, anmf(0, 0, 1, 1, chunk("ICCP", {1}))})),
            DecodingError::ChunkMissing);
  auto animated = WebPDecoder::create(riff({vp8x(2, 1, 1), anim, frame, frame}));
  ASSERT_TRUE(animated);
  EXPECT_EQ(animated->frame_count, 2u);
  // The file stores the background as blue, green, red, alpha, so 1, 2, 3, 4 is kept as 3, 2, 1,
  // 4.
  EXPECT_EQ(animated->extended->background, (std::array<std::uint8_t, 4>{3, 2, 1, 4}));
  // The position is that of the first ANMF header: 12 bytes of RIFF header, 18 of VP8X and 14 of
  // ANIM.
  EXPECT_EQ(animated->animation.next_frame_position, 12u + 18 + 14);
  EXPECT_TRUE(animated->range(Kind::Vp8l));

  // Two ICCP chunks are both kept; the range is the first one's.
  const Bytes in = riff({vp8x(0, 1, 1), chunk("ICCP", {1, 2}), image, chunk("ICCP", {3}),
                         chunk("ABCD", {9})});
  auto d = WebPDecoder::create(in);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->metadata_chunks.size(), 2u);
  EXPECT_EQ(d->metadata_chunks[0].payload, (Bytes{1, 2}));
  EXPECT_EQ(d->metadata_chunks[1].payload, (Bytes{3}));
  EXPECT_EQ(d->range(Kind::Iccp)->start, 12u + 18 + 8);
  ASSERT_EQ(d->unknown_chunks.size(), 1u);
  EXPECT_EQ(d->unknown_chunks[0].code, (std::array<std::uint8_t, 4>{'A', 'B', 'C', 'D'}));
}

TEST(WebpContainer, StillFilesTakeTheirImageChunkOnlyFromTheTop) {
  // A stray frame holding ALPH and VP8L: the still lossy file keeps its own
  // "VP8 " chunk; the frame may still lend its ALPH.
  const Bytes lossy = chunk("VP8 ", {0, 0, 0, 0x9D, 1, 0x2A, 1, 0, 1, 0});
  const Bytes stray = anmf(0, 0, 1, 1, cat({chunk("ALPH", {0, 0}), chunk("VP8L", tiny_vp8l())}));
  auto d = WebPDecoder::create(riff({vp8x(0x10, 1, 1), lossy, stray}));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->range(Kind::Vp8l));
  EXPECT_TRUE(d->range(Kind::Vp8));
  EXPECT_TRUE(d->range(Kind::Alph));
  auto r = decode_codec(riff({vp8x(0x10, 1, 1), lossy, stray}), ImageFormat::WebP, nullptr);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, CodecError::Kind::At);  // no first partition
  EXPECT_EQ(r.error().inner->message, "WebP decoder failure: BitStreamError");
}

}  // namespace
}  // namespace kestrine::codecs::webp::webp_container_test
