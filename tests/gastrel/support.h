// Shared helpers of the font engine tests: byte builders, system fonts,
// log capture and the fontTools oracle.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <source_location>
#include <string>
#include <vector>

#include "common/log.h"
#include "log_capture.h"
#include "gastrel/bytes.h"
#include "gastrel/error.h"
#include "gastrel/tt/directory.h"

namespace gastrel_test {

using ByteVec = std::vector<std::uint8_t>;

// Big-endian byte builder.
struct Be {
  ByteVec b;
  Be& u8(std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); return *this; }
  Be& u16(std::uint32_t v) { return u8(v >> 8).u8(v); }
  Be& u24(std::uint32_t v) { return u8(v >> 16).u8(v >> 8).u8(v); }
  Be& u32(std::uint32_t v) { return u16(v >> 16).u16(v); }
  Be& text(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  Be& zeros(std::size_t n) { b.resize(b.size() + n); return *this; }
  void put16(std::size_t at, std::uint32_t v) { b[at] = std::uint8_t(v >> 8); b[at + 1] = std::uint8_t(v); }
  void put32(std::size_t at, std::uint32_t v) { put16(at, v >> 16); put16(at + 2, v); }
  gastrel::Bytes span() const { return b; }
};

inline const char* DEJAVU_SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const char* INTER_ROMAN = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";

inline std::string fixture(const std::string& name) { return std::string(QUARNE_FIXTURES) + "/fonts/" + name; }

inline ByteVec read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), {});
}

// A table's bytes, found through the directory of the font at offset 0.
inline gastrel::Bytes table_of(const ByteVec& font, const char (&tag)[5]) {
  auto dir = gastrel::tt::parse_table_directory_at(font, 0);
  if (!dir) return {};
  const auto* rec = gastrel::tt::find_table(*dir, gastrel::tt::make_tag(tag));
  if (!rec || !gastrel::fits(font, rec->offset, rec->length)) return {};
  return gastrel::Bytes(font).subspan(rec->offset, rec->length);
}

// A font's tables by tag, in directory order, for editing and rebuilding.
using TableList = std::vector<std::pair<std::string, ByteVec>>;

inline TableList tables_of(const ByteVec& font) {
  TableList out;
  auto dir = gastrel::tt::parse_table_directory_at(font, 0);
  if (!dir) return out;
  for (const auto& r : *dir) {
    std::string tag;
    for (int s = 24; s >= 0; s -= 8) tag.push_back(char(r.tag >> s));
    if (gastrel::fits(font, r.offset, r.length)) {
      out.emplace_back(tag, ByteVec(font.begin() + r.offset, font.begin() + r.offset + r.length));
    }
  }
  return out;
}

// Replaces or appends a table; an empty tag list entry is kept as given.
inline void set_table(TableList& tables, const std::string& tag, ByteVec bytes) {
  for (auto& [t, b] : tables) {
    if (t == tag) {
      b = std::move(bytes);
      return;
    }
  }
  tables.emplace_back(tag, std::move(bytes));
}

inline void drop_table(TableList& tables, const std::string& tag) {
  std::erase_if(tables, [&](const auto& e) { return e.first == tag; });
}

// An sfnt file holding the tables (checksums left 0), each 4-byte aligned.
inline ByteVec sfnt_of(const TableList& tables, std::uint32_t version = 0x00010000) {
  Be out;
  out.u32(version).u16(tables.size()).u16(0).u16(0).u16(0);
  std::size_t at = 12 + 16 * tables.size();
  for (const auto& [tag, bytes] : tables) {
    out.text(tag).u32(0).u32(at).u32(bytes.size());
    at += (bytes.size() + 3) & ~std::size_t{3};
  }
  for (const auto& [tag, bytes] : tables) {
    out.b.insert(out.b.end(), bytes.begin(), bytes.end());
    out.zeros(((bytes.size() + 3) & ~std::size_t{3}) - bytes.size());
  }
  return out.b;
}

// Runs a command and returns its output lines.
inline std::vector<std::string> command_lines(const std::string& cmd) {
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  std::string cur;
  for (int c; (c = std::fgetc(p)) != EOF;) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  pclose(p);
  return lines;
}

// fontTools' instancer at the given weights ("100 650 900"), keyed by
// "WGHT GID": the advance and the points in font units
// (tests/gastrel/fonttools_instances.py).
struct InstanceGlyph {
  int advance = 0;
  std::vector<std::pair<int, int>> points;
};
inline std::map<std::string, InstanceGlyph> fonttools_instances(const std::string& path, const std::string& weights) {
  std::map<std::string, InstanceGlyph> out;
  const std::string script = std::string(QUARNE_FIXTURES) + "/../gastrel/fonttools_instances.py";
  for (const auto& line : command_lines("python3 '" + script + "' '" + path + "' " + weights)) {
    std::istringstream in(line);
    std::string w, g, bar, xy;
    InstanceGlyph glyph;
    in >> w >> g >> glyph.advance >> bar;
    while (in >> xy) {
      const auto comma = xy.find(',');
      glyph.points.emplace_back(std::stoi(xy.substr(0, comma)), std::stoi(xy.substr(comma + 1)));
    }
    out[w + " " + g] = std::move(glyph);
  }
  return out;
}

// Runs a command and returns its output bytes.
inline ByteVec command_bytes(const std::string& cmd) {
  ByteVec out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  for (int c; (c = std::fgetc(p)) != EOF;) out.push_back(static_cast<std::uint8_t>(c));
  pclose(p);
  return out;
}

// The X11 bitmap fonts of the system, gunzipped on reading.
inline const char* X11_FONT_DIR = "/usr/share/fonts/X11";
inline ByteVec x11_font(const std::string& relative) {
  return command_bytes("gzip -dc '" + std::string(X11_FONT_DIR) + "/" + relative + ".pcf.gz'");
}

template <class T>
std::string error_text(const gastrel::FontResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

using test_support::LogCapture;

// fontTools' reading of a font, one fact per line (tests/gastrel/fonttools_dump.py).
inline std::vector<std::string> fonttools_dump(const std::string& path) {
  const std::string script = std::string(QUARNE_FIXTURES) + "/../gastrel/fonttools_dump.py";
  return command_lines("python3 '" + script + "' '" + path + "'");
}

// Compares two readings as sets of lines, naming the first differences.
inline void expect_same_lines(std::vector<std::string> ours, std::vector<std::string> peer) {
  std::sort(ours.begin(), ours.end());
  std::sort(peer.begin(), peer.end());
  ASSERT_FALSE(peer.empty()) << "fontTools produced nothing";
  std::vector<std::string> only_ours, only_peer;
  std::set_difference(ours.begin(), ours.end(), peer.begin(), peer.end(), std::back_inserter(only_ours));
  std::set_difference(peer.begin(), peer.end(), ours.begin(), ours.end(), std::back_inserter(only_peer));
  for (std::size_t i = 0; i < std::min<std::size_t>(only_ours.size(), 5); ++i) ADD_FAILURE() << "only ours: " << only_ours[i];
  for (std::size_t i = 0; i < std::min<std::size_t>(only_peer.size(), 5); ++i) ADD_FAILURE() << "only fontTools: " << only_peer[i];
  EXPECT_EQ(only_ours.size() + only_peer.size(), 0u);
}

}  // namespace gastrel_test
