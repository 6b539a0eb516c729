/*
 * Builds small WebP files in memory and checks what can be learnt from their headers and chunks
 * without decoding pixels. The first two tests run inspect_format over tables of refused and
 * accepted files, and the third checks how many bytes DecodePolicy counts as metadata. The local
 * chunk builders supply headers with chosen sizes, so huge dimensions cost only a few bytes.
 */
#include <gtest/gtest.h>

#include <optional>

#include "kestrine/lib.h"
#include "webp_test_util.h"

namespace kestrine::webp_inspect_test {
namespace {

using namespace webp_test;

// Holds the image header and no pixel data, which is enough for inspection.
Bytes vp8l_chunk(std::uint32_t w, std::uint32_t h, bool alpha = false) {
  BitWriter b;
  vp8l_header(b, w, h, alpha);
  return chunk("VP8L", b.bytes);
}

// A key-frame header of ten bytes: a three-byte frame tag, the start code 9D 01 2A, then two
// little-endian fields. The low 14 bits of a field are the size and the top two a scale, so 0x4000
// means size 0 and 0xC005 means 5.
Bytes vp8_chunk(std::uint16_t w_field, std::uint16_t h_field) {
  return chunk("VP8 ", {0, 0, 0, 0x9D, 1, 0x2A, static_cast<std::uint8_t>(w_field),
                        static_cast<std::uint8_t>(w_field >> 8), static_cast<std::uint8_t>(h_field),
                        static_cast<std::uint8_t>(h_field >> 8)});
}

TEST(WebpInspect, Refusals) {
  const Bytes anim = chunk("ANIM", Bytes(6, 0));
  // The two chunks end at 12 + 18 + 14 = 44, so the three extra bytes start there, too few for an
  // 8-byte chunk header.
  Bytes extended_stray = riff({vp8x(0, 4, 4), vp8l_chunk(4, 4)});
  extended_stray.insert(extended_stray.end(), {1, 2, 3});
  // Offsets count from the start of the file: the first chunk is at 12, the one after VP8X at 30,
  // the one after ANIM at 44, and a 34-byte frame chunk ends at 78. The refused 13377 x 13378
  // canvas has 178957506 pixels, while 16384 x 10922 with 178946048 is accepted below, so the
  // limit lies between them.
  const struct {
    const char* name;
    Bytes in;
    const char* message;
    const char* identity;
    std::uint64_t offset;
  } cases[] = {
      {"eleven bytes", Bytes(11, 'R'), "truncated WebP RIFF header", "webp_header", 0},
      {"signature", Bytes(12, 'R'), "invalid WebP signature", "webp_header", 0},
      {"first chunk ALPH", riff({chunk("ALPH", {0})}), "WebP contains no recognized image header",
       "webp_chunk", 12},
      {"lossless above the limit", riff({vp8l_chunk(16384, 10923)}),
       "WebP dimensions exceed decoder limits", "webp_chunk", 12},
      {"zero-sized lossy", riff({vp8_chunk(0x4000, 1)}), "WebP dimensions must be nonzero", "webp_chunk", 12},
      {"canvas above the limit", riff({vp8x(0, 13377, 13378), vp8l_chunk(13377, 13378)}),
       "WebP dimensions exceed decoder limits", "webp_chunk", 12},
      {"lossy size differs from the canvas", riff({vp8x(0, 10, 11), vp8_chunk(10, 10)}),
       "WebP VP8 dimensions disagree with the canvas", "webp_chunk", 30},
      {"frame outside the canvas",
       riff({vp8x(2, 100, 10), anim, anmf(10, 0, 91, 10, chunk("VP8L", tiny_vp8l()))}),
       "WebP animation frame lies outside the canvas", "webp_chunk", 44},
      {"frame without an image",
       riff({vp8x(2, 4, 4), anim, anmf(0, 0, 4, 4, chunk("ICCP", {1}))}),
       "animated WebP lacks animation control or frames", "webp_chunk", 78},
      {"frame with a truncated sub-chunk",
       riff({vp8x(2, 4, 4), anim, anmf(0, 0, 4, 4, Bytes{'V', 'P', '8', 'L', 9, 0, 0, 0, 0x2F})}),
       "truncated WebP chunk payload", "webp_chunk", 0},
      {"stray bytes after an extended file", extended_stray, "truncated WebP chunk header",
       "webp_chunk", 44},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = inspect_format(c.in, ImageFormat::WebP);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("malformed WebP image data: inspect: ") + c.message);
    EXPECT_EQ(r.error().identity, c.identity);
    EXPECT_EQ(r.error().offset, c.offset);
  }
}

TEST(WebpInspect, Descriptions) {
  const Bytes anim = chunk("ANIM", Bytes(6, 0));
  const Bytes frame = anmf(0, 0, 4, 4, chunk("VP8L", tiny_vp8l()));
  Bytes simple_stray = riff({vp8l_chunk(3, 2, true)});
  // A simple file may carry trailing bytes, unlike the extended file in Refusals, where the same
  // three bytes are an error.
  simple_stray.insert(simple_stray.end(), {1, 2, 3});
  // In the VP8X flags 0x10 stands for alpha and 2 for animation. The canvas flag decides the mode:
  // the 13377 x 13377 file reports Rgba8 although its VP8L header is written without alpha.
  const struct {
    const char* name;
    Bytes in;
    std::uint32_t width, height;
    ImageMode mode;
    std::uint32_t frames;
  } cases[] = {
      {"lossless at the limit", riff({vp8l_chunk(16384, 10922)}), 16384, 10922, ImageMode::Rgb8, 1},
      {"lossless with alpha and stray bytes", simple_stray, 3, 2, ImageMode::Rgba8, 1},
      {"lossy", riff({vp8_chunk(0xC005, 7)}), 5, 7, ImageMode::Rgb8, 1},
      {"canvas at the limit", riff({vp8x(0x10, 13377, 13377), vp8l_chunk(13377, 13377)}), 13377,
       13377, ImageMode::Rgba8, 1},
      {"one frame", riff({vp8x(2, 4, 4), anim, frame}), 4, 4, ImageMode::Rgb8, 1},
      {"two frames", riff({vp8x(0x12, 4, 4), anim, frame, frame}), 4, 4, ImageMode::Rgba8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = inspect_format(c.in, ImageFormat::WebP);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->format, ImageFormat::WebP);
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->bit_depth, 8);
    EXPECT_EQ(r->frame_count, c.frames);
    // The animation flag alone is not enough: a file with a single frame counts as still.
    EXPECT_EQ(r->animated, c.frames >= 2);
    EXPECT_EQ(r->source.alpha_mode.has_value(), c.mode == ImageMode::Rgba8);
  }
}

TEST(WebpMetadataMeasure, CountsTheBytesBesideImageChunks) {
  auto measure = [](const Bytes& in) {
    // A limit of 0 makes the check fail for these inputs, and the error then carries the measured
    // count.
    auto r = DecodePolicy::check_metadata_bytes(0, in, ImageFormat::WebP, CodecOperation::StillDecode);
    EXPECT_FALSE(r);
    return r.error();
  };
  // The file is 12 + 8 + 988 = 1008 bytes; without the 988 image bytes, 20 remain.
  Bytes lossy = riff({chunk("VP8 ", Bytes(988, 0))});
  ASSERT_EQ(lossy.size(), 1008u);
  EXPECT_EQ(measure(lossy).observed, 20u);
  const Bytes extended = riff({vp8x(0x10, 1, 1), chunk("ICCP", {1, 2, 3}), chunk("ALPH", {1}),
                               chunk("VP8L", tiny_vp8l())});
  // Only the ALPH payload of 1 byte and the VP8L payload are left out. Chunk headers, padding
  // bytes, VP8X and ICCP stay in the count.
  EXPECT_EQ(measure(extended).observed, extended.size() - 1 - tiny_vp8l().size());

  // Faults in the RIFF header carry no offset, while chunk faults give the start of the chunk. A
  // RIFF size of 8 leaves 4 bytes after WEBP, less than a chunk header; a size of 12 leaves room
  // for the header but not for its 1-byte payload.
  const struct {
    Bytes in;
    const char* message;
    std::optional<std::uint64_t> offset;
  } errors[] = {
      {Bytes{'R', 'I'}, "invalid WebP RIFF signature", std::nullopt},
      {Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'X'}, "invalid WebP RIFF signature", std::nullopt},
      {Bytes{'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'E', 'B', 'P'}, "WebP RIFF size exceeds the input length",
       std::nullopt},
      {Bytes{'R', 'I', 'F', 'F', 8, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'},
       "truncated WebP chunk header", 12},
      {Bytes{'R', 'I', 'F', 'F', 12, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 1, 0, 0, 0},
       "WebP chunk exceeds the RIFF size", 12},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.message);
    const ImageError err = measure(e.in);
    EXPECT_EQ(err.display(), std::string("malformed WebP image data: metadata measure: ") + e.message);
    EXPECT_EQ(err.offset, e.offset);
  }
}

}  // namespace
}  // namespace kestrine::webp_inspect_test
