// WebP writing: the entry's option checks, the container, pixel
// preparation, the lossless bit writer and prefix codes, the alpha payload,
// and round trips through our decoder and dwebp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>

#include "decoded_image_util.h"
#include "kestrine/codecs/webp/alpha.h"
#include "kestrine/codecs/webp/decode.h"
#include "kestrine/codecs/webp/lossless.h"
#include "kestrine/codecs/webp/encode/alpha_payload.h"
#include "kestrine/codecs/webp/encode/container.h"
#include "kestrine/codecs/webp/encode/entry.h"
#include "kestrine/codecs/webp/encode/prepare.h"
#include "kestrine/codecs/webp/native/encoder/huffman.h"
#include "file_util.h"

namespace kestrine::codecs::webp::webp_encode_test {
namespace {

using file_test::have;
using file_test::read_file;

namespace fs = std::filesystem;
using native::BitWriter;

// Quality and method stay at their defaults, so tests that care about them set them on the
// returned copy.
WebPEncodeOptions lossless() {
  WebPEncodeOptions o;
  o.lossless = true;
  return o;
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // The top byte is widened before the shift, since as a promoted int a value of 128 or more would
  // be shifted into the sign bit. The caller must make sure that four bytes exist from at onwards.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// The chunk tags of a file in order.
std::vector<std::string> chunk_tags(const Bytes& f) {
  std::vector<std::string> tags;
  // The walk starts after the 12-byte RIFF header and ends when fewer than 8 bytes remain for a
  // chunk header.
  for (std::size_t at = 12; at + 8 <= f.size();) {
    tags.emplace_back(f.begin() + at, f.begin() + at + 4);
    const std::size_t len = le32(f, at + 4);
    // Odd payloads are followed by a pad byte that the length field does not count: a length of 5
    // advances 8 + 5 + 1 = 14 bytes.
    at += 8 + len + (len & 1);
  }
  return tags;
}

// The generator's sequence is fixed by the C++ standard, so a seed names the same bytes on every
// platform. Only the low eight bits of each draw are kept.
Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// --- entry --------------------------------------------------------------

TEST(WebPEncodeEntry, OptionRangesAndCancellation) {
  const DecodedImage img = make_image(ImageMode::Rgb8, 2, 2, Bytes(12, 7));
  struct Case {
    std::optional<std::uint8_t> quality, method;
    const char* message;  // null: accepted
  };
  // The bounds 100 and 6 are themselves accepted. When both options are out of range the quality
  // is the one reported, which fixes the order of the two checks.
  const Case cases[] = {
      {100, 6, nullptr},
      {101, std::nullopt, "WebP quality must be between 0 and 100"},
      {std::nullopt, 7, "WebP method must be between 0 and 6"},
      {101, 7, "WebP quality must be between 0 and 100"},
  };
  for (const auto& c : cases) {
    WebPEncodeOptions o = lossless();
    o.quality = c.quality;
    o.method = c.method;
    auto r = encode::encode_with_token(img, o, nullptr);
    if (!c.message) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CodecError::Kind::Parameter);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The options are invalid as well, so getting Cancelled shows that the token is looked at before
  // the option ranges.
  WorkToken t = WorkToken::unlimited();
  t.cancel();
  WebPEncodeOptions bad;
  bad.quality = 200;
  auto r = encode::encode_with_token(img, bad, &t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CodecError::Kind::Cancelled);
}

// --- container ----------------------------------------------------------

TEST(WebPEncodeContainer, ExtendedFileChunks) {
  const DecodedImage img = make_image(ImageMode::Rgb8, 3, 2, noise(18, 1));
  const Bytes simple = *encode::encode_with_token(img, lossless(), nullptr);
  // In a simple file everything after the 12-byte RIFF header is the VP8L chunk, header and
  // padding included. The extended files below must contain these same bytes.
  const Bytes vp8l(simple.begin() + 12, simple.end());
  struct Case {
    Bytes exif;
    Bytes stored;
  };
  // Only the complete six-byte prefix "Exif" and two zeros is removed. Five bytes of it, or a
  // wrong fifth or sixth byte, leave the data as it was given. A payload that is nothing but the
  // prefix still produces an EXIF chunk, of length zero.
  const Case cases[] = {
      {{'E', 'x', 'i', 'f', 0, 0, 9, 8, 7}, {9, 8, 7}},
      {{'E', 'x', 'i', 'f', 0, 0}, {}},
      {{'E', 'x', 'i', 'f', 0}, {'E', 'x', 'i', 'f', 0}},
      {{'E', 'x', 'i', 'f', 1, 0, 5}, {'E', 'x', 'i', 'f', 1, 0, 5}},
      {{'E', 'x', 'i', 'f', 0, 2, 5}, {'E', 'x', 'i', 'f', 0, 2, 5}},
  };
  for (const auto& c : cases) {
    WebPEncodeOptions o = lossless();
    // An ICC profile that is present but empty still gets its chunk and its flag. Presence of the
    // option counts, not its length.
    o.icc = Bytes{};
    o.exif = c.exif;
    o.xmp = Bytes{'<', 'x', '/', '>', 0};  // odd length
    const Bytes f = *encode::encode_with_token(img, o, nullptr);
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_EQ(chunk_tags(f), (std::vector<std::string>{"VP8X", "ICCP", "VP8L", "EXIF", "XMP "}));
    // Byte 20 is the first of the VP8X payload and holds the flags for ICC, EXIF and XMP. The
    // alpha flag 0x10 must be clear because the image is RGB.
    EXPECT_EQ(f[20], 0x20 | 0x08 | 0x04);
    // Canvas sizes are stored minus one in three little-endian bytes each, so 3 x 2 becomes 2 and
    // 1.
    EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 30), (Bytes{2, 0, 0, 1, 0, 0}));
    EXPECT_EQ(Bytes(f.begin() + 30, f.begin() + 38), (Bytes{'I', 'C', 'C', 'P', 0, 0, 0, 0}));
    // The empty ICCP chunk is 8 bytes long and starts at 30, which puts the image chunk at 38.
    EXPECT_TRUE(std::equal(vp8l.begin(), vp8l.end(), f.begin() + 38));
    const std::size_t exif_at = 38 + vp8l.size();
    EXPECT_EQ(le32(f, exif_at + 4), c.stored.size());
    EXPECT_TRUE(std::equal(c.stored.begin(), c.stored.end(), f.begin() + exif_at + 8));
    const std::size_t xmp_at = exif_at + 8 + c.stored.size() + (c.stored.size() & 1);
    EXPECT_EQ(le32(f, xmp_at + 4), 5u);
    // The XMP chunk takes 8 bytes of header, 5 of data and 1 of padding.
    EXPECT_EQ(f.size(), xmp_at + 8 + 6);
    EXPECT_EQ(f.back(), 0);
  }
}

TEST(WebPEncodeContainer, ChunkCopyChecksPerFullKilobyte) {
  // One step is charged for each full 1024 bytes copied, and a remainder costs nothing: 2500 bytes
  // hold two full blocks and give 2. The size check counts the 8-byte header and the pad, so 1023
  // bytes produce 1032.
  for (auto [len, checks] : {std::pair{1023u, 0u}, {1024u, 1u}, {2048u, 2u}, {2500u, 2u}}) {
    WorkToken t = WorkToken::unlimited();
    Bytes out;
    ASSERT_TRUE(encode::write_chunk_with_prefix(out, encode::TAG_EXIF, Bytes(len, 1), &t));
    EXPECT_EQ(t.cells->steps, checks) << len;
    EXPECT_EQ(out.size(), 8 + len + (len & 1));
  }
}

// --- preparation --------------------------------------------------------

TEST(WebPEncodePrepare, ModeConversions) {
  struct Case {
    DecodedImage image;
    Bytes prepared;
    bool rgba;
  };
  // The palette has three colours but only two alpha entries, and an index beyond the alpha table
  // counts as opaque. Pixels 0 and 2 are therefore both opaque and give RGB, while the second
  // image uses index 1 with alpha 0 and gives RGBA. The pixels in use decide, not the table's
  // contents.
  DecodedImage p8 = make_image(ImageMode::P8, 2, 1, {0, 2});
  p8.palette = ImagePalette{{10, 20, 30, 40, 50, 60, 70, 80, 90}, {255, 0}};
  DecodedImage p8_alpha = make_image(ImageMode::P8, 2, 1, {1, 0});
  p8_alpha.palette = p8.palette;
  // L16 samples are little-endian and clamped, not scaled: 0x0100 gives 255 and 0x0080 gives 128.
  // An L1 row of 9 pixels takes two bytes, and the last seven bits are padding, so 0x7F adds a
  // black ninth pixel despite its set bits. La8 drops alpha when every value is 255, but Rgba8
  // keeps it even then.
  const Case cases[] = {
      {make_image(ImageMode::L16, 3, 1, {0x00, 0x01, 0xFF, 0x00, 0x80, 0x00}), {255, 255, 255, 255, 255, 255, 128, 128, 128}, false},
      {make_image(ImageMode::Cmyk8, 3, 1, {0, 0, 0, 0, 0, 0, 0, 255, 128, 0, 0, 0}), {255, 255, 255, 0, 0, 0, 127, 255, 255}, false},
      {make_image(ImageMode::L1, 9, 2, {0xFF, 0x80, 0x00, 0x7F}),
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       false},
      {p8, {10, 20, 30, 70, 80, 90}, false},
      {p8_alpha, {40, 50, 60, 0, 10, 20, 30, 255}, true},
      {make_image(ImageMode::La8, 2, 1, {5, 255, 6, 255}), {5, 5, 5, 6, 6, 6}, false},
      {make_image(ImageMode::La8, 2, 1, {5, 255, 6, 7}), {5, 5, 5, 255, 6, 6, 6, 7}, true},
      {make_image(ImageMode::Rgba8, 1, 1, {1, 2, 3, 255}), {1, 2, 3, 255}, true},
  };
  for (const auto& c : cases) {
    auto p = encode::prepare_pixels(c.image, nullptr);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(Bytes(p->bytes().begin(), p->bytes().end()), c.prepared) << int(c.image.mode);
    EXPECT_EQ(p->rgba, c.rgba) << int(c.image.mode);
  }
  // An opaque palette image is written without alpha: hint bit clear.
  const Bytes f = *encode::encode_with_token(p8, lossless(), nullptr);
  // The VP8L payload starts at 20, and after its signature byte come 28 bits of size. The alpha
  // hint is the next bit, which is bit 4 of the payload's byte 4.
  EXPECT_EQ(f[20 + 4] >> 4 & 1, 0);
}

TEST(WebPEncodePrepare, RefusedModesAndSizes) {
  for (ImageMode m : {ImageMode::La16, ImageMode::Rgb16, ImageMode::Rgba16, ImageMode::Rgb32F, ImageMode::Rgba32F,
                      ImageMode::F32, ImageMode::I32}) {
    const DecodedImage img = make_image(m, 1, 1, Bytes(bytes_per_pixel(m), 0));
    // Lossless and default options must refuse with the same error, so support for a mode does not
    // depend on the kind of compression.
    for (const auto& o : {lossless(), WebPEncodeOptions{}}) {
      auto r = encode::encode_with_token(img, o, nullptr);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, CodecError::Kind::Unsupported);
      EXPECT_EQ(r.error().message, "WebP encoder does not support this image mode");
    }
  }
  // VP8L stores each side minus one in 14 bits, so 16384 is the largest side. One pixel more in
  // either direction must be refused with a dimensions error, not written with a wrapped size.
  EXPECT_TRUE(encode::encode_with_token(make_image(ImageMode::L8, 16384, 1, Bytes(16384, 3)), lossless(), nullptr));
  for (auto [w, h] : {std::pair{16385u, 1u}, {1u, 16385u}}) {
    auto r = encode::encode_with_token(make_image(ImageMode::L8, w, h, Bytes(16385, 3)), lossless(), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CodecError::Kind::Dimensions);
    EXPECT_EQ(r.error().message, "WebP lossless dimensions are invalid");
  }
}

// --- bit writer and prefix codes ----------------------------------------

TEST(WebPEncodeBits, WordsAndChecks) {
  Bytes out;
  BitWriter w(out, nullptr);
  for (int i = 0; i < 64; ++i) {
    // Bits collect in a 64-bit word and reach the output only when it is full, so the vector stays
    // empty before each of the 64 writes. Bits fill from the low end: 0, 1, 0, 1 and so on gives
    // 0xAA.
    EXPECT_EQ(out.size(), 0u);
    ASSERT_TRUE(w.write_bits(i & 1, 1));
  }
  EXPECT_EQ(out, (Bytes{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(w.pending_bits(), 0u);
  // Three leftover bits stay pending until finish, which rounds them up to one byte and not to a
  // whole word.
  ASSERT_TRUE(w.write_bits(5, 3));
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out.size(), 9u);
  EXPECT_EQ(out.back(), 5);

  // The counts follow 2n - 1 for n writes of eight bits: one write costs 1 step, two cost 3 and
  // four cost 7. A change in where the writer consults its token shows up here.
  for (auto [bits, checks] : {std::pair{8u, 1u}, {16u, 3u}, {32u, 7u}}) {
    WorkToken t = WorkToken::unlimited();
    Bytes o;
    BitWriter tw(o, &t);
    for (unsigned i = 0; i < bits; i += 8) ASSERT_TRUE(tw.write_bits(0, 8));
    EXPECT_EQ(t.cells->steps, checks) << bits;
  }
  // With a limit of zero the very first check fails, and the error reports the step that was
  // attempted, 1, against the maximum of 0.
  WorkToken none = WorkToken::limited(0, ResourceLimit::EncodeWorkUnits);
  Bytes o;
  BitWriter tw(o, &none);
  auto r = tw.write_bits(0, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
  EXPECT_EQ(r.error().maximum, 0u);
  EXPECT_EQ(r.error().observed, 1u);
}

TEST(WebPEncodeCodes, LengthLimitedTrees) {
  native::HuffmanScratch scratch;
  // The scratch space is shared by all builds in this test, so a result must not depend on what an
  // earlier build left in it.
  auto build = [&](std::vector<std::uint32_t> counts, unsigned limit) {
    std::vector<std::uint8_t> lengths(counts.size());
    std::vector<std::uint16_t> codes(counts.size());
    EXPECT_TRUE(native::build_huffman_tree(counts, lengths, codes, scratch, limit, nullptr));
    return std::pair{lengths, codes};
  };
  auto [l3, c3] = build({1, 1, 2}, 15);
  EXPECT_EQ(l3, (std::vector<std::uint8_t>{2, 2, 1}));
  // Codes are stored with their bits reversed, ready for a writer that starts at the low bit. The
  // canonical codes are 10, 11 and 0, and reversed they read 1, 3 and 0.
  EXPECT_EQ(c3, (std::vector<std::uint16_t>{1, 3, 0}));
  // A lone used symbol still gets length 1, while unused symbols keep length 0.
  EXPECT_EQ(build({0, 0, 9}, 15).first, (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(build({0, 0}, 15).first, (std::vector<std::uint8_t>{0, 0}));

  // Fibonacci counts make the most lopsided Huffman tree. Twenty of them would reach a depth of 19
  // without a limit, so the limit of 15 has to take effect.
  std::vector<std::uint32_t> fib{1, 1};
  while (fib.size() < 20) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  const auto [lf, cf] = build(fib, 15);
  double kraft = 0;
  for (auto l : lf) {
    ASSERT_GE(l, 1);
    ASSERT_LE(l, 15);
    kraft += std::ldexp(1.0, -l);
  }
  // A sum of exactly 1 means that the shortened code is still complete, with no unused or
  // overlapping codes. The terms are powers of two no smaller than 2^-15, so a double adds them
  // without rounding and equality is a fair test.
  EXPECT_EQ(kraft, 1.0);
  // The same counts give the same code with a token.
  WorkToken t = WorkToken::unlimited();
  std::vector<std::uint8_t> lt(20);
  std::vector<std::uint16_t> ct(20);
  ASSERT_TRUE(native::build_huffman_tree(fib, lt, ct, scratch, 15, &t));
  EXPECT_EQ(lt, lf);
  EXPECT_EQ(ct, cf);
}

TEST(WebPEncodeCodes, CodeLengthTokens) {
  using T = native::CodeLengthToken;
  struct Case {
    std::vector<std::uint8_t> lengths;
    std::vector<T> tokens;
  };
  // Token 18 covers 11 to 138 zeros and token 17 covers 3 to 10, each storing the count minus its
  // minimum. Of 141 zeros, 138 go to {18, 127} and the last 3 to {17, 0}, while one or two left
  // over are written singly. Token 16 repeats the previous length 3 to 6 times: after 3 and 4,
  // seven more fours become a run of six, {16, 3}, and a single 4.
  const Case cases[] = {
      {std::vector<std::uint8_t>(139, 0), {{18, 127}, {0, 0}}},
      {std::vector<std::uint8_t>(140, 0), {{18, 127}, {0, 0}, {0, 0}}},
      {std::vector<std::uint8_t>(141, 0), {{18, 127}, {17, 0}}},
      {{3, 4, 4, 4, 4, 4, 4, 4, 4}, {{3, 0}, {4, 0}, {16, 3}, {4, 0}}},
      {{8, 8, 8, 8, 9}, {{16, 1}, {9, 0}}},  // the previous length starts as 8
  };
  for (const auto& c : cases) {
    std::vector<T> tokens;
    ASSERT_TRUE(native::compressed_huffman_tokens_with_checkpoint(c.lengths, tokens, nullptr));
    EXPECT_EQ(tokens, c.tokens);
  }
}

TEST(WebPEncodeCodes, SimpleCodes) {
  native::HuffmanScratch scratch;
  struct Case {
    std::vector<std::size_t> used;
    std::vector<std::uint8_t> bits;  // as written, first bit first
  };
  // The first bit marks a simple code, the second says whether there are two symbols, and the
  // third whether the first symbol takes eight bits or one. Symbol 7 needs the wide form, giving 3
  // + 8 = 11 bits. The pair 0 and 1 uses one bit for the first and eight for the second, 12 in
  // all. With no symbol in use, symbol 0 is written in the short form.
  const Case cases[] = {
      {{}, {1, 0, 0, 0}},
      {{7}, {1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
      {{0, 1}, {1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> lengths(280, 0);
    std::vector<std::uint16_t> codes(280, 0);
    for (auto s : c.used) lengths[s] = 1;
    Bytes out;
    BitWriter w(out, nullptr);
    ASSERT_TRUE(native::write_huffman_code(w, lengths, codes, scratch, nullptr));
    // This must be read before finish, since finish pads the bits to a whole byte.
    EXPECT_EQ(w.pending_bits(), c.bits.size());
    ASSERT_TRUE(w.finish());
    for (std::size_t i = 0; i < c.bits.size(); ++i) EXPECT_EQ(out[i / 8] >> (i % 8) & 1, c.bits[i]) << i;
    // A lone symbol has its length reset to 0, because a decoder spends no bits on a code with one
    // symbol. Two symbols keep length 1 each, which makes the sum 2.
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), 0), c.used.size() == 2 ? 2 : 0);
  }
}

// --- round trips --------------------------------------------------------

struct Tmp {
  // The name depends only on the process id, so two objects alive in one process would share the
  // directory, and the first one destroyed would delete it for both. Each test keeps a single one.
  fs::path dir = fs::temp_directory_path() / ("webpenc_" + std::to_string(::getpid()));
  Tmp() { fs::create_directories(dir); }
  ~Tmp() { fs::remove_all(dir); }
};

DecodedImage random_image(ImageMode mode, std::uint32_t w, std::uint32_t h, unsigned seed) {
  // L1 rows are rounded up to whole bytes, so a width of 9 takes 2. The other modes have a whole
  // number of bytes per pixel.
  const std::size_t row = mode == ImageMode::L1 ? (w + 7) / 8 : std::size_t{w} * bytes_per_pixel(mode);
  Bytes px = noise(row * h, seed);
  // Few distinct values, so that codes are short and uneven.
  for (auto& v : px) v = mode == ImageMode::L1 ? v : static_cast<std::uint8_t>(v % 5 * 60 + (v & 1));
  DecodedImage img = make_image(mode, w, h, std::move(px));
  if (mode == ImageMode::P8) {
    img.pixels.assign(img.pixels.size(), 0);
    // Since 7 % 3 is 1, the indices run 0, 1, 2 and repeat, staying inside the three-colour
    // palette. Index 1 has alpha 128, so every such image with at least two pixels is prepared as
    // RGBA, and a 1 x 1 image as RGB.
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 % 3);
    img.palette = ImagePalette{{1, 2, 3, 4, 5, 6, 7, 8, 9}, {255, 128}};
  }
  // Even seeds make La8 fully opaque, so both its RGB and its RGBA preparation are reached as the
  // caller's seed counts up.
  if (mode == ImageMode::La8 && seed % 2 == 0)
    for (std::size_t i = 1; i < img.pixels.size(); i += 2) img.pixels[i] = 255;
  return img;
}

TEST(WebPEncodeRoundTrip, EveryModeAndShape) {
  // The outside tools are optional. Without them the round trip through our own decoder still runs
  // for every mode and size.
  const bool peer = have("dwebp") && have("webpinfo");
  Tmp tmp;
  const ImageMode modes[] = {ImageMode::L1, ImageMode::P8, ImageMode::L8, ImageMode::La8,
                             ImageMode::Rgb8, ImageMode::Rgba8, ImageMode::Cmyk8, ImageMode::L16};
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {17, 17}, {16384, 1}};
  unsigned seed = 0;
  for (ImageMode mode : modes)
    for (auto [w, h] : sizes) {
      const DecodedImage img = random_image(mode, w, h, ++seed);
      SCOPED_TRACE(testing::Message() << int(mode) << " " << w << "x" << h);
      // The decoded pixels are compared with the prepared ones, not with the source image, because
      // CMYK, L16 and palettes are converted before compression and cannot come back in their own
      // mode.
      const auto prepared = *encode::prepare_pixels(img, nullptr);
      const Bytes f = *encode::encode_with_token(img, lossless(), nullptr);
      EXPECT_EQ(le32(f, 4), f.size() - 8);
      auto back = decode(f, nullptr);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->image.mode, prepared.rgba ? ImageMode::Rgba8 : ImageMode::Rgb8);
      EXPECT_TRUE(std::ranges::equal(back->image.pixels, prepared.bytes()));
      auto info = inspect(f);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->width, w);
      EXPECT_EQ(info->height, h);

      // Budgeted and unbudgeted encodes agree, whatever quality and method.
      WorkToken t = WorkToken::unlimited();
      // Quality and method are varied only within their accepted ranges, 0 to 100 and 0 to 6. The
      // bytes must equal those written with the defaults and without a token.
      WebPEncodeOptions o = lossless();
      o.quality = static_cast<std::uint8_t>(seed * 13 % 101);
      o.method = static_cast<std::uint8_t>(seed % 7);
      EXPECT_EQ(*encode::encode_with_token(img, o, &t), f);

      // The 17 x 17 image has 289 pixels and is sent to the tools, while the 16384 x 1 image is
      // left to our decoder.
      if (!peer || w * h > 400) continue;
      const fs::path webp = tmp.dir / "a.webp", pam = tmp.dir / "a.pam";
      // The stream is a temporary that closes at the end of this statement, so the file is
      // complete before the tools open it.
      std::ofstream(webp, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
      EXPECT_EQ(std::system(("webpinfo -quiet " + webp.string() + " >/dev/null").c_str()), 0);
      ASSERT_EQ(std::system(("dwebp -quiet " + webp.string() + " -pam -o " + pam.string()).c_str()), 0);
      const Bytes p = read_file(pam);
      const std::string s(p.begin(), p.end());
      // The PAM header is text ending in ENDHDR and a newline, seven characters that are skipped
      // to reach the samples.
      const Bytes body(p.begin() + s.find("ENDHDR\n") + 7, p.end());
      const auto src = prepared.bytes();
      const unsigned ch = prepared.rgba ? 4 : 3;
      ASSERT_EQ(body.size(), std::size_t{w} * h * 4);
      // The PAM has four channels even for an RGB source, whose alpha must then read 255.
      for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        for (unsigned c = 0; c < 4; ++c) ASSERT_EQ(body[4 * i + c], c < ch ? src[ch * i + c] : 255) << i;
    }
}

TEST(WebPEncodeRoundTrip, WebpinfoListsChunksInOrder) {
  if (!have("webpinfo")) GTEST_SKIP() << "webpinfo not installed";
  Tmp tmp;
  WebPEncodeOptions o = lossless();
  o.icc = Bytes(3, 1);
  o.exif = Bytes{'E', 'x', 'i', 'f', 0, 0, 1};
  o.xmp = Bytes(4, 'x');
  const Bytes f = *encode::encode_with_token(random_image(ImageMode::Rgba8, 5, 4, 3), o, nullptr);
  const fs::path webp = tmp.dir / "m.webp", txt = tmp.dir / "m.txt";
  std::ofstream(webp, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
  ASSERT_EQ(std::system(("webpinfo " + webp.string() + " > " + txt.string()).c_str()), 0);
  const Bytes out = read_file(txt);
  const std::string s(out.begin(), out.end());
  std::size_t at = 0;
  for (const char* tag : {"VP8X", "ICCP", "VP8L", "EXIF", "XMP "}) {
    // Each search begins at the previous match, so a chunk listed out of order is not found and
    // the test fails.
    const auto next = s.find(std::string("Chunk ") + tag, at);
    ASSERT_NE(next, std::string::npos) << tag << "\n" << s;
    at = next;
  }
}

TEST(WebPEncodeRoundTrip, BudgetSweepGivesTheSameBytesOrAStop) {
  const DecodedImage img = random_image(ImageMode::Rgba8, 13, 11, 5);
  WebPEncodeOptions o = lossless();
  // More than 1024 bytes of EXIF make the chunk copy charge a step too, so the sweep can also stop
  // after the image has been compressed.
  o.exif = Bytes(1500, 2);
  const Bytes want = *encode::encode_with_token(img, o, nullptr);
  WorkToken full = WorkToken::unlimited();
  ASSERT_TRUE(encode::encode_with_token(img, o, &full));
  // An unlimited token still counts its steps, which gives the exact cost of this encode.
  const std::uint64_t needed = full.cells->steps;
  // The stride keeps the sweep to about a hundred encodes however large the cost is, and it never
  // drops to 0, which would loop without end.
  for (std::uint64_t limit = 0; limit <= needed; limit += std::max<std::uint64_t>(1, needed / 97)) {
    WorkToken t = WorkToken::limited(limit, ResourceLimit::DecodeWorkUnits);
    auto r = encode::encode_with_token(img, o, &t);
    // An encode that finishes under a limit must give the full bytes. Anything else must be a
    // budget error naming that limit, so a shortened file is not an accepted outcome.
    if (r) {
      EXPECT_EQ(*r, want);
      continue;
    }
    EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded) << limit;
    EXPECT_EQ(r.error().maximum, limit);
  }
  // The limit is inclusive: a budget of exactly the measured cost is enough.
  WorkToken exact = WorkToken::limited(needed, ResourceLimit::EncodeWorkUnits);
  EXPECT_EQ(*encode::encode_with_token(img, o, &exact), want);
  // A stop inside the lossless road is charged to the encoder's work units.
  WorkToken mid = WorkToken::limited(needed / 2, ResourceLimit::DecodeWorkUnits);
  auto r = encode::encode_with_token(img, o, &mid);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().resource, ResourceLimit::EncodeWorkUnits);
}

// --- alpha payload ------------------------------------------------------

Bytes rgba_with_alpha(const Bytes& alpha) {
  // The colour bytes are a constant 9, so only the alpha channel carries data from the test.
  Bytes px(alpha.size() * 4, 9);
  for (std::size_t i = 0; i < alpha.size(); ++i) px[4 * i + 3] = alpha[i];
  return px;
}

Bytes decode_payload(const Bytes& payload, std::uint32_t w, std::uint32_t h) {
  // The reader covers the whole payload from its header byte. A payload that cannot be read fails
  // the EXPECT and returns an empty plane, which then also fails the caller's comparison.
  BoundedReader r{payload.data(), 0, payload.size(), false};
  auto chunk = read_alpha_chunk(r, w, h);
  EXPECT_TRUE(chunk.has_value());
  if (!chunk) return {};
  Bytes rgba(std::size_t{w} * h * 4, 0);
  apply_alpha_chunk(*chunk, w, h, rgba);
  Bytes out;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) out.push_back(rgba[4 * i + 3]);
  return out;
}

// The colour table's greens: read back from the decoded palette order.
TEST(WebPEncodeAlpha, PalettesPackingAndRawFallback) {
  struct Case {
    std::uint32_t w, h;
    Bytes alpha;
    std::uint8_t header;
  };
  // Header 0x01 is a losslessly compressed plane and 0x00 a raw one. Three pixels or 25 noisy ones
  // do not shrink under compression, so those cases expect raw storage. The all-zero plane and the
  // empty one are filled in by the loops below.
  std::vector<Case> cases = {
      {16, 4, Bytes(64, 0), 0x01},
      {16, 4, Bytes(64, 200), 0x01},
      {3, 1, {0, 200, 201}, 0x00},
      {40, 3, {}, 0x01},
      {5, 5, noise(25, 9), 0x00},
  };
  // Every third value becomes 255, which leaves two values in use. The loop after it gives the 40
  // x 3 plane twenty values from 0 to 19 * 13 = 247, which still fit a byte.
  for (std::size_t i = 0; i < 64; ++i) cases[0].alpha[i] = i % 3 ? 0 : 255;
  for (std::size_t i = 0; i < 120; ++i) cases[3].alpha.push_back(static_cast<std::uint8_t>(i % 20 * 13));
  for (const auto& c : cases) {
    WebPEncoder enc;
    const Bytes px = rgba_with_alpha(c.alpha);
    const Bytes payload = *encode::alpha_payload(px, c.w, c.h, enc, nullptr);
    EXPECT_EQ(payload[0], c.header);
    if (c.header == 0) {
      // A raw payload is the header byte followed by one byte per pixel.
      EXPECT_EQ(payload.size(), 1 + std::size_t{c.w} * c.h);
    }
    EXPECT_EQ(decode_payload(payload, c.w, c.h), c.alpha);
    WorkToken t = WorkToken::unlimited();
    EXPECT_EQ(*encode::alpha_payload(px, c.w, c.h, enc, &t), payload);
    // The encoder is used twice for each plane, and it has to give its buffer back empty so that
    // nothing carries over into the next payload.
    EXPECT_TRUE(enc.buffer.empty());
  }
}

TEST(WebPEncodeAlpha, PaletteOrderAndPacking) {
  struct Case {
    Bytes values;
    Bytes order;
  };
  // Repeated values are stored once. The order 0, 201, 200 agrees with steps counted modulo 256,
  // where 201 lies 55 away from 0 and 200 lies 56.
  const Case cases[] = {
      {{255, 0}, {0, 255}},
      {{201, 0, 200}, {0, 201, 200}},
      {{7, 7}, {7}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> palette;
    ASSERT_TRUE(encode::alpha_palette(c.values, palette, nullptr));
    EXPECT_EQ(Bytes(palette.begin(), palette.end()), c.order);
  }
  // Twenty values with 0 among them and steps of both signs: 0 goes last.
  Bytes mixed;
  // The values alternate between 0 to 9 and 200 to 209, twenty different ones that arrive
  // unsorted.
  for (int i = 0; i < 10; ++i) mixed.insert(mixed.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(200 + i)});
  std::vector<std::uint8_t> palette;
  ASSERT_TRUE(encode::alpha_palette(mixed, palette, nullptr));
  EXPECT_EQ(palette.size(), 20u);
  EXPECT_EQ(palette.back(), 0);

  // Packing: 2 values give 8 indices per word, 3 values 4.
  for (auto [values, xsize] : {std::pair{Bytes{0, 255}, 3u}, {Bytes{0, 200, 201}, 5u}}) {
    // Only the first 40 of the 400 pixels vary. The long constant rest makes compression pay off,
    // which the check for header 0x01 relies on.
    Bytes alpha(400, values[0]);
    for (std::size_t i = 0; i < 40; ++i) alpha[i] = values[i % values.size()];
    WebPEncoder enc;
    const Bytes payload = *encode::alpha_payload(rgba_with_alpha(alpha), 20, 20, enc, nullptr);
    ASSERT_EQ(payload[0], 0x01);
    // Reading starts at 1, past the alpha header byte. An alpha stream carries no dimensions of
    // its own, so they have to be set before the transforms are read.
    LosslessDecoder d(BoundedReader{payload.data(), 1, payload.size(), false});
    d.set_size(20, 20);
    auto x = d.read_transforms();
    ASSERT_TRUE(x.has_value());
    // Reading the transforms returns the packed width, rounded up: 20 pixels at 8 per word need 3,
    // and at 4 per word need 5.
    EXPECT_EQ(*x, xsize);
    EXPECT_EQ(decode_payload(payload, 20, 20), alpha);
  }
}

}  // namespace
}  // namespace kestrine::codecs::webp::webp_encode_test
