/*
 * Checks the two error types of the codec layer, CodecError and ImageError, by building values
 * through their factory functions and comparing fields and exact text. A CodecError may be wrapped
 * by at() with an offset and identity and labelled by context(), after which
 * into_image_error_with_mode turns it into an ImageError for a given format and stage.
 * from_image_error goes the other way. The last tests cover terminalize, need_slice and
 * malformed_if_none, which produce or rewrite CodecErrors. The tests share no state and need no
 * order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kestrine/codecs/error.h"
#include "kestrine/types/error.h"

namespace kestrine::error_test {
namespace {

// limit_exceeded takes its numbers in the opposite order to the text: the arguments 4, 7 are
// maximum then observed, and they print as "observed 7, maximum 4". Swapping them still compiles,
// so these strings are what catches it.
TEST(ImageErrorDisplay, EveryVariantWithAndWithoutFormat) {
  using F = ImageFormat;
  struct Case {
    ImageError e;
    const char* text;
  };
  // Kinds with an optional format appear once with nullopt and once with a format, because the
  // wording itself changes and not just an added name: output_write says "encoded output" without
  // a format and "Ico output" with one.
  const std::vector<Case> cases = {
      {ImageError::unknown_format(), "unknown image format"},
      {ImageError::feature_disabled(F::Avif, "avif"), "codec feature `avif` is disabled for Avif"},
      {ImageError::malformed(F::Png, "x"), "malformed Png image data: x"},
      {ImageError::unsupported(std::nullopt, "m"), "unsupported: m"},
      {ImageError::unsupported(F::Tiff, "m"), "unsupported Tiff: m"},
      {ImageError::dimensions(std::nullopt, "d"), "invalid image dimensions: d"},
      {ImageError::dimensions(F::WebP, "d"), "invalid WebP dimensions: d"},
      {ImageError::parameter(std::nullopt, "p"), "invalid image parameter: p"},
      {ImageError::parameter(F::Jpeg, "p"), "invalid Jpeg parameter: p"},
      {ImageError::limit_exceeded(std::nullopt, CodecOperation::StillDecode,
                                  ResourceLimit::MetadataBytes, 4, 7),
       "StillDecode exceeded MetadataBytes limit: observed 7, maximum 4"},
      {ImageError::limit_exceeded(F::Png, CodecOperation::StillDecode,
                                  ResourceLimit::MetadataBytes, 299, 300),
       "Png StillDecode exceeded MetadataBytes limit: observed 300, maximum 299"},
      {ImageError::need_more_data(std::nullopt, 12), "need at least 12 bytes of input"},
      {ImageError::need_more_data(F::Gif, 12), "need at least 12 bytes of Gif input"},
      {ImageError::cancelled(std::nullopt), "cancelled operation"},
      {ImageError::cancelled(F::Bmp), "cancelled Bmp operation"},
      {ImageError::output_write(std::nullopt, "w"), "failed to write encoded output: w"},
      {ImageError::output_write(F::Ico, "w"), "failed to write Ico output: w"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}

TEST(ImageErrorDebug, StructuralForm) {
  // The message holds quotes and a newline on purpose, since debug() must escape both for the
  // result to stay on one line.
  ImageError e = ImageError::malformed(ImageFormat::Png, "a \"b\"\n", CodecStage::StillDecode);
  // Offset and identity are set by hand here; in the conversion tests below they come from an at()
  // wrapper.
  e.offset = 8;
  e.identity = "png_chunk";
  EXPECT_EQ(e.debug(),
            "Malformed { format: Png, message: \"a \\\"b\\\"\\n\", stage: Some(StillDecode), "
            "offset: Some(8), identity: Some(\"png_chunk\") }");
  // A kind without fields prints as its bare name, while an unset optional field is still printed,
  // as None.
  EXPECT_EQ(ImageError::unknown_format().debug(), "UnknownFormat");
  EXPECT_EQ(ImageError::cancelled(std::nullopt).debug(),
            "Cancelled { format: None, stage: None }");
}

// context("decode") puts its label and a colon before the message, so "x" becomes "decode: x". The
// stage passed to the conversion is stored in the result, and with no at() wrapper the offset
// stays unset.
TEST(CodecErrorConversion, DecodeLabelAndFormat) {
  ImageError e = CodecError::malformed("x")
                     .context("decode")
                     .into_image_error_with_mode(ImageFormat::Png, CodecStage::StillDecode);
  EXPECT_EQ(e.display(), "malformed Png image data: decode: x");
  EXPECT_EQ(e.stage, CodecStage::StillDecode);
  EXPECT_FALSE(e.offset.has_value());
}

// With nested wrappers the conversion keeps the location of the outer one: offset 5 and
// "gif_block" survive, 9 and "gif_image" are dropped. The label is applied to the outer wrapper
// and still reaches the innermost message.
TEST(CodecErrorConversion, OutermostAtWins) {
  CodecError inner = CodecError::at(CodecError::malformed("m"), 9, "gif_image");
  CodecError outer = CodecError::at(std::move(inner), 5, "gif_block");
  ImageError e = std::move(outer).context("decode").into_image_error_with_mode(
      ImageFormat::Gif, CodecStage::StillDecode);
  EXPECT_EQ(e.kind, ImageError::Kind::Malformed);
  EXPECT_EQ(e.offset, 5u);
  EXPECT_EQ(e.identity, "gif_block");
  EXPECT_EQ(e.display(), "malformed Gif image data: decode: m");
}

// A wrapper's location survives only if the converted kind keeps one. Cancelled does not, so
// offset 3 is lost without changing the kind or the text.
TEST(CodecErrorConversion, AtAroundUnlocatedVariantsKeepsNoOffset) {
  ImageError c = CodecError::at(CodecError::cancelled(), 3, "png_chunk")
                     .into_image_error_with_mode(ImageFormat::Png, CodecStage::StillDecode);
  EXPECT_EQ(c.kind, ImageError::Kind::Cancelled);
  EXPECT_FALSE(c.offset.has_value());
  EXPECT_EQ(c.display(), "cancelled Png operation");

  // NeedMoreData becomes Malformed and does keep the location.
  ImageError n = CodecError::at(CodecError::need_more_data("short", 40), 7, "png_chunk")
                     .into_image_error_with_mode(ImageFormat::Png, CodecStage::Inspection);
  EXPECT_EQ(n.kind, ImageError::Kind::Malformed);
  EXPECT_EQ(n.offset, 7u);
  // Neither the minimum of 40 nor the offset of 7 shows in the display text.
  EXPECT_EQ(n.display(), "malformed Png image data: short");
}

// A work budget error does not name its operation, so the conversion derives it from the stage.
// Inspection counts as StillDecode, Verification as StillEncode, and a missing stage as Detection;
// the other stages map to the operation of the same name.
TEST(CodecErrorConversion, WorkBudgetOperationFollowsStage) {
  struct Case {
    std::optional<CodecStage> stage;
    CodecOperation op;
  };
  const Case cases[] = {
      {CodecStage::Inspection, CodecOperation::StillDecode},
      {CodecStage::StillDecode, CodecOperation::StillDecode},
      {CodecStage::StillEncode, CodecOperation::StillEncode},
      {CodecStage::Verification, CodecOperation::StillEncode},
      {CodecStage::SequenceDecode, CodecOperation::SequenceDecode},
      {CodecStage::SequenceEncode, CodecOperation::SequenceEncode},
      {std::nullopt, CodecOperation::Detection},
  };
  for (const auto& c : cases) {
    ImageError e = CodecError::work_budget_exceeded(10, 11, ResourceLimit::DecodeWorkUnits)
                       .into_image_error_with_mode(ImageFormat::Gif, c.stage);
    EXPECT_EQ(e.kind, ImageError::Kind::LimitExceeded);
    EXPECT_EQ(e.operation, c.op);
  }
  // The budget arguments are maximum 10, then observed 11, and the text names them in reverse.
  EXPECT_EQ(CodecError::work_budget_exceeded(10, 11, ResourceLimit::DecodeWorkUnits)
                .into_image_error_with_mode(ImageFormat::Gif, CodecStage::StillDecode)
                .display(),
            "Gif StillDecode exceeded DecodeWorkUnits limit: observed 11, maximum 10");
}

// The wrapped ImageError has no format, and the conversion is given Png and a "decode" label.
// Comparing the whole value shows that neither is added: a limit error that is already complete
// comes out as it went in.
TEST(CodecErrorConversion, LimitExceededPassesThroughUnchanged) {
  ImageError inner = ImageError::limit_exceeded(std::nullopt, CodecOperation::StillDecode,
                                                ResourceLimit::MetadataBytes, 4, 7);
  ImageError out = CodecError::limit_exceeded(inner).context("decode").into_image_error_with_mode(
      ImageFormat::Png, CodecStage::StillDecode);
  EXPECT_EQ(out, inner);
}

// The three unsupported kinds give the same display text and differ only in the reason field. That
// field is what lets from_image_error restore the original kind.
TEST(CodecErrorConversion, UnsupportedReasonsRoundTrip) {
  struct Case {
    CodecError e;
    std::optional<UnsupportedReason> reason;
  };
  const std::vector<Case> cases = {
      {CodecError::unsupported("u"), std::nullopt},
      {CodecError::not_implemented("u"), UnsupportedReason::NotImplemented},
      {CodecError::target_unavailable("u"), UnsupportedReason::TargetUnavailable},
  };
  for (const auto& c : cases) {
    // Converting a copy leaves c.e intact for the comparison with back.kind below.
    ImageError e = CodecError(c.e).into_image_error_with_mode(ImageFormat::WebP,
                                                              CodecStage::StillEncode);
    EXPECT_EQ(e.kind, ImageError::Kind::Unsupported);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.display(), "unsupported WebP: u");
    CodecError back = CodecError::from_image_error(e);
    EXPECT_EQ(back.kind, c.e.kind);
    EXPECT_EQ(back.message, "u");
  }
  // PolicyDenied comes back as plain Unsupported, so this reason does not survive the trip.
  ImageError denied = ImageError::unsupported(std::nullopt, "p", std::nullopt,
                                              UnsupportedReason::PolicyDenied);
  EXPECT_EQ(CodecError::from_image_error(denied).kind, CodecError::Kind::Unsupported);
}

// These ImageErrors are built without a message, so from_image_error has to supply one: a fixed
// sentence for NeedMoreData, which keeps its minimum of 33, and the display text for the other
// two.
TEST(CodecErrorConversion, FromImageErrorSpecialCases) {
  CodecError n = CodecError::from_image_error(ImageError::need_more_data(ImageFormat::Png, 33));
  EXPECT_EQ(n.kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(n.message, "incremental input required");
  EXPECT_EQ(n.minimum, 33u);
  CodecError f = CodecError::from_image_error(ImageError::feature_disabled(ImageFormat::Avif, "avif"));
  EXPECT_EQ(f.kind, CodecError::Kind::Unsupported);
  EXPECT_EQ(f.message, "codec feature `avif` is disabled for Avif");
  CodecError u = CodecError::from_image_error(ImageError::unknown_format());
  EXPECT_EQ(u.message, "unknown image format");
}

// The label goes through an At wrapper to the message inside and leaves kind, offset and minimum
// alone. An output_write message stays unlabelled, and Cancelled has no message to label.
TEST(CodecErrorContext, LabelsMessagesOnlyAndKeepsWrappers) {
  CodecError n = CodecError::need_more_data("short", 9).context("inspect");
  EXPECT_EQ(n.message, "inspect: short");
  EXPECT_EQ(n.minimum, 9u);
  CodecError w = CodecError::at(CodecError::dimensions("big"), 4, "png_chunk").context("decode");
  // This must stop the test on failure, because the inner pointer is dereferenced below.
  ASSERT_EQ(w.kind, CodecError::Kind::At);
  EXPECT_EQ(w.offset, 4u);
  EXPECT_EQ(w.inner->message, "decode: big");
  EXPECT_EQ(CodecError::output_write("o").context("encode").message, "o");
  EXPECT_EQ(CodecError::cancelled().context("encode").debug(), "Cancelled");
}

// Quotes in messages are escaped, and an At value prints its inner error in nested form.
TEST(CodecErrorDebug, StructuralForm) {
  EXPECT_EQ(CodecError::malformed("a\"b").debug(), "Malformed(\"a\\\"b\")");
  EXPECT_EQ(CodecError::need_more_data("m", 6).debug(),
            "NeedMoreData { message: \"m\", minimum: 6 }");
  EXPECT_EQ(CodecError::work_budget_exceeded(1, 2, ResourceLimit::EncodeWorkUnits).debug(),
            "WorkBudgetExceeded { maximum: 1, observed: 2, resource: EncodeWorkUnits }");
  EXPECT_EQ(CodecError::at(CodecError::cancelled(), 3, "png_chunk").debug(),
            "At { error: Cancelled, offset: 3, identity: \"png_chunk\" }");
}

// terminalize changes NeedMoreData to Malformed, keeping the message and dropping into wrappers to
// do so; the wrapper keeps its offset and identity. Other kinds, shown here by Dimensions, keep
// their kind.
TEST(Terminalize, NeedMoreDataBecomesMalformedInsideWrappers) {
  CodecError t = terminalize(CodecError::at(CodecError::need_more_data("cut", 20), 8, "png_chunk"));
  ASSERT_EQ(t.kind, CodecError::Kind::At);
  EXPECT_EQ(t.offset, 8u);
  EXPECT_EQ(t.identity, "png_chunk");
  EXPECT_EQ(t.inner->kind, CodecError::Kind::Malformed);
  EXPECT_EQ(t.inner->message, "cut");
  EXPECT_EQ(terminalize(CodecError::dimensions("d")).kind, CodecError::Kind::Dimensions);
}

TEST(NeedSlice, BoundsAndOrder) {
  const std::uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  std::span<const std::uint8_t> in(data);
  // The arguments are start and end, not start and length. The minimum reported is the end of the
  // range, 10, not the 4 bytes missing from the 6 given.
  auto past = need_slice(in, 4, 10, "short");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, CodecError::Kind::NeedMoreData);
  EXPECT_EQ(past.error().minimum, 10u);
  // A range that ends before it starts is Malformed, even though both positions lie inside the
  // input: more data could not cure it.
  auto reversed = need_slice(in, 4, 3, "bad");
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().kind, CodecError::Kind::Malformed);
  EXPECT_EQ(reversed.error().message, "bad");
  // The end is exclusive and may equal the input size: 2 to 6 gives four bytes, the first being
  // data[2], which is 3.
  auto ok = need_slice(in, 2, 6, "x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4u);
  EXPECT_EQ((*ok)[0], 3);
  auto none = malformed_if_none<int>(std::nullopt, "missing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "missing");
  EXPECT_EQ(*malformed_if_none<int>(7, "missing"), 7);
}

}  // namespace
}  // namespace kestrine::error_test
