// The codec library's public error: what every entry point returns.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrine/types/format.h"

namespace kestrine {

// Values index the name table in error.cpp, so a new enumerator needs its name at the same
// position there and a larger array size.
enum class ResourceLimit : std::uint8_t {
  EncodedBytes = 0,
  EncodedOutputBytes,
  EncodeWorkUnits,
  DecodeWorkUnits,
  Width,
  Height,
  Pixels,
  PrimaryDecodedBytes,
  Frames,
  FrameDecodedBytes,
  SequenceDecodedBytes,
  MetadataBytes,
};
std::string_view debug_name(ResourceLimit r);

// Not interchangeable with CodecStage despite the shared names: Inspection is 1 here and 0 there,
// so a cast between the two would change the meaning.
enum class CodecOperation : std::uint8_t {
  Detection = 0,
  Inspection,
  StillDecode,
  StillEncode,
  SequenceDecode,
  SequenceEncode,
};
std::string_view debug_name(CodecOperation op);

// Optional detail for Unsupported errors; its order is that of the reason name table.
enum class UnsupportedReason : std::uint8_t { TargetUnavailable = 0, NotImplemented, PolicyDenied };
std::string_view debug_name(UnsupportedReason r);

// One flat record for the ten variants; each variant uses the fields its
// factory sets and ignores the rest.
struct ImageError {
  // Selects which fields below carry meaning. The order matches the kind name table, and a new
  // kind also needs a case in both display() and debug().
  enum class Kind : std::uint8_t {
    UnknownFormat = 0,
    FeatureDisabled,
    Malformed,
    Unsupported,
    Dimensions,
    Parameter,
    LimitExceeded,
    NeedMoreData,
    Cancelled,
    OutputWrite,
  };

  // The default makes a freshly constructed record a complete UnknownFormat error.
  Kind kind = Kind::UnknownFormat;
  // Must be set for FeatureDisabled and Malformed, whose debug text dereferences it; for other
  // kinds empty means the format is not known.
  std::optional<ImageFormat> format;
  std::string message;
  std::optional<CodecStage> stage;
  // Left empty by the factories; code that knows the position assigns it on the returned error. It
  // shows in debug() but not in display().
  std::optional<std::uint64_t> offset;
  // A view that owns nothing, so copying the error copies only the reference to the text.
  std::optional<std::string_view> identity;  // static text
  std::optional<UnsupportedReason> reason;
  std::string_view feature;  // FeatureDisabled only, static text
  // The operation, resource, maximum and observed fields belong to LimitExceeded; under other
  // kinds they keep these defaults, which then say nothing about the failure.
  CodecOperation operation = CodecOperation::Detection;
  ResourceLimit resource = ResourceLimit::EncodedBytes;
  std::uint64_t maximum = 0;
  std::uint64_t observed = 0;
  // Used by NeedMoreData only.
  std::uint64_t minimum = 0;

  static ImageError unknown_format();
  static ImageError feature_disabled(ImageFormat f, std::string_view feature);
  static ImageError malformed(ImageFormat f, std::string message,
                              std::optional<CodecStage> stage = std::nullopt);
  static ImageError unsupported(std::optional<ImageFormat> f, std::string message,
                                std::optional<CodecStage> stage = std::nullopt,
                                std::optional<UnsupportedReason> reason = std::nullopt);
  static ImageError dimensions(std::optional<ImageFormat> f, std::string message,
                               std::optional<CodecStage> stage = std::nullopt);
  static ImageError parameter(std::optional<ImageFormat> f, std::string message,
                              std::optional<CodecStage> stage = std::nullopt);
  static ImageError limit_exceeded(std::optional<ImageFormat> f, CodecOperation op,
                                   ResourceLimit resource, std::uint64_t maximum,
                                   std::uint64_t observed);
  static ImageError need_more_data(std::optional<ImageFormat> f, std::uint64_t minimum,
                                   std::optional<CodecStage> stage = std::nullopt);
  static ImageError cancelled(std::optional<ImageFormat> f,
                              std::optional<CodecStage> stage = std::nullopt);
  static ImageError output_write(std::optional<ImageFormat> f, std::string message,
                                 std::optional<CodecStage> stage = std::nullopt);

  // The user-facing text ("malformed Png image data: decode: x").
  std::string display() const;
  // The structural form for diagnostics ("Malformed { format: Png, ... }").
  std::string debug() const;

  // Compares every field, including those the kind ignores, so two errors with the same display
  // text can still differ, for example in stage. Views compare by content, not by address.
  bool operator==(const ImageError&) const = default;
};

// Holds either the value or the error. For void results, returning {} means success.
template <class T>
using ImageResult = std::expected<T, ImageError>;

}  // namespace kestrine
