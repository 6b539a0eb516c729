// Font properties of the X11 bitmap formats and of the sfnt 'BDF ' table,
// and the string areas their texts are cut from.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gastrel/bytes.h"

namespace gastrel {

// A text inside a shared buffer where a NUL byte follows it. Texts cut from
// one string area share that area, so records pointing at the same strings
// cost no copies.
class SharedText {
 public:
  SharedText() = default;
  // A text with a buffer of its own.
  explicit SharedText(std::string_view text)
      : area_(std::make_shared<const std::string>(text)), length_(text.size()) {}
  SharedText(std::shared_ptr<const std::string> area, std::size_t offset, std::size_t length)
      : area_(std::move(area)), offset_(offset), length_(length) {}

  std::string_view view() const {
    return area_ ? std::string_view(*area_).substr(offset_, length_) : std::string_view();
  }
  const char* c_str() const { return area_ ? area_->c_str() + offset_ : ""; }
  bool operator==(std::string_view s) const { return view() == s; }

 private:
  std::shared_ptr<const std::string> area_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

// One property: a text (an atom), a signed integer or a cardinal.
struct BdfPropertyEntry {
  using Value = std::variant<SharedText, std::int32_t, std::uint32_t>;
  SharedText name;
  Value value;
  // Whether the text value also serves callers as a NUL-terminated string.
  bool nul_terminated = false;

  const SharedText* text() const { return std::get_if<SharedText>(&value); }
  // The NUL-terminated form of a text value; null for integers and for texts without one.
  const char* c_string() const { return nul_terminated && text() ? text()->c_str() : nullptr; }
};

// The first entry of a name whose value is a text.
const SharedText* first_text_property(const std::vector<BdfPropertyEntry>& props, std::string_view name);

// Whether CHARSET_REGISTRY and CHARSET_ENCODING (texts with a NUL-terminated
// form) name a Unicode-keyed character set: ISO10646 with any encoding,
// ISO8859-1 or ISO646.1991-IRV, the registry in any letter case.
bool is_unicode_charset(const std::vector<BdfPropertyEntry>& props);

// The NUL-terminated UTF-8 strings of one string area. The area is copied
// once and every text found in it points into that copy; validity is worked
// out for the whole area in one pass, so any number of lookups stays linear.
class StringArea {
 public:
  explicit StringArea(Bytes area) : bytes_(area) {}
  // The text starting at offset, ended by a NUL inside the area and valid
  // UTF-8; nullopt otherwise (or when the memory cannot be had).
  std::optional<SharedText> text_at(std::uint64_t offset);

 private:
  bool prepare();
  Bytes bytes_;
  std::shared_ptr<const std::string> copy_;
  // For each position, where the NUL ending a valid text from there lies; NO_TEXT when none.
  std::vector<std::uint32_t> end_;
  bool failed_ = false;
  static constexpr std::uint32_t NO_TEXT = 0xFFFFFFFF;
};

}  // namespace gastrel
