#include "kestrine/codecs/error.h"

#include <array>

#include "common/format.h"

namespace kestrine {

namespace {
CodecError with_message(CodecError::Kind k, std::string m) {
  CodecError e;
  e.kind = k;
  e.message = std::move(m);
  return e;
}

constexpr std::array<std::string_view, 12> KIND_NAMES = {
    "Malformed",     "NeedMoreData",       "Unsupported", "NotImplemented",
    "TargetUnavailable", "Dimensions",     "Parameter",   "LimitExceeded",
    "WorkBudgetExceeded", "Cancelled",     "OutputWrite", "At"};

CodecOperation operation_of(std::optional<CodecStage> stage) {
  if (!stage) return CodecOperation::Detection;
  switch (*stage) {
    case CodecStage::Inspection:
    case CodecStage::StillDecode: return CodecOperation::StillDecode;
    case CodecStage::StillEncode:
    case CodecStage::Verification: return CodecOperation::StillEncode;
    case CodecStage::SequenceDecode: return CodecOperation::SequenceDecode;
    case CodecStage::SequenceEncode: return CodecOperation::SequenceEncode;
  }
  return CodecOperation::Detection;
}
}  // namespace

CodecError CodecError::malformed(std::string m) { return with_message(Kind::Malformed, std::move(m)); }
CodecError CodecError::need_more_data(std::string m, std::uint64_t minimum) {
  CodecError e = with_message(Kind::NeedMoreData, std::move(m));
  e.minimum = minimum;
  return e;
}
CodecError CodecError::unsupported(std::string m) { return with_message(Kind::Unsupported, std::move(m)); }
CodecError CodecError::not_implemented(std::string m) {
  return with_message(Kind::NotImplemented, std::move(m));
}
CodecError CodecError::target_unavailable(std::string m) {
  return with_message(Kind::TargetUnavailable, std::move(m));
}
CodecError CodecError::dimensions(std::string m) { return with_message(Kind::Dimensions, std::move(m)); }
CodecError CodecError::parameter(std::string m) { return with_message(Kind::Parameter, std::move(m)); }
CodecError CodecError::limit_exceeded(ImageError e) {
  CodecError c;
  c.kind = Kind::LimitExceeded;
  c.limit = std::make_shared<const ImageError>(std::move(e));
  return c;
}
CodecError CodecError::work_budget_exceeded(std::uint64_t maximum, std::uint64_t observed,
                                            ResourceLimit resource) {
  CodecError c;
  c.kind = Kind::WorkBudgetExceeded;
  c.maximum = maximum;
  c.observed = observed;
  c.resource = resource;
  return c;
}
CodecError CodecError::cancelled() {
  CodecError c;
  c.kind = Kind::Cancelled;
  return c;
}
CodecError CodecError::output_write(std::string m) { return with_message(Kind::OutputWrite, std::move(m)); }
CodecError CodecError::at(CodecError inner, std::uint64_t offset, std::string_view identity) {
  CodecError c;
  c.kind = Kind::At;
  c.inner = std::make_shared<const CodecError>(std::move(inner));
  c.offset = offset;
  c.identity = identity;
  return c;
}

CodecError CodecError::context(std::string_view label) && {
  switch (kind) {
    case Kind::Malformed:
    case Kind::NeedMoreData:
    case Kind::Unsupported:
    case Kind::NotImplemented:
    case Kind::TargetUnavailable:
    case Kind::Dimensions:
    case Kind::Parameter:
      message = common::format("{}: {}", label, message);
      return std::move(*this);
    case Kind::At: {
      CodecError in = *inner;
      inner = std::make_shared<const CodecError>(std::move(in).context(label));
      return std::move(*this);
    }
    default: return std::move(*this);
  }
}

ImageError CodecError::into_image_error_with_mode(ImageFormat format,
                                                  std::optional<CodecStage> stage) && {
  switch (kind) {
    case Kind::Malformed:
    case Kind::NeedMoreData: return ImageError::malformed(format, std::move(message), stage);
    case Kind::Unsupported: return ImageError::unsupported(format, std::move(message), stage);
    case Kind::NotImplemented:
      return ImageError::unsupported(format, std::move(message), stage,
                                     UnsupportedReason::NotImplemented);
    case Kind::TargetUnavailable:
      return ImageError::unsupported(format, std::move(message), stage,
                                     UnsupportedReason::TargetUnavailable);
    case Kind::Dimensions: return ImageError::dimensions(format, std::move(message), stage);
    case Kind::Parameter: return ImageError::parameter(format, std::move(message), stage);
    case Kind::LimitExceeded: return *limit;
    case Kind::WorkBudgetExceeded:
      return ImageError::limit_exceeded(format, operation_of(stage), resource, maximum, observed);
    case Kind::Cancelled: return ImageError::cancelled(format, stage);
    case Kind::OutputWrite: return ImageError::output_write(format, std::move(message), stage);
    case Kind::At: {
      ImageError e = CodecError(*inner).into_image_error_with_mode(format, stage);
      using K = ImageError::Kind;
      if (e.kind == K::Malformed || e.kind == K::Unsupported || e.kind == K::Dimensions ||
          e.kind == K::Parameter || e.kind == K::NeedMoreData) {
        e.offset = offset;
        e.identity = identity;
      }
      return e;
    }
  }
  return ImageError::unknown_format();
}

CodecError CodecError::from_image_error(ImageError e) {
  using K = ImageError::Kind;
  switch (e.kind) {
    case K::Malformed: return malformed(std::move(e.message));
    case K::Unsupported:
      if (e.reason == UnsupportedReason::TargetUnavailable) return target_unavailable(std::move(e.message));
      if (e.reason == UnsupportedReason::NotImplemented) return not_implemented(std::move(e.message));
      return unsupported(std::move(e.message));
    case K::Dimensions: return dimensions(std::move(e.message));
    case K::Parameter: return parameter(std::move(e.message));
    case K::LimitExceeded: return limit_exceeded(std::move(e));
    case K::NeedMoreData: return need_more_data("incremental input required", e.minimum);
    case K::Cancelled: return cancelled();
    case K::OutputWrite: return output_write(std::move(e.message));
    case K::UnknownFormat:
    case K::FeatureDisabled: return unsupported(e.display());
  }
  return unsupported(e.display());
}

std::string CodecError::debug() const {
  const std::string name(KIND_NAMES.at(static_cast<std::size_t>(kind)));
  switch (kind) {
    case Kind::NeedMoreData:
      return common::format("{} { message: {}, minimum: {} }", name, common::debug_quoted(message), minimum);
    case Kind::LimitExceeded: return name + "(" + limit->debug() + ")";
    case Kind::WorkBudgetExceeded:
      return common::format("{} { maximum: {}, observed: {}, resource: {} }", name, maximum,
                            observed, debug_name(resource));
    case Kind::Cancelled: return name;
    case Kind::At:
      return common::format("{} { error: {}, offset: {}, identity: {} }", name, inner->debug(),
                            offset, common::debug_quoted(identity));
    default: return name + "(" + common::debug_quoted(message) + ")";
  }
}

CodecError terminalize(CodecError e) {
  if (e.kind == CodecError::Kind::NeedMoreData) return CodecError::malformed(std::move(e.message));
  if (e.kind == CodecError::Kind::At) {
    return CodecError::at(terminalize(*e.inner), e.offset, e.identity);
  }
  return e;
}

CodecResult<std::span<const std::uint8_t>> need_slice(std::span<const std::uint8_t> input,
                                                      std::size_t start, std::size_t end,
                                                      std::string_view message) {
  if (end < start) return std::unexpected(CodecError::malformed(std::string(message)));
  if (end > input.size())
    return std::unexpected(CodecError::need_more_data(std::string(message), end));
  return input.subspan(start, end - start);
}

}  // namespace kestrine
