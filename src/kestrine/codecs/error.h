// The internal error that codec code builds and passes up. Entry points
// convert it to the public ImageError with their stage and format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrine/types/error.h"

namespace kestrine {

struct CodecError {
  enum class Kind : std::uint8_t {
    Malformed = 0,
    NeedMoreData,
    Unsupported,
    NotImplemented,
    TargetUnavailable,
    Dimensions,
    Parameter,
    LimitExceeded,
    WorkBudgetExceeded,
    Cancelled,
    OutputWrite,
    At,
  };

  Kind kind = Kind::Malformed;
  std::string message;
  std::uint64_t minimum = 0;                  // NeedMoreData
  std::shared_ptr<const ImageError> limit;    // LimitExceeded
  std::uint64_t maximum = 0;                  // WorkBudgetExceeded
  std::uint64_t observed = 0;                 // WorkBudgetExceeded
  ResourceLimit resource = ResourceLimit::EncodedBytes;
  std::shared_ptr<const CodecError> inner;    // At (immutable, so sharing is a copy)
  std::uint64_t offset = 0;                   // At
  std::string_view identity;                  // At, static text

  static CodecError malformed(std::string m);
  static CodecError need_more_data(std::string m, std::uint64_t minimum);
  static CodecError unsupported(std::string m);
  static CodecError not_implemented(std::string m);
  static CodecError target_unavailable(std::string m);
  static CodecError dimensions(std::string m);
  static CodecError parameter(std::string m);
  static CodecError limit_exceeded(ImageError e);
  static CodecError work_budget_exceeded(std::uint64_t maximum, std::uint64_t observed,
                                         ResourceLimit resource);
  static CodecError cancelled();
  static CodecError output_write(std::string m);
  static CodecError at(CodecError inner, std::uint64_t offset, std::string_view identity);

  // Prefixes the message with "label: " where the variant has a message.
  CodecError context(std::string_view label) &&;
  ImageError into_image_error_with_mode(ImageFormat format, std::optional<CodecStage> stage) &&;
  static CodecError from_image_error(ImageError e);

  std::string debug() const;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

// A need for more data becomes malformed data once the whole input is present.
CodecError terminalize(CodecError e);

// input[start, end) or the error: end < start is malformed, end past the
// input asks for end bytes.
CodecResult<std::span<const std::uint8_t>> need_slice(std::span<const std::uint8_t> input,
                                                      std::size_t start, std::size_t end,
                                                      std::string_view message);

// The value, or a Malformed error carrying message.
template <class T>
CodecResult<T> malformed_if_none(std::optional<T> v, std::string_view message) {
  if (v) return std::move(*v);
  return std::unexpected(CodecError::malformed(std::string(message)));
}

}  // namespace kestrine
