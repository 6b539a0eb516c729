// Runs the CPAL, COLR version 0 and COLR version 1 readers on the input (the
// first byte picks the variation axis count) and walks what they return.
#include <cstddef>
#include <cstdint>

#include "colr_walk.h"
#include "fuzz_util.h"
#include "gastrel/api/colr.h"

using namespace gastrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t axes = data[0] & 7;
  const Bytes t(data + 1, size - 1);

  if (const auto s = api::parse_cpal(t)) {
    for (std::size_t i = 0; i < s->palette_count(); ++i) FUZZ_CHECK(s->palette(i).size() == s->num_palette_entries);
    FUZZ_CHECK(s->current.size() == (s->palette_count() ? s->num_palette_entries : 0u));
  }
  if (const auto v0 = api::parse_colr_v0(t)) {
    for (const auto& [g, range] : v0->base_glyphs) FUZZ_CHECK(v0->layers(g).size() == range.second);
  }
  if (const auto v1 = api::parse_colr_v1_table(t, axes)) {
    // Walk every record once; shared records are visited once.
    std::vector<const api::ColrV1Paint*> stack;
    std::set<const api::ColrV1Paint*> seen;
    for (const auto& [g, root] : v1->paints) {
      FUZZ_CHECK(root != nullptr);
      stack.push_back(root.get());
    }
    while (!stack.empty()) {
      const api::ColrV1Paint* p = stack.back();
      stack.pop_back();
      FUZZ_CHECK(p != nullptr);
      if (!seen.insert(p).second) continue;
      std::vector<const api::ColrV1Paint*> kids;
      (void)colr_walk::describe(*p, kids);
      stack.insert(stack.end(), kids.begin(), kids.end());
    }
    for (const auto& c : v1->clips) FUZZ_CHECK(!c.var_index_cut_short || (c.variable && c.var_index_base == 0));
  }
  return 0;
}
