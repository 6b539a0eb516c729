#include "kestrine/codecs/mod.h"
#include "kestrine/lib.h"

namespace kestrine {

namespace {
ImageError avif_disabled() { return ImageError::feature_disabled(ImageFormat::Avif, "avif"); }
}  // namespace

ImageResult<ImageInfo> inspect_format(std::span<const std::uint8_t> input, ImageFormat format) {
  if (format == ImageFormat::Avif) return std::unexpected(avif_disabled());
  auto info = codecs::inspect_codec(input, format);
  if (!info)
    return std::unexpected(
        std::move(info.error()).context("inspect").into_image_error_with_mode(format,
                                                                              CodecStage::Inspection));
  return std::move(*info);
}

ImageResult<DecodeOutcome> decode(std::span<const std::uint8_t> input) {
  auto format = detect_format(input);
  if (!format) return std::unexpected(format.error());
  if (auto ok = DecodePolicy::check_metadata_bytes(std::nullopt, input, *format,
                                                   CodecOperation::StillDecode);
      !ok)
    return std::unexpected(ok.error());
  return decode_selected_after_policy_checks(input, *format, std::nullopt);
}

ImageResult<DecodeOutcome> decode_selected_after_policy_checks(
    std::span<const std::uint8_t> input, ImageFormat format,
    std::optional<std::uint64_t> work_limit) {
  auto token = work_budget_token(work_limit, ResourceLimit::DecodeWorkUnits);
  if (format == ImageFormat::Avif) return std::unexpected(avif_disabled());
  auto decoded = codecs::decode_codec(input, format, token ? &*token : nullptr);
  if (!decoded)
    return std::unexpected(std::move(decoded.error())
                               .context("decode")
                               .into_image_error_with_mode(format, CodecStage::StillDecode));
  if (auto ok = decoded->image.validate(); !ok) return std::unexpected(ok.error());

  DecodeOutcome out;
  out.end_known = decoded->end_known;
  out.consumed = decoded->consumed;
  out.image = std::move(decoded->image);
  out.diagnostics = std::move(decoded->diagnostics);
  out.format = format;
  for (Diagnostic& d : out.diagnostics) d.stage = CodecStage::StillDecode;
  if (out.end_known && out.consumed < input.size()) {
    Diagnostic trailing;
    trailing.offset = out.consumed;
    trailing.code = "trailing_input";
    trailing.diagnostic_class = DiagnosticClass::TrailingInput;
    trailing.stage = CodecStage::StillDecode;
    trailing.format = format;
    out.diagnostics.push_back(trailing);
  }
  return out;
}

ImageResult<void> verify_format(std::span<const std::uint8_t> input, ImageFormat format) {
  if (format == ImageFormat::Avif) return std::unexpected(avif_disabled());
  auto ok = codecs::verify_codec(input, format);
  if (!ok)
    return std::unexpected(std::move(ok.error()).context("verify").into_image_error_with_mode(
        format, CodecStage::Verification));
  return {};
}

}  // namespace kestrine
