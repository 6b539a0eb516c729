/*
 * Looks up text properties by name and cuts NUL-terminated UTF-8 texts out of a string area. The
 * first text_at call with an offset inside the area makes prepare() build a table of text ends and
 * one shared copy; later calls only index that table. A failed allocation is remembered and not
 * tried again.
 */
#include "gastrel/bitmap/properties.h"

#include "common/alloc.h"
#include "gastrel/utf8.h"

namespace gastrel {

const SharedText* first_text_property(const std::vector<BdfPropertyEntry>& props, std::string_view name) {
  for (const auto& p : props) {
    if (p.name == name && p.text()) return p.text();
  }
  return nullptr;
}

bool is_unicode_charset(const std::vector<BdfPropertyEntry>& props) {
  const auto c_text = [&](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& p : props) {
      if (p.name == name && p.text()) {
        // The first text entry of the name decides; a later one is not tried if this has no
        // NUL-terminated form.
        if (!p.c_string()) return std::nullopt;
        return p.text()->view();
      }
    }
    return std::nullopt;
  };
  const auto registry = c_text("CHARSET_REGISTRY");
  const auto encoding = c_text("CHARSET_ENCODING");
  if (!registry || !encoding) return false;
  std::string lower(*registry);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "iso10646" || (lower == "iso8859" && *encoding == "1") ||
         (lower == "iso646.1991" && *encoding == "IRV");
}

bool StringArea::prepare() {
  if (copy_) return true;
  // The size limit keeps every position below NO_TEXT.
  if (failed_ || bytes_.size() >= NO_TEXT) return false;
  auto ends = common::try_filled<std::uint32_t>(bytes_.size(), NO_TEXT);
  if (!ends) {
    failed_ = true;
    return false;
  }
  end_ = std::move(*ends);
  // Backwards: a text from p is valid when one well-formed sequence starts
  // there and a valid text (or the NUL) follows it.
  for (std::size_t p = bytes_.size(); p-- > 0;) {
    if (bytes_[p] == 0) {
      end_[p] = static_cast<std::uint32_t>(p);
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = utf8_sequence(bytes_, p, cp);
    // For the bytes A, b, NUL all three ends are 2. Without a closing NUL they stay NO_TEXT.
    if (n != 0 && p + n < bytes_.size()) end_[p] = end_[p + n];
  }
  try {
    copy_ = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  } catch (const std::bad_alloc&) {
    failed_ = true;
    end_ = {};
    return false;
  }
  return true;
}

std::optional<SharedText> StringArea::text_at(std::uint64_t offset) {
  if (offset >= bytes_.size() || !prepare()) return std::nullopt;
  const std::uint32_t end = end_[offset];
  if (end == NO_TEXT) return std::nullopt;
  // Shares ownership of the copy, so the text may outlive this object.
  return SharedText(copy_, offset, end - offset);
}

}  // namespace gastrel
