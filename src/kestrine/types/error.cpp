/*
 * Builds codec errors and turns them into text. Factories start from a default record and fill in
 * just the fields their kind uses; display() then picks a sentence by kind, while debug() lists
 * that kind's fields by name. Both take enumeration names from constant tables indexed by the
 * enumerator's numeric value, so table order and enumeration order must change together.
 */
#include "kestrine/types/error.h"

#include <array>

#include "common/format.h"

namespace kestrine {

namespace {
// Indexed by ResourceLimit. A name left out of the list would not fail to compile: the array would
// end in an empty string and later names would shift.
constexpr std::array<std::string_view, 12> RESOURCE_NAMES = {
    "EncodedBytes", "EncodedOutputBytes", "EncodeWorkUnits", "DecodeWorkUnits",
    "Width",        "Height",             "Pixels",          "PrimaryDecodedBytes",
    "Frames",       "FrameDecodedBytes",  "SequenceDecodedBytes", "MetadataBytes"};
constexpr std::array<std::string_view, 6> OPERATION_NAMES = {
    "Detection", "Inspection", "StillDecode", "StillEncode", "SequenceDecode", "SequenceEncode"};
constexpr std::array<std::string_view, 3> REASON_NAMES = {"TargetUnavailable", "NotImplemented",
                                                          "PolicyDenied"};
// Indexed by ImageError::Kind; debug() prints these as the variant names.
constexpr std::array<std::string_view, 10> KIND_NAMES = {
    "UnknownFormat", "FeatureDisabled", "Malformed",    "Unsupported", "Dimensions",
    "Parameter",     "LimitExceeded",   "NeedMoreData", "Cancelled",   "OutputWrite"};

// Writes an optional as "Some(...)" or "None". The callback runs only when a value is present, so
// it never sees an empty optional.
template <class T, class F>
std::string opt(const std::optional<T>& v, F&& show) {
  return v ? "Some(" + show(*v) + ")" : std::string("None");
}

// These wrappers return owning strings, so that they can serve as callbacks for opt and be joined
// with its literals.
std::string fmt_name(ImageFormat f) { return std::string(debug_name(f)); }
std::string stage_name(CodecStage s) { return std::string(debug_name(s)); }
std::string num(std::uint64_t v) { return common::format("{}", v); }
std::string reason_name(UnsupportedReason r) { return std::string(debug_name(r)); }
std::string ident(std::string_view s) { return common::debug_quoted(s); }
}  // namespace

// The lookups use at(), so a number cast to an enumeration beyond its last name throws
// std::out_of_range instead of reading past the table.
std::string_view debug_name(ResourceLimit r) { return RESOURCE_NAMES.at(static_cast<std::size_t>(r)); }
std::string_view debug_name(CodecOperation op) {
  return OPERATION_NAMES.at(static_cast<std::size_t>(op));
}
std::string_view debug_name(UnsupportedReason r) {
  return REASON_NAMES.at(static_cast<std::size_t>(r));
}

// The default record already has kind UnknownFormat, so nothing needs setting.
ImageError ImageError::unknown_format() { return ImageError{}; }

// Takes a plain format, not an optional, because debug() dereferences it for this kind. The
// feature text is kept as a view and must outlive the error and its copies.
ImageError ImageError::feature_disabled(ImageFormat f, std::string_view feature) {
  ImageError e;
  e.kind = Kind::FeatureDisabled;
  e.format = f;
  e.feature = feature;
  return e;
}

namespace {
// Shared by the kinds that carry a message. The text is taken by value and moved, so a caller
// handing over a temporary pays for no copy.
ImageError with_message(ImageError::Kind k, std::optional<ImageFormat> f, std::string m,
                        std::optional<CodecStage> stage) {
  ImageError e;
  e.kind = k;
  e.format = f;
  e.message = std::move(m);
  e.stage = stage;
  return e;
}
}  // namespace

// The format is mandatory here too: display() names it without a fallback wording and debug()
// dereferences it.
ImageError ImageError::malformed(ImageFormat f, std::string m, std::optional<CodecStage> s) {
  return with_message(Kind::Malformed, f, std::move(m), s);
}
ImageError ImageError::unsupported(std::optional<ImageFormat> f, std::string m,
                                   std::optional<CodecStage> s,
                                   std::optional<UnsupportedReason> reason) {
  ImageError e = with_message(Kind::Unsupported, f, std::move(m), s);
  // The reason appears only in debug(); display() shows the message alone, so a caller wanting
  // users to see the reason must put it in the text.
  e.reason = reason;
  return e;
}
ImageError ImageError::dimensions(std::optional<ImageFormat> f, std::string m,
                                  std::optional<CodecStage> s) {
  return with_message(Kind::Dimensions, f, std::move(m), s);
}
ImageError ImageError::parameter(std::optional<ImageFormat> f, std::string m,
                                 std::optional<CodecStage> s) {
  return with_message(Kind::Parameter, f, std::move(m), s);
}
// The maximum comes before the observed value, the reverse of their order in the displayed text.
// Both are 64-bit integers, so swapping them would still compile.
ImageError ImageError::limit_exceeded(std::optional<ImageFormat> f, CodecOperation op,
                                      ResourceLimit resource, std::uint64_t maximum,
                                      std::uint64_t observed) {
  ImageError e;
  e.kind = Kind::LimitExceeded;
  e.format = f;
  e.operation = op;
  e.resource = resource;
  e.maximum = maximum;
  e.observed = observed;
  return e;
}
// The minimum is the figure shown as "need at least N bytes"; the stage reaches only the debug
// form.
ImageError ImageError::need_more_data(std::optional<ImageFormat> f, std::uint64_t minimum,
                                      std::optional<CodecStage> s) {
  ImageError e;
  e.kind = Kind::NeedMoreData;
  e.format = f;
  e.minimum = minimum;
  e.stage = s;
  return e;
}
ImageError ImageError::cancelled(std::optional<ImageFormat> f, std::optional<CodecStage> s) {
  ImageError e;
  e.kind = Kind::Cancelled;
  e.format = f;
  e.stage = s;
  return e;
}
ImageError ImageError::output_write(std::optional<ImageFormat> f, std::string m,
                                    std::optional<CodecStage> s) {
  return with_message(Kind::OutputWrite, f, std::move(m), s);
}

std::string ImageError::display() const {
  const bool has = format.has_value();
  // Empty when no format is known. Kinds with an optional format test has and choose a wording
  // without the name, which avoids a gap in the sentence.
  const std::string_view f = has ? debug_name(*format) : std::string_view{};
  switch (kind) {
    case Kind::UnknownFormat: return "unknown image format";
    case Kind::FeatureDisabled:
      return common::format("codec feature `{}` is disabled for {}", feature, f);
    case Kind::Malformed:
      return common::format("malformed {} image data: {}", f, message);
    case Kind::Unsupported:
      return has ? common::format("unsupported {}: {}", f, message)
                 : common::format("unsupported: {}", message);
    case Kind::Dimensions:
      return has ? common::format("invalid {} dimensions: {}", f, message)
                 : common::format("invalid image dimensions: {}", message);
    case Kind::Parameter:
      return has ? common::format("invalid {} parameter: {}", f, message)
                 : common::format("invalid image parameter: {}", message);
    // A Png StillDecode with Width 200 against a maximum of 100 reads "Png StillDecode exceeded
    // Width limit: observed 200, maximum 100".
    case Kind::LimitExceeded:
      return has ? common::format("{} {} exceeded {} limit: observed {}, maximum {}", f,
                                  debug_name(operation), debug_name(resource), observed, maximum)
                 : common::format("{} exceeded {} limit: observed {}, maximum {}",
                                  debug_name(operation), debug_name(resource), observed, maximum);
    case Kind::NeedMoreData:
      return has ? common::format("need at least {} bytes of {} input", minimum, f)
                 : common::format("need at least {} bytes of input", minimum);
    case Kind::Cancelled:
      return has ? common::format("cancelled {} operation", f) : std::string("cancelled operation");
    case Kind::OutputWrite:
      return has ? common::format("failed to write {} output: {}", f, message)
                 : common::format("failed to write encoded output: {}", message);
  }
  // Reached only if kind holds a value outside the enumeration, as the switch returns for all ten
  // kinds.
  return {};
}

std::string ImageError::debug() const {
  // Looked up before the switch, so an out-of-range kind throws here.
  const std::string name(KIND_NAMES.at(static_cast<std::size_t>(kind)));
  // These helpers are lambdas so that an optional is formatted only in the cases that print it. No
  // factory sets offset or identity, so both print as None unless the error's holder assigns them.
  auto ofmt = [&] { return opt(format, fmt_name); };
  auto ostage = [&] { return opt(stage, stage_name); };
  auto ooff = [&] { return opt(offset, num); };
  auto oid = [&] { return opt(identity, ident); };
  // Joins the pairs in the order given, with a comma between them and none before the first. A
  // cancelled Png error without a stage becomes "Cancelled { format: Some(Png), stage: None }".
  auto fields = [&](std::initializer_list<std::pair<const char*, std::string>> fs) {
    std::string out = name + " { ";
    bool first = true;
    for (const auto& [k, v] : fs) {
      if (!first) out += ", ";
      first = false;
      out += k;
      out += ": ";
      out += v;
    }
    return out + " }";
  };
  switch (kind) {
    case Kind::UnknownFormat: return name;
    case Kind::FeatureDisabled:
      // The format prints bare, as Png and not Some(Png), because it is mandatory for this kind.
      // Setting the kind by hand without a format breaks the precondition of this dereference.
      return fields({{"format", fmt_name(*format)}, {"feature", common::debug_quoted(feature)}});
    case Kind::Malformed:
      return fields({{"format", fmt_name(*format)}, {"message", common::debug_quoted(message)},
                     {"stage", ostage()}, {"offset", ooff()}, {"identity", oid()}});
    case Kind::Unsupported:
      return fields({{"format", ofmt()}, {"message", common::debug_quoted(message)}, {"stage", ostage()},
                     {"reason", opt(reason, reason_name)}, {"offset", ooff()},
                     {"identity", oid()}});
    // Both kinds have the same fields; only the name taken from the table tells them apart.
    case Kind::Dimensions:
    case Kind::Parameter:
      return fields({{"format", ofmt()}, {"message", common::debug_quoted(message)}, {"stage", ostage()},
                     {"offset", ooff()}, {"identity", oid()}});
    case Kind::LimitExceeded:
      return fields({{"format", ofmt()}, {"operation", std::string(debug_name(operation))},
                     {"resource", std::string(debug_name(resource))}, {"maximum", num(maximum)},
                     {"observed", num(observed)}});
    // The field order is part of the text: minimum comes last here, after the optional fields.
    case Kind::NeedMoreData:
      return fields({{"format", ofmt()}, {"stage", ostage()}, {"offset", ooff()},
                     {"identity", oid()}, {"minimum", num(minimum)}});
    case Kind::Cancelled: return fields({{"format", ofmt()}, {"stage", ostage()}});
    case Kind::OutputWrite:
      return fields({{"format", ofmt()}, {"message", common::debug_quoted(message)}, {"stage", ostage()}});
  }
  return name;
}

}  // namespace kestrine
