// Opening files held in memory, the one decode per open, EXIF and the
// hand-over of images to encoders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "quarne/image/decoded.h"
#include "quarne/image/materialize.h"
#include "quarne/image/open.h"
#include "kestrine/lib.h"
#include "quarne/image/raw_bytes_io.h"

namespace quarne {
namespace {

using kestrine::ImageFormat;
using kestrine::ImageMode;

// Reads a fixture whole. A file that cannot be opened gives an empty vector, not a failure here,
// so it shows up at the caller's next assertion on the opened image or the expected bytes.
Bytes fixture(const char* name) {
  std::ifstream f(std::filesystem::path(QUARNE_FIXTURES) / "png" / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

using Names = std::optional<std::vector<std::string>>;

// Both checks are EXPECT, so a wrong kind still lets the message be compared, and the full error
// text is printed beside the kind.
void expect_error(const ZudError& e, ZudError::Kind kind, const std::string& message) {
  EXPECT_EQ(e.kind, kind) << e.display();
  EXPECT_EQ(e.message, message);
}

TEST(OpenInputs, ModeThenFormats) {
  using image::OpenModeOther;
  using image::OpenModeText;
  // The names come back as they were given: "GIF" keeps its capitals, so validation does not
  // normalise case.
  auto ok = image::validate_python_open_inputs(OpenModeText{"r"},
                                               std::vector<std::string>{"png", "GIF"});
  ASSERT_TRUE(ok.has_value());
  // The first dereference opens the result, the second the optional list inside it. An absent list
  // is a success holding nullopt, as the next check shows.
  EXPECT_EQ(**ok, (std::vector<std::string>{"png", "GIF"}));
  EXPECT_EQ(image::validate_python_open_inputs(std::monostate{}, std::monostate{}).value(),
            std::nullopt);
  // Both arguments are wrong here and the mode is the one reported, which fixes the order of the
  // two checks.
  expect_error(
      image::validate_python_open_inputs(OpenModeText{"rb"}, image::OpenFormatsOther{}).error(),
      ZudError::Kind::ValueError, "bad mode 'rb'");
  // A mode that was not text is printed bare, while the text mode above is printed in quotes.
  expect_error(image::validate_python_open_inputs(OpenModeOther{"1"}, std::monostate{}).error(),
               ZudError::Kind::ValueError, "bad mode 1");
  // With an acceptable mode the formats are reached, and their refusal is a TypeError where a bad
  // mode is a ValueError.
  expect_error(
      image::validate_python_open_inputs(std::monostate{}, image::OpenFormatsOther{}).error(),
      ZudError::Kind::TypeError, "formats must be a list or tuple");
}

// Separates the two ways an allow-list can refuse: a known format that does not match leaves the
// file unidentified, while a name that is not known at all is an error about the name itself.
TEST(OpenBytes, AllowedFormatsAndRefusals) {
  const Bytes png = fixture("zlib-ct2-d8-plain.png");
  struct Case {
    Bytes bytes;
    Names formats;
    ZudError::Kind kind;
    const char* message;
  };
  // An empty list is not the same as no list: it allows nothing, so a good PNG is refused. Names
  // are not trimmed either, so "jpeg " with its trailing space is unknown. For bytes without a
  // path the unidentified error carries just the word "memory".
  const Case refused[] = {
      {png, std::vector<std::string>{}, ZudError::Kind::UnidentifiedImageError, "memory"},
      {png, std::vector<std::string>{"gif"}, ZudError::Kind::UnidentifiedImageError, "memory"},
      {png, std::vector<std::string>{"png", "bad"}, ZudError::Kind::UnknownFormat,
       "Unsupported format: bad"},
      {png, std::vector<std::string>{"jpeg "}, ZudError::Kind::UnknownFormat,
       "Unsupported format: jpeg "},
      {Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, std::nullopt,
       ZudError::Kind::UnidentifiedImageError, "memory"},
      {Bytes(png.begin(), png.begin() + 20), std::nullopt,  // header cut short
       ZudError::Kind::UnidentifiedImageError, "memory"},
      // An unknown name is reported before the bytes are looked at.
      {Bytes{1, 2, 3}, std::vector<std::string>{"png", "bad"}, ZudError::Kind::UnknownFormat,
       "Unsupported format: bad"},
  };
  for (const auto& c : refused) {
    auto r = image::open_bytes_with_formats(c.bytes, c.formats);
    ASSERT_FALSE(r.has_value()) << c.message;
    expect_error(r.error(), c.kind, c.message);
  }
  // No list admits the PNG, and so does a list with "APNG". Since "gif" alone was refused above,
  // it is the "APNG" entry that lets a plain PNG in, and the reported name is still "PNG".
  for (const Names& allowed : {Names{}, Names{std::vector<std::string>{"GIF", "APNG"}}}) {
    auto r = image::open_bytes_with_formats(png, allowed);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // This must be an ASSERT, because the lines below go through encoded(), which is only of use
    // while the image is in this state.
    ASSERT_EQ(r->state(), Image::State::Encoded);
    EXPECT_EQ(quarne::mode_text(r->mode().value()), "RGB");
    EXPECT_EQ(r->size().value(), ImageSize(13, 7));
    EXPECT_EQ(image::format_name(*r), "PNG");
    // copy() gives an image without a format name, although the image it was taken from still has
    // one.
    EXPECT_EQ(image::format_name(r->copy()), std::nullopt);
    // Mode, size and format name have been read by now, yet neither the image's pixel cell nor the
    // source's decode cell is filled: those answers come from the header.
    EXPECT_FALSE(r->encoded()->pixels->is_filled());
    EXPECT_FALSE(r->encoded()->source->decoded.is_filled());
  }
}

TEST(OpenBytes, DecodesOncePerSourceAndSharesTheResult) {
  auto img = image::open_bytes_with_formats(fixture("zlib-ct2-d8-plain.png"), std::nullopt);
  ASSERT_TRUE(img.has_value());
  // The clone is taken before anything is decoded, so the last check can show that it refers to
  // the same source object and not to a second one with its own decode.
  const Image copy = img->clone();
  const auto& source = *img->encoded()->source;
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own slot, so the vector needs no
  // lock and must not grow while they run.
  std::vector<SharedPixels> got(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = image::decode_encoded_source(source).value(); });
  // The joins have to come before the slots and the cell are read, since they are what orders the
  // threads' writes before the checks below.
  for (auto& t : threads) t.join();
  // peek() looks at the cell without starting a decode. A null pointer would mean that the calls
  // above had left the cell empty.
  const auto* outcome = source.decoded.peek();
  ASSERT_NE(outcome, nullptr);
  ASSERT_TRUE(outcome->has_value());
  // Every caller shares the one storage; the cell keeps no second copy.
  EXPECT_TRUE((**outcome)->outcome.image.pixels.empty());
  const Bytes expected = fixture("zlib-ct2-d8-plain.out");
  for (const auto& px : got) {
    // Comparing addresses, not contents, is what proves sharing: four separate decodes of one file
    // would give equal bytes as well.
    ASSERT_EQ(px.get(), got[0].get());
    ASSERT_EQ(px->variant(), raster::DynamicVariant::ImageRgb8);
    EXPECT_EQ(Bytes(px->as_bytes().begin(), px->as_bytes().end()), expected);
  }
  EXPECT_EQ(copy.encoded()->source.get(), &source);
}

// Opening reads no further than it must, so damage to the image data is found at the decode and
// not at the open. The decode error must then be stable from call to call.
TEST(OpenBytes, TruncatedFileFailsAtDecodeTheSameEveryTime) {
  Bytes png = fixture("zlib-ct2-d8-plain.png");
  png.resize(png.size() - 40);  // header intact, image data cut
  auto img = image::open_bytes_with_formats(png, std::nullopt);
  ASSERT_TRUE(img.has_value()) << img.error().display();
  const auto& source = *img->encoded()->source;
  auto first = image::decode_encoded_source(source);
  auto second = image::decode_encoded_source(source);
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  // The display text is compared because it covers more than the kind alone: a second call that
  // failed for another reason would be seen here.
  EXPECT_EQ(first.error().display(), second.error().display());
  // A decoder that only reported itself as not implemented would also fail twice in the same way,
  // so that outcome is ruled out separately.
  EXPECT_NE(first.error().kind, ZudError::Kind::NotImplementedError);
}

TEST(OpenBytes, IndexedFileReportsPaletteModeAndHeaderPalette) {
  auto img = image::open_bytes_with_formats(fixture("zlib-ct3-d8-plain.png"), std::nullopt);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(quarne::mode_text(img->mode().value()), "P");
  EXPECT_TRUE(img->has_palette_mode());
  ASSERT_TRUE(img->palette().has_value());
  // The palette is a flat run of red, green and blue bytes, so its length has to be a multiple of
  // three.
  EXPECT_EQ(img->palette()->size() % 3, 0u);
  auto px = image::decode_encoded_source(*img->encoded()->source);
  ASSERT_TRUE(px.has_value());
  // Decoding does not expand the indices to colours. The storage is one byte a pixel, the same
  // layout as grey, and only the image's mode tells that the bytes are palette indices.
  EXPECT_EQ((*px)->variant(), raster::DynamicVariant::ImageLuma8);
  const Bytes expected = fixture("zlib-ct3-d8-plain.out");
  EXPECT_EQ(Bytes((*px)->as_bytes().begin(), (*px)->as_bytes().end()), expected);
}

TEST(OpenBytes, FirstPixelReadDecodesThroughTheImage) {
  auto img = image::open_bytes_with_formats(fixture("zlib-ct3-d8-plain.png"), std::nullopt);
  ASSERT_TRUE(img.has_value());
  const Image copy = img->clone();
  // Goes through the image and not straight to decode_encoded_source as the tests above do, so the
  // image's own pixel cell takes part. The clone was made earlier and must still see the result.
  auto a = img->materialized_shared();
  ASSERT_TRUE(a.has_value()) << a.error().display();
  auto b = copy.materialized_shared();
  EXPECT_EQ(a->get(), b->get());  // one decode, shared by copies
  // For a "P" image the raw bytes are the indices, one for each pixel, and not the colours they
  // stand for.
  auto indices = image::tobytes(*img);
  ASSERT_TRUE(indices.has_value());
  EXPECT_EQ(*indices, fixture("zlib-ct3-d8-plain.out"));

  // The same road with a damaged file: the open succeeds, and both the image and a clone made
  // after the first failure report the same error.
  Bytes cut = fixture("zlib-ct2-d8-plain.png");
  cut.resize(cut.size() - 40);
  auto broken = image::open_bytes_with_formats(cut, std::nullopt);
  ASSERT_TRUE(broken.has_value());
  auto e1 = image::tobytes(*broken);
  auto e2 = image::tobytes(broken->clone());
  ASSERT_FALSE(e1.has_value());
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e1.error().display(), e2.error().display());
}

// A file whose decoded pixels are not what its header promised, as an image
// that reported the header's mode and size before it was decoded: every
// road to its pixels fails with the malformed-file error and keeps no pixels.
TEST(OpenBytes, PixelsUnlikeTheHeaderAreRefused) {
  const Bytes png = fixture("zlib-ct2-d8-plain.png");  // RGB 13 x 7
  // The true header is read once and copied for each case, which then changes a single field. A
  // refusal is therefore due to that field and to nothing else.
  auto header = kestrine::inspect_format(png, ImageFormat::Png);
  ASSERT_TRUE(header.has_value());
  struct Case {
    const char* name;
    void (*change)(kestrine::ImageInfo&);
  } cases[] = {
      {"mode", [](kestrine::ImageInfo& i) { i.mode = ImageMode::Cmyk8; }},
      {"width", [](kestrine::ImageInfo& i) { i.width = 12; }},
      {"height", [](kestrine::ImageInfo& i) { i.height = 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoded image is put together by hand, because one opened from these bytes would carry
    // the header that the bytes really have. Source and image get the same altered record, so they
    // agree with each other and differ only from the decoded pixels.
    auto source = std::make_shared<EncodedSource>();
    source->info = *header;
    c.change(source->info);
    source->bytes = std::make_shared<const Bytes>(png);
    EncodedData e;
    e.info = source->info;
    e.source = source;
    e.pixels = pipeline_mode_cache();
    e.format = ImageFormat::Png;
    const Image img{Image::Variant(std::move(e))};
    // Two rounds, because the second read meets the cells as the first one left them, and a
    // remembered failure must read the same as a fresh one.
    for (int i = 0; i < 2; ++i) {
      auto px = img.materialized_shared();
      ASSERT_FALSE(px.has_value());
      expect_error(px.error(), ZudError::Kind::IOError, "cannot load this image");
    }
    // The cell is filled, but with the error: peek() is not null while the outcome inside has no
    // value. The mismatching pixels are thus not kept for a later reader.
    const auto* kept = source->decoded.peek();
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->has_value());
    // The road that decodes anew makes the same comparison with the header, so it cannot be used
    // to get at the refused pixels.
    auto again = image::decode_encoded_source_again(*source);
    ASSERT_FALSE(again.has_value());
    expect_error(again.error(), ZudError::Kind::IOError, "cannot load this image");
  }
}

// verify's road: every run decodes the file again and leaves the image's
// own decode and pixel cells as they were, filled or not.
TEST(OpenBytes, UncachedEvaluationDecodesAgainAndFillsNoCell) {
  auto img = image::open_bytes_with_formats(fixture("zlib-ct2-d8-plain.png"), std::nullopt);
  ASSERT_TRUE(img.has_value());
  // push_op returns a new image and leaves img as it was, still encoded. That is why the cells of
  // both can be watched separately below.
  const Image node = img->push_op(op::Invert{});
  const auto* d = node.pipeline();
  // A reference into img, so img must stay alive and keep its encoded state until the last check.
  const auto& enc = *img->encoded();
  // The expected result is worked out from the plain decode: Invert turns a sample b into 255 - b,
  // so 10 becomes 245.
  Bytes inverted = fixture("zlib-ct2-d8-plain.out");
  for (auto& b : inverted) b = static_cast<std::uint8_t>(255 - b);
  // Hands over the recorded parts of the pipeline one by one. The node's own pixel cell is not
  // among them.
  auto run = [&] {
    return evaluate_pipeline_uncached(*d->source, d->ops.as_slice(), d->explicit_mode,
                                      d->backend, d->palette, d->palette_alpha);
  };
  // The count is compared with a starting value and not with zero, because other tests in the same
  // process may have decoded before.
  const std::uint64_t before = image::codec_decode_count();
  for (int i = 1; i <= 2; ++i) {
    auto r = run();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(Bytes((*r)->as_bytes().begin(), (*r)->as_bytes().end()), inverted);
    // One more decode for each run: before + 1, then before + 2. A result kept from the first run
    // would leave the count where it was.
    EXPECT_EQ(image::codec_decode_count(), before + i);
    EXPECT_FALSE(enc.source->decoded.is_filled());
    EXPECT_FALSE(enc.pixels->is_filled());
    EXPECT_FALSE(d->pixels->is_filled());
  }
  // The ordinary read is the third decode, since the two runs above left nothing it could reuse.
  // It fills the cell that the next run must pass by.
  auto cached = img->materialized_shared();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(image::codec_decode_count(), before + 3);
  ASSERT_TRUE(run().has_value());  // a filled cell is not used either
  EXPECT_EQ(image::codec_decode_count(), before + 4);
  // The uncached run has not replaced the stored pixels either: the cell still holds the very
  // storage that the ordinary read returned.
  EXPECT_EQ(enc.pixels->peek()->value().get(), cached->get());
}

// Builds the smallest JPEG frame the marker scan needs: start of image, the given segments in
// order, then an empty start of scan and the end of image. There is no picture in it, so it serves
// for the scan but not for a decode.
Bytes jpeg_with_segments(std::initializer_list<std::pair<std::uint8_t, Bytes>> segs) {
  Bytes f = {0xFF, 0xD8};
  for (const auto& [marker, payload] : segs) {
    // A JPEG segment length counts its own two bytes but not the marker. A payload of 7 bytes
    // gives 9, written high byte first as 0x00 0x09.
    const std::size_t len = payload.size() + 2;
    f.insert(f.end(), {0xFF, marker, static_cast<std::uint8_t>(len >> 8),
                       static_cast<std::uint8_t>(len)});
    f.insert(f.end(), payload.begin(), payload.end());
  }
  f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xD9});
  return f;
}

TEST(Exif, JpegMarkerScanTakesOnlyTheFirstApp1) {
  // The six-byte EXIF signature. One more byte is added below to make the shortest payload that
  // the scan accepts.
  const Bytes exif6 = {'E', 'x', 'i', 'f', 0, 0};
  Bytes exif7 = exif6;
  exif7.push_back(42);
  const Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/'};
  // The segment in front is stepped over by its length. The payload is returned with its signature
  // still on it, so a caller that wants the bare data has to skip six bytes.
  EXPECT_EQ(image::jpeg_exif_payload(jpeg_with_segments({{0xE0, {1, 2}}, {0xE1, exif7}})), exif7);
  // The signature with nothing after it counts as no EXIF.
  EXPECT_TRUE(image::jpeg_exif_payload(jpeg_with_segments({{0xE1, exif6}})).empty());
  // The first 0xE1 segment holds something else, and the scan does not go on to the second, though
  // that one would be accepted.
  EXPECT_TRUE(image::jpeg_exif_payload(jpeg_with_segments({{0xE1, xmp}, {0xE1, exif7}})).empty());
  // A segment running past the end stops the scan.
  Bytes cut = jpeg_with_segments({{0xE1, exif7}});
  // Keeps the start marker, the segment's marker and length, and two bytes of payload: 2 + 2 + 2 +
  // 2. The length still promises seven.
  cut.resize(8);
  EXPECT_TRUE(image::jpeg_exif_payload(cut).empty());
  // Here the data ends after the 0xFF, before the byte that would name the marker.
  EXPECT_TRUE(image::jpeg_exif_payload(Bytes{0xFF, 0xD8, 0xFF}).empty());
}

TEST(Exif, RootOfTheChainDecides) {
  auto png = image::open_bytes_with_formats(fixture("zlib-ct2-d8-plain.png"), std::nullopt);
  // A PNG without EXIF gives an empty byte string from getexif, but nullopt from exif_metadata;
  // callers must test for each in its own way.
  EXPECT_TRUE(image::getexif(*png).empty());
  EXPECT_EQ(image::exif_metadata(*png), std::nullopt);
  ASSERT_TRUE(image::image_info(*png).has_value());
  EXPECT_EQ(image::image_info(*png)->format, ImageFormat::Png);

  auto loaded = Image::new_image("L", 2, 2, 0).value();
  // Set on the source before the operation is pushed, so that the pipeline node has something to
  // find at its root.
  std::get<LoadedData>(loaded.variant_mut()).exif = Bytes{1, 2, 3};
  const Image node = loaded.push_op(op::Invert{});
  ASSERT_TRUE(node.is_pipeline());
  // The node is asked, and the bytes of the loaded image beneath it come back. That image was made
  // in memory and has no file header, so image_info has nothing to report.
  EXPECT_EQ(image::getexif(node), (Bytes{1, 2, 3}));
  EXPECT_EQ(image::image_info(node), std::nullopt);
}

// ---- hand-over to encoders ----

TEST(DecodedForEncoding, StorageLayoutsPassAsTheyAre) {
  struct Case {
    const char* mode;
    Bytes data;
    ImageMode expected_mode;
    Bytes expected_pixels;
  };
  // Each case is two pixels wide and one high. 0x80 in mode "1" has only its first bit set, giving
  // 255 and 0 as whole bytes. "I" and "CMYK" travel as four plain bytes a pixel without
  // conversion. "I;16B" reads 1, 2 as 0x0102, and the handed-over 16-bit samples have the low byte
  // first: 2, 1.
  const Case cases[] = {
      {"L", {1, 2}, ImageMode::L8, {1, 2}},
      {"1", {0x80}, ImageMode::L8, {255, 0}},
      {"LA", {1, 2, 3, 4}, ImageMode::La8, {1, 2, 3, 4}},
      {"YCbCr", {1, 2, 3, 4, 5, 6}, ImageMode::Rgb8, {1, 2, 3, 4, 5, 6}},
      {"I", {1, 2, 3, 4, 5, 6, 7, 8}, ImageMode::Rgba8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"CMYK", {1, 2, 3, 4, 5, 6, 7, 8}, ImageMode::Rgba8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"I;16B", {1, 2, 3, 4}, ImageMode::L16, {2, 1, 4, 3}},
  };
  for (const auto& c : cases) {
    auto img = image::frombytes_with_data(c.mode, 2, 1, std::span<const std::uint8_t>(c.data));
    ASSERT_TRUE(img.has_value()) << c.mode;
    auto d = image::decoded_for_encoding(*img);
    ASSERT_TRUE(d.has_value()) << c.mode << d.error().display();
    EXPECT_EQ(d->mode, c.expected_mode) << c.mode;
    EXPECT_EQ(d->color_type, kestrine::expected_color_type(c.expected_mode));
    EXPECT_EQ(d->pixels, c.expected_pixels) << c.mode;
    EXPECT_FALSE(d->palette.has_value());
    // The record must also pass the encoder library's own check, which ties mode, size and pixel
    // count together beyond the fields compared here.
    EXPECT_TRUE(d->validate().has_value()) << c.mode;
  }
}

TEST(DecodedForEncoding, PaletteImagesCarry256Entries) {
  const Bytes idx = {0, 1, 1, 0};
  auto p = image::frombytes_with_data("P", 2, 2, std::span<const std::uint8_t>(idx)).value();
  // A reference into p, used again further down to change the palette in place, so p must not
  // change its state in between.
  auto& pd = std::get<PalettedData>(p.variant_mut());
  pd.palette = {10, 20, 30, 40, 50, 60};
  pd.palette_alpha = {0};
  auto d = image::decoded_for_encoding(p);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->mode, ImageMode::P8);
  EXPECT_EQ(d->color_type, kestrine::ColorType::L8);
  EXPECT_EQ(d->pixels, idx);
  ASSERT_TRUE(d->palette.has_value());
  // The two given entries are filled up to 256, which is 768 bytes. The seventh byte compared next
  // is the first of the filling and is zero.
  ASSERT_EQ(d->palette->rgb.size(), 768u);
  EXPECT_EQ(Bytes(d->palette->rgb.begin(), d->palette->rgb.begin() + 7),
            (Bytes{10, 20, 30, 40, 50, 60, 0}));
  // Unlike the colours, the alpha table is not filled up: one entry in, one entry out.
  EXPECT_EQ(d->palette->alpha, Bytes{0});
  EXPECT_TRUE(d->validate().has_value());

  // 771 bytes are 257 entries, one more than an 8-bit index can reach.
  pd.palette.assign(771, 1);
  auto big = image::decoded_for_encoding(p);
  ASSERT_FALSE(big.has_value());
  // The refusal comes wrapped: the outer kind only says that it is an image error, and the reason
  // is in the inner error that image points to.
  EXPECT_EQ(big.error().kind, ZudError::Kind::ImageError);
  EXPECT_EQ(big.error().image->kind, kestrine::ImageError::Kind::Parameter);
  EXPECT_EQ(big.error().image->message, "invalid indexed palette");

  // Explicit "P" over grey storage without a palette has nothing to hand over.
  auto grey = Image::from_dynamic(raster::Luma8Buffer::create(1, 1).value(), quarne::Mode::P);
  auto none = image::decoded_for_encoding(grey);
  ASSERT_FALSE(none.has_value());
  expect_error(none.error(), ZudError::Kind::PaletteError,
               "P-mode pipeline has no retained palette");
}

}  // namespace
}  // namespace quarne

namespace quarne {
namespace {

TEST(EncodeRoundTrip, PngKeepsPixelsModeAndPalette) {
  Image p = image::frombytes_with_data("P", 3, 1, Bytes{0, 1, 2}).value();
  auto& pd = std::get<PalettedData>(p.variant_mut());
  // Three colours but only two alpha values, so the third entry has no alpha of its own and the
  // file has to carry tables of different lengths.
  pd.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  pd.palette_alpha = {255, 0};
  // Covers indexed, colour, bilevel and 16-bit storage. The bilevel row is nine pixels wide so
  // that it runs into a second byte. p is copied into the array, and pd still refers to the
  // original.
  const Image sources[] = {
      p,
      image::frombytes_with_data("RGB", 2, 1, Bytes{1, 2, 3, 4, 5, 6}).value(),
      image::frombytes_with_data("1", 9, 1, Bytes{0xA5, 0x80}).value(),
      image::frombytes_with_data("I;16", 2, 1, Bytes{1, 2, 3, 4}).value(),
  };
  for (const Image& src : sources) {
    const std::string mode(quarne::mode_text(src.mode().value()));
    auto handed = image::decoded_for_encoding(src);
    ASSERT_TRUE(handed.has_value()) << mode;
    auto file = kestrine::encode_default(*handed, ImageFormat::Png);
    // Only a missing encoder skips the test; another failure falls through to the assertion below.
    // The skip returns from the whole test, so the remaining sources are not tried either.
    if (!file && file.error().message.find("not available") != std::string::npos)
      GTEST_SKIP() << "PNG encoder not built";
    ASSERT_TRUE(file.has_value()) << mode << " " << file.error().display();
    auto back = image::open_bytes_with_formats(*file, std::vector<std::string>{"png"});
    ASSERT_TRUE(back.has_value()) << mode;
    // Bilevel images travel as 8-bit grey.
    EXPECT_EQ(quarne::mode_text(back->mode().value()), mode == "1" ? "L" : mode);
    // Compared unpacked, because "1" comes back as "L": packed bits would differ from bytes, while
    // unpacked both are 0 or 255 for each pixel.
    EXPECT_EQ(image::tobytes_unpacked(*back).value(), image::tobytes_unpacked(src).value()) << mode;
    if (mode == "P") {
      const Bytes palette = back->palette().value();
      // The palette read back may be longer than the one put in, since the hand-over fills it up
      // to 256 entries. Only the three original entries are compared.
      ASSERT_GE(palette.size(), 9u);
      EXPECT_EQ(Bytes(palette.begin(), palette.begin() + 9), pd.palette);
      // A missing alpha table becomes an empty one, so it fails at the size check and is not
      // dereferenced.
      const Bytes alpha = back->palette_alpha().value_or(Bytes{});
      ASSERT_GE(alpha.size(), 2u);
      EXPECT_EQ(Bytes(alpha.begin(), alpha.begin() + 2), (Bytes{255, 0}));
    }
  }
}

}  // namespace
}  // namespace quarne
