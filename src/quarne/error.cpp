/*
 * Builds the core's error values and turns them into text. Each factory sets the kind and the one
 * payload that goes with it, and display() and debug() later choose the payload to print by
 * switching on that kind. Kinds without a case of their own print the message string. The larger
 * payloads sit behind shared pointers to const data, so copying an error is cheap and copies
 * cannot alter each other.
 */
#include "quarne/error.h"

#include <cerrno>
#include <cstring>

#include <array>

#include "common/format.h"

namespace quarne {

namespace {
// Indexed by the numeric value of Kind, so the order must match the enum exactly. A new kind needs
// its name at the same position and a higher KIND_COUNT; a name left out at the end would silently
// become an empty string.
constexpr std::array<std::string_view, ZudError::KIND_COUNT> KIND_NAMES = {
    "IOError",     "OsError",           "AssertionError",      "IndexError",
    "KeyError",    "KeyErrorInt",       "AttributeError",      "EOFError",
    "UnsupportedLibraqm", "UnidentifiedImageError", "ValueError", "OverflowError",
    "DecompressionBombError", "UnicodeEncodeError", "SyntaxError", "TypeError",
    "ZeroDivisionError", "SystemError",  "ImageError",          "NotImplementedError",
    "UnknownFormat", "Io",              "MemoryError",         "PaletteError",
    "InternalError", "DimensionError"};

// The single quotes belong to the text.
constexpr std::string_view LIBRAQM_TEXT =
    "'setting text direction, language or font features is not supported without libraqm'";

}  // namespace

// The text is copied into the result by format, so it does not matter that buf goes out of scope
// on return. Code 2 gives "No such file or directory (os error 2)" in an English locale.
OsIoError OsIoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return OsIoError{code, common::format("{} (os error {})", text, code)};
}

bool OsIoError::not_found() const { return code == ENOENT; }

// The kind is not checked against the payload: a kind that prints its own payload, such as
// KeyErrorInt, would ignore this message.
ZudError ZudError::make(Kind kind, std::string message) {
  ZudError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

ZudError ZudError::key_int(std::int64_t key) {
  ZudError e;
  e.kind = Kind::KeyErrorInt;
  e.key = key;
  return e;
}

// Carries no payload, as display() supplies the fixed text for this kind.
ZudError ZudError::unsupported_libraqm() {
  ZudError e;
  e.kind = Kind::UnsupportedLibraqm;
  return e;
}

ZudError ZudError::unicode_encode(UnicodeEncodeInfo info) {
  ZudError e;
  e.kind = Kind::UnicodeEncodeError;
  e.unicode = std::make_shared<const UnicodeEncodeInfo>(std::move(info));
  return e;
}

ZudError ZudError::image_error(kestrine::ImageError img) {
  ZudError e;
  e.kind = Kind::ImageError;
  e.image = std::move(img);
  return e;
}

ZudError ZudError::io_error(OsIoError io) {
  ZudError e;
  e.kind = Kind::Io;
  e.io = std::make_shared<const OsIoError>(std::move(io));
  return e;
}

// at() throws std::out_of_range for a value cast from outside the enum, where plain indexing would
// be undefined.
std::string_view ZudError::kind_name(Kind k) { return KIND_NAMES.at(static_cast<std::size_t>(k)); }

// A payload that was never set prints as empty text, so an error assembled by hand with only a
// kind can still be shown.
std::string ZudError::display() const {
  switch (kind) {
    case Kind::AssertionError: return "assertion failed: " + message;
    case Kind::KeyErrorInt: return common::format("{}", key);
    case Kind::UnsupportedLibraqm: return std::string(LIBRAQM_TEXT);
    case Kind::UnidentifiedImageError: return "cannot identify image file '" + message + "'";
    case Kind::UnicodeEncodeError: return unicode ? unicode->message : std::string();
    case Kind::ImageError:
      return "image processing error: " + (image ? image->display() : std::string());
    case Kind::UnknownFormat: return "unknown format: " + message;
    case Kind::Io: return "IO error: " + (io ? io->text : std::string());
    case Kind::PaletteError: return "palette error: " + message;
    case Kind::InternalError: return "internal error: " + message;
    case Kind::DimensionError: return "invalid dimensions: " + message;
    // The remaining kinds, ValueError and OsError among them, show their message with no prefix.
    default: return message;
  }
}

// Unlike display(), puts the kind's name first and quotes its texts, so a ValueError holding bad
// size reads ValueError("bad size").
std::string ZudError::debug() const {
  const std::string name(kind_name(kind));
  switch (kind) {
    case Kind::KeyErrorInt: return common::format("{}({})", name, key);
    case Kind::UnsupportedLibraqm: return name;
    case Kind::UnicodeEncodeError: {
      // An absent payload is replaced by a default one, which keeps every field in the output with
      // empty texts and zero offsets.
      const UnicodeEncodeInfo u = unicode ? *unicode : UnicodeEncodeInfo{};
      return common::format(
          "{} { message: {}, encoding: {}, object: {}, start: {}, end: {}, reason: {} }", name,
          common::debug_quoted(u.message), common::debug_quoted(u.encoding), common::debug_quoted(u.object), u.start, u.end,
          common::debug_quoted(u.reason));
    }
    case Kind::ImageError: return name + "(" + (image ? image->debug() : std::string()) + ")";
    case Kind::Io:
      return common::format("{}(Os { code: {}, message: {} })", name, io ? io->code : 0,
                            common::debug_quoted(io ? io->text : std::string()));
    default: return name + "(" + common::debug_quoted(message) + ")";
  }
}

}  // namespace quarne
