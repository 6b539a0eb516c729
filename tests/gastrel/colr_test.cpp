#include <pthread.h>

#include "fuzz/colr_walk.h"
#include "gastrel/api/colr.h"
#include "support.h"

namespace colr_test {
namespace {

using namespace gastrel::api;
using gastrel_test::Be;
using gastrel_test::ByteVec;
using colr_walk::expand;

constexpr std::uint32_t HEADER = 34;

// A version 1 header: base glyph list right after it, then `body`.
// Offsets inside body are relative to its first byte, which lies at
// HEADER + 4 + 6 * roots.size().
struct V1 {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> roots;  // glyph, body offset
  ByteVec body;
  std::uint32_t layer_list = 0, clip_list = 0, store = 0;  // body offsets, 0 for none

  std::uint32_t body_at() const { return HEADER + 4 + 6 * std::uint32_t(roots.size()); }
  ByteVec bytes() const {
    Be b;
    const std::uint32_t at = body_at();
    b.u16(1).u16(0).u32(0).u32(0).u16(0).u32(HEADER);
    b.u32(layer_list ? at + layer_list : 0).u32(clip_list ? at + clip_list : 0).u32(0);
    b.u32(store ? at + store : 0);
    b.u32(roots.size());
    for (auto [g, off] : roots) b.u16(g).u32(at - HEADER + off);
    b.b.insert(b.b.end(), body.begin(), body.end());
    return b.b;
  }
};

std::vector<std::string> root_lines(const ByteVec& table, std::uint16_t glyph = 1) {
  auto data = parse_colr_v1_table(table, 0);
  if (!data || !data->paints.contains(glyph)) return {"<none>"};
  return expand(*data->paints.at(glyph));
}

std::vector<std::string> one_paint(const ByteVec& paint) {
  V1 v{{{1, 0}}, paint};
  return root_lines(v.bytes());
}

using Lines = std::vector<std::string>;

TEST(ColrV1, WorkedValues) {
  struct Case {
    const char* name;
    ByteVec paint;
    Lines want;
  };
  const Case cases[] = {
      {"solid alpha", Be().u8(2).u16(7).u16(0x4000).b, {"Solid 7 16384"}},
      {"stop offset",
       Be().u8(4).u24(16).u16(1).u16(2).u16(3).u16(4).u16(5).u16(0xFFFF).u8(1).u16(1).u16(0x4000).u16(3).u16(0x2000).b,
       {"LinearGradient 65536 131072 196608 262144 327680 -65536 line(1;65536,3,8192)"}},
      {"radii",
       Be().u8(6).u24(16).u16(0).u16(0).u16(0x7FFF).u16(0).u16(0).u16(0x8000).u8(0).u16(0).b,
       {"RadialGradient 0 0 2147418112 0 0 2147483647 line(0)"}},
      {"rotate", Be().u8(24).u24(6).u16(0x2000).u8(11).u16(9).b, {"Rotate 32768 0 0", "  ColrGlyph 9"}},
      {"uniform scale around centre", Be().u8(22).u24(10).u16(0x2000).u16(1).u16(0xFFFF).u8(11).u16(9).b,
       {"Scale 32768 32768 65536 -65536", "  ColrGlyph 9"}},
      {"transform",
       Be().u8(12).u24(7).u24(10).u8(11).u16(9).u32(0x10000).u32(1).u32(2).u32(0xFFFFFFFF).u32(5).u32(6).b,
       {"Transform 65536 1 2 -1 5 6", "  ColrGlyph 9"}},
      {"variable solid", Be().u8(3).u16(7).u16(0x4000).u32(0).b, {"Unsupported 3"}},
      {"unknown format", Be().u8(33).zeros(8).b, {"Unsupported 33"}},
      // Cut short at the table end.
      {"translate", Be().u8(14).u24(4).u8(11).u16(9).b, {"IncompleteWithChild 14", "  ColrGlyph 9"}},
      {"rotate cut at centre y", Be().u8(26).u24(6).u16(0).u8(11).u16(9).b,
       {"IncompleteWithChild 26", "  ColrGlyph 9"}},
      {"rotate cut at centre x", Be().u8(26).u24(4).u8(11).u16(9).b, {"Unsupported 26"}},
      {"skew", Be().u8(28).u24(4).u8(11).u16(9).b, {"IncompleteSkew 28", "  ColrGlyph 9"}},
      {"gradient points", Be().u8(4).u24(4).u8(0).u16(0).b, {"IncompleteGradient 4 line(0)"}},
      {"backdrop offset 0", Be().u8(32).u24(8).u8(3).u24(0).u8(11).u16(9).b,
       {"IncompleteComposite 3", "  ColrGlyph 9"}},
      {"missing mode byte", Be().u8(32).u24(3).b, {"Unsupported 32"}},
      {"composite", Be().u8(32).u24(8).u8(3).u24(11).u8(11).u16(9).u8(11).u16(8).b,
       {"Composite 3", "  ColrGlyph 9", "  ColrGlyph 8"}},
      {"colour line extend 3", Be().u8(4).u24(16).zeros(12).u8(3).u16(0).b, {"Unsupported 4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(one_paint(c.paint), c.want) << c.name;
}

TEST(ColrV1, RootsAndHeader) {
  // A root offset at the table end; the later of two records for one glyph wins.
  V1 v{{{1, 3}, {2, 0}, {2, 1}}, Be().u8(11).u16(5).b};
  const ByteVec t = v.bytes();
  EXPECT_EQ(root_lines(t, 1), Lines{"Unsupported 255"});
  EXPECT_EQ(root_lines(t, 2), Lines{"Unsupported 0"});  // the body's second byte: format 0
  EXPECT_EQ(parse_colr_v1_table(ByteVec(t.begin(), t.begin() + 25), 0), nullptr);
  ByteVec v0 = t;
  v0[1] = 0;
  EXPECT_EQ(parse_colr_v1_table(v0, 0), nullptr);
  ByteVec no_list = t;
  no_list[17] = 0;
  EXPECT_EQ(parse_colr_v1_table(no_list, 0), nullptr);
}

TEST(ColrV1, VariationStoreNeedsItsAxisCountAndA34ByteHeader) {
  // One region on one axis and one empty data block.
  const ByteVec store = Be().u16(1).u32(12).u16(1).u32(22).u16(1).u16(1).u16(0).u16(0x4000).u16(0x4000)
                            .u16(0).u16(0).u16(0).b;
  V1 v{{}, store};
  v.store = 0;
  ByteVec t = v.bytes();
  t[33] = HEADER + 4;  // the store right after an empty base glyph list
  auto one = parse_colr_v1_table(t, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(one->store.has_value());
  auto two = parse_colr_v1_table(t, 2);
  ASSERT_NE(two, nullptr);
  EXPECT_FALSE(two->store.has_value());
  // Under 34 bytes the store offset is not read at all.
  const ByteVec short_table = Be().u16(1).u16(0).u32(0).u32(0).u16(0).u32(26).u32(0).u32(0).u32(0).b;
  auto s = parse_colr_v1_table(short_table, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->store.has_value());
  EXPECT_TRUE(s->paints.empty());
}

TEST(ColrV1, ClipBoxes) {
  // Clip list: format 1, two clips; boxes of format 1 and 2, the last cut short.
  Be body;
  body.u8(1).u32(2).u16(3).u16(4).u24(19).u16(5).u16(5).u24(28);
  body.u8(1).u16(1).u16(0xFFFE).u16(3).u16(4);
  body.u8(2).u16(1).u16(2).u16(3).u16(4).u16(0xAB);
  V1 v{{}, body.b};
  v.clip_list = 0;
  ByteVec t = v.bytes();
  t[25] = HEADER + 4;
  auto data = parse_colr_v1_table(t, 0);
  ASSERT_NE(data, nullptr);
  const std::vector<ClipRecord> want = {{3, 4, 1, -2, 3, 4, false, 0, false}, {5, 5, 1, 2, 3, 4, true, 0, true}};
  EXPECT_EQ(data->clips, want);
  t[HEADER + 4 + 19] = 3;  // a box of format 3 drops the whole table
  EXPECT_EQ(parse_colr_v1_table(t, 0), nullptr);
}

TEST(ColrV1, LayersLeadingBackNestToTheDepthLimit) {
  for (std::uint8_t layers : {1, 2}) {
    // The layer list lies before the paint so its offsets can reach it.
    Be body;
    body.u32(layers);
    for (int i = 0; i < layers; ++i) body.u32(4 + 4 * layers);
    body.u8(1).u8(layers).u32(0);
    V1 v{{{1, 4 + 4u * layers}}, body.b};
    v.layer_list = 0;
    ByteVec t = v.bytes();
    t[21] = std::uint8_t(v.body_at());  // layer list at the body's start
    auto data = parse_colr_v1_table(t, 0);
    ASSERT_NE(data, nullptr);
    const ColrV1Paint* p = data->paints.at(1).get();
    for (int depth = 0; depth < 32; ++depth) {
      const auto* l = std::get_if<paint::ColrLayers>(&p->value);
      ASSERT_NE(l, nullptr) << depth;
      ASSERT_EQ(l->layers().size(), layers);
      // Every layer is the one shared record of the level below.
      for (const auto& x : l->layers()) EXPECT_EQ(x.get(), l->layers()[0].get());
      p = l->layers()[0].get();
    }
    const auto* last = std::get_if<paint::Unsupported>(&p->value);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->format, 1);
  }
}

void* drop_on_small_stack(void* arg) {
  static_cast<std::shared_ptr<const ColrV1Data>*>(arg)->reset();
  return nullptr;
}

TEST(ColrV1, LongChildChainParsesComparesAndDrops) {
  constexpr std::uint32_t N = 100000;
  Be body;
  for (std::uint32_t i = 0; i < N; ++i) body.u8(14).u24(8).u16(i & 0x7FFF).u16(1);
  body.u8(11).u16(9);
  V1 v{{{1, 0}}, body.b};
  auto data = parse_colr_v1_table(v.bytes(), 0);
  ASSERT_NE(data, nullptr);
  PaintRef built = std::make_shared<const ColrV1Paint>(paint::ColrGlyph{9});
  for (std::uint32_t i = N; i-- > 0;) {
    built = std::make_shared<const ColrV1Paint>(paint::Translate{built, std::int64_t(i & 0x7FFF) << 16, 1 << 16});
  }
  EXPECT_TRUE(colr_walk::same_graph(*data->paints.at(1), *built));
  built.reset();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, &attr, drop_on_small_stack, &data), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(data, nullptr);
}

}  // namespace

namespace {

std::string color_text(std::span<const PaletteColor> colors) {
  std::string s;
  for (const auto& c : colors) {
    s += " " + std::to_string(c.blue) + "," + std::to_string(c.green) + "," + std::to_string(c.red) + "," +
         std::to_string(c.alpha);
  }
  return s;
}

template <class T>
std::string list_text(const std::vector<T>& v) {
  std::string s;
  for (auto x : v) s += " " + std::to_string(x);
  return s;
}

Lines cpal_lines(const ByteVec& t) {
  const auto s = parse_cpal(t);
  if (!s) return {"<none>"};
  Lines out;
  for (std::size_t i = 0; i < s->palette_count(); ++i) out.push_back("palette " + std::to_string(i) + ":" + color_text(s->palette(i)));
  if (!s->palette_types.empty() || !s->palette_labels.empty() || !s->palette_entry_labels.empty()) {
    out.push_back("types:" + list_text(s->palette_types));
    out.push_back("labels:" + list_text(s->palette_labels));
    out.push_back("entry labels:" + list_text(s->palette_entry_labels));
  }
  out.push_back("current:" + color_text(s->current));
  return out;
}

Lines colr0_lines(const ByteVec& t) {
  const auto d = parse_colr_v0(t);
  if (!d) return {"<none>"};
  Lines out;
  for (const auto& [g, range] : d->base_glyphs) {
    std::string s = "base " + std::to_string(g) + ":";
    for (const auto& l : d->layers(g)) s += " " + std::to_string(l.glyph_index) + "," + std::to_string(l.palette_index);
    out.push_back(s);
  }
  return out;
}

Lines colr1_lines(const ByteVec& t, std::uint64_t axes) {
  const auto d = parse_colr_v1_table(t, axes);
  if (!d) return {"<none>"};
  Lines out;
  for (const auto& [g, root] : d->paints) {
    out.push_back("root " + std::to_string(g));
    for (auto& l : expand(*root)) out.push_back("  " + l);
  }
  for (const auto& c : d->clips) {
    for (std::uint32_t g = c.start_glyph; g <= c.end_glyph; ++g) {
      out.push_back("clip " + std::to_string(g) + ": " + std::to_string(c.x_min) + " " + std::to_string(c.y_min) +
                    " " + std::to_string(c.x_max) + " " + std::to_string(c.y_max) +
                    (c.variable ? " v" + std::to_string(c.var_index_base) : ""));
    }
  }
  if (d->store) {
    out.push_back("store: " + std::to_string(d->store->regions.size()) + " regions, " +
                  std::to_string(d->store->data.size()) + " blocks");
  }
  return out;
}

std::string colr_fixture(const char* name) { return std::string(QUARNE_FIXTURES) + "/colr/" + name; }

TEST(ColourTables, AgreeWithFontTools) {
  const std::pair<const char*, const char*> cases[] = {
      {"cpal", "cpal-v0.bin"}, {"cpal", "cpal-v1.bin"}, {"colr0", "colr-v0.bin"}, {"colr1", "colr-v1.bin"}};
  const std::string script = std::string(QUARNE_FIXTURES) + "/../gastrel/fonttools_colr.py";
  for (auto [kind, name] : cases) {
    const ByteVec t = gastrel_test::read_file(colr_fixture(name));
    ASSERT_FALSE(t.empty()) << name;
    const Lines peer = gastrel_test::command_lines("python3 '" + script + "' " + kind + " '" + colr_fixture(name) + "'");
    const std::string k = kind;
    const Lines ours = k == "cpal" ? cpal_lines(t) : k == "colr0" ? colr0_lines(t) : colr1_lines(t, 1);
    EXPECT_EQ(ours, peer) << name;
  }
}

TEST(ColourTables, DamagedPalettes) {
  const ByteVec good = gastrel_test::read_file(colr_fixture("cpal-v1.bin"));
  ASSERT_GE(good.size(), 28u);
  const std::uint32_t n = good.size();
  struct Case {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    int width;
  };
  const Case gone[] = {
      {"palette past the colour records", 14, 4, 2},
      {"colour records past the table", 8, n - 8, 4},
      {"types array past the table", 16, n - 4, 4},
      {"entry labels past the table", 24, n - 2, 4},
  };
  for (const Case& c : gone) {
    Be b{good};
    c.width == 2 ? b.put16(c.at, c.value) : b.put32(c.at, c.value);
    EXPECT_FALSE(parse_cpal(b.b).has_value()) << c.name;
  }
  Be no_labels{good};
  no_labels.put32(20, 0);
  const auto s = parse_cpal(no_labels.b);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->palette_labels.empty());
  EXPECT_EQ(s->palette_types, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(s->palette_entry_labels, (std::vector<std::uint16_t>{400, 401, 402}));
  // Palettes without entries keep no colours, whatever first record they name.
  const ByteVec empty = Be().u16(0).u16(0).u16(2).u16(20).u32(16).u16(0).u16(9).b;
  const auto e = parse_cpal(empty);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->palette_count(), 2u);
  EXPECT_TRUE(e->palette(1).empty());
  EXPECT_TRUE(e->current.empty());
}

TEST(ColourTables, DamagedLayers) {
  const ByteVec good = gastrel_test::read_file(colr_fixture("colr-v0.bin"));
  Be overrun{good};
  overrun.put16(14 + 6 * 3 + 2, 3);  // the last base record starts at layer 3 of 3
  EXPECT_EQ(parse_colr_v0(overrun.b), nullptr);
  Be version1{good};
  version1.put16(0, 1);
  EXPECT_EQ(parse_colr_v0(version1.b), nullptr);
  EXPECT_EQ(parse_colr_v0(gastrel_test::read_file(colr_fixture("colr-v1.bin"))), nullptr);
}

// Every proper prefix reads without touching bytes past its end (the
// sanitizer build checks that) and yields only whole records.
TEST(ColourTables, EveryPrefixParses) {
  for (const char* name : {"cpal-v0.bin", "cpal-v1.bin", "colr-v0.bin", "colr-v1.bin"}) {
    const ByteVec t = gastrel_test::read_file(colr_fixture(name));
    for (std::size_t n = 0; n < t.size(); ++n) {
      const ByteVec cut(t.begin(), t.begin() + n);
      (void)parse_cpal(cut);
      (void)parse_colr_v0(cut);
      for (std::uint64_t axes : {0, 1}) {
        if (auto d = parse_colr_v1_table(cut, axes)) {
          for (const auto& [g, root] : d->paints) EXPECT_FALSE(expand(*root).empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace colr_test
