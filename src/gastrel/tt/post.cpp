#include "gastrel/tt/post.h"

#include <algorithm>

#include "common/alloc.h"
#include "gastrel/utf8.h"

namespace gastrel::tt {

namespace {

void read_version_2(Bytes t, PostTable& post) {
  if (t.size() < 34) return;
  const std::size_t n = be16_at(t, 32);
  if (n == 0 || 34 + 2 * n > t.size()) return;
  if (!common::try_reserve(post.glyph_name_index, n)) return;
  std::uint16_t largest = 0;
  for (std::size_t g = 0; g < n; ++g) {
    post.glyph_name_index.push_back(be16_at(t, 34 + 2 * g));
    largest = std::max(largest, post.glyph_name_index.back());
  }
  if (largest <= 257) return;
  const std::size_t count = largest - 257;
  if (!common::try_reserve(post.glyph_names, count)) {
    post.glyph_name_index.clear();
    return;
  }
  std::size_t p = 34 + 2 * n;
  for (std::size_t i = 0; i < count; ++i) {
    if (p >= t.size()) {
      post.glyph_names.emplace_back(".notdef");
      continue;
    }
    const std::size_t e = std::min(t.size(), p + 1 + t[p]);
    post.glyph_names.push_back(utf8_lossy(t.subspan(p + 1, e - p - 1)));
    p = e;
  }
}

void read_version_2_5(Bytes t, PostTable& post) {
  if (t.size() < 34) return;
  const std::size_t n = be16_at(t, 32);
  if (n == 0 || n >= 387 || 34 + n > t.size()) return;
  post.glyph_name_index.reserve(n);
  for (std::size_t g = 0; g < n; ++g) {
    const int index = static_cast<int>(g) + static_cast<std::int8_t>(t[34 + g]);
    post.glyph_name_index.push_back(index >= 0 && index < 258 ? static_cast<std::uint16_t>(index) : 0);
  }
}

}  // namespace

std::optional<PostTable> parse_post(Bytes t) {
  if (t.size() < 16) return std::nullopt;
  PostTable post;
  post.version = be32_at(t, 0);
  post.underlinePosition = be16s_at(t, 8);
  post.underlineThickness = be16s_at(t, 10);
  post.isFixedPitch = be32_at(t, 12);
  if (post.version == 0x00020000) read_version_2(t, post);
  if (post.version == 0x00025000) read_version_2_5(t, post);
  return post;
}

}  // namespace gastrel::tt
