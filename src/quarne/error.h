// The imaging core's one error type: a kind and its payload.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kestrine/types/error.h"

namespace quarne {

// An operating-system I/O error: errno and its text.
struct OsIoError {
  int code = 0;
  std::string text;  // "No such file or directory (os error 2)"

  static OsIoError from_errno(int code);
  bool not_found() const;
};

struct UnicodeEncodeInfo {
  std::string message;
  std::string encoding;
  std::string object;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string reason;
};

struct ZudError {
  enum class Kind : std::uint8_t {
    IOError = 0,
    OsError,
    AssertionError,
    IndexError,
    KeyError,
    KeyErrorInt,
    AttributeError,
    EOFError,
    UnsupportedLibraqm,
    UnidentifiedImageError,
    ValueError,
    OverflowError,
    DecompressionBombError,
    UnicodeEncodeError,
    SyntaxError,
    TypeError,
    ZeroDivisionError,
    SystemError,
    ImageError,
    NotImplementedError,
    UnknownFormat,
    Io,
    MemoryError,
    PaletteError,
    InternalError,
    DimensionError,
  };
  static constexpr int KIND_COUNT = 26;

  Kind kind = Kind::InternalError;
  std::string message;                               // kinds with a message text
  std::int64_t key = 0;                              // KeyErrorInt
  std::shared_ptr<const UnicodeEncodeInfo> unicode;  // UnicodeEncodeError (immutable)
  std::optional<kestrine::ImageError> image;         // ImageError
  std::shared_ptr<const OsIoError> io;               // Io: copies share the handle

  // Any message-carrying kind.
  static ZudError make(Kind kind, std::string message);
  static ZudError key_int(std::int64_t key);
  static ZudError unsupported_libraqm();
  static ZudError unicode_encode(UnicodeEncodeInfo info);
  static ZudError image_error(kestrine::ImageError e);
  static ZudError io_error(OsIoError e);
  static ZudError io_errno(int code) { return io_error(OsIoError::from_errno(code)); }

  static ZudError value(std::string m) { return make(Kind::ValueError, std::move(m)); }
  static ZudError type(std::string m) { return make(Kind::TypeError, std::move(m)); }
  static ZudError index(std::string m) { return make(Kind::IndexError, std::move(m)); }
  static ZudError memory(std::string m) { return make(Kind::MemoryError, std::move(m)); }
  static ZudError internal(std::string m) { return make(Kind::InternalError, std::move(m)); }
  static ZudError dimension(std::string m) { return make(Kind::DimensionError, std::move(m)); }
  static ZudError not_implemented(std::string m) {
    return make(Kind::NotImplementedError, std::move(m));
  }
  static ZudError palette(std::string m) { return make(Kind::PaletteError, std::move(m)); }
  static ZudError overflow(std::string m) { return make(Kind::OverflowError, std::move(m)); }
  static ZudError os(std::string m) { return make(Kind::OsError, std::move(m)); }

  // The kind's display text, used wherever the core turns an error into text.
  std::string display() const;
  // The structural form, used only in texts of internal invariant failures.
  std::string debug() const;
  // The kind's name as in the kind table ("ValueError").
  static std::string_view kind_name(Kind k);
};

template <class T>
using Result = std::expected<T, ZudError>;

inline std::unexpected<ZudError> fail(ZudError e) { return std::unexpected(std::move(e)); }

}  // namespace quarne
