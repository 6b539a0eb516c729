// Runs the PostScript dictionary lookups and the metadata parse over any
// text: each gives a value, nothing, or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.h"
#include "gastrel/type1/metadata.h"
#include "gastrel/utf8.h"

using namespace gastrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const Bytes data(bytes, size);
  (void)parse_type1_metadata(data);
  if (!is_valid_utf8(data)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  for (std::string_view key : {"FontName", "FontBBox", "BlueValues", "Weight", "ItalicAngle", "FontMatrix"}) {
    if (auto tail = type1_value_tail(text, key)) FUZZ_CHECK(tail->data() >= text.data());
    (void)type1_exact_key_tail(text, key);
    (void)type1_number_token(text, key);
    (void)type1_i32_value(text, key);
    (void)type1_i16_value(text, key);
    (void)type1_string_value(text, key);
    (void)type1_number_array(text, key);
    if (auto group = type1_bracket_value(text, key)) {
      FUZZ_CHECK(group->size() >= 2);
      if (auto elements = type1_array_elements(*group)) {
        for (auto e : *elements) FUZZ_CHECK(!e.empty() && e.size() <= group->size());
      }
    }
  }
  (void)type1_array_elements(text);
  return 0;
}
