/*
 * Finds the orientation entry in a TIFF structure and rebuilds the structure without it.
 * Rebuilding has two stages: a reader turns the directories into a tree of entries that own copies
 * of their values, and a writer lays the tree out again with new offsets, so no old offset has to
 * be patched. Entries whose values lie out of range are dropped on reading. Ranges are tested
 * before the bytes are read, and offset/length pairs are joined only once a directory's entries
 * are collected.
 */
#include "quarne/ops/exif_block.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace quarne::ops::imageops {

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint16_t ORIENTATION = 274;
constexpr std::uint16_t IMAGE_WIDTH = 256;
// Entries whose value is the offset of another directory.
constexpr std::uint16_t POINTER_TAGS[] = {34665, 34853, 40965};
// Offset entries paired with the length entries of the data they point at.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 2> DATA_PAIRS = {{{513, 514}, {273, 279}}};
constexpr std::size_t MAX_DEPTH = 4;        // IFD0 -> Exif -> Interop, and the chain
constexpr std::size_t MAX_CHAIN = 4;        // directories linked by next-IFD offsets
// Counts the directories one Reader tries within the two limits above. The first directory is not
// among them, since strip_exif_orientation walks it itself.
constexpr std::size_t MAX_DIRECTORIES = 16;

// The TIFF structure inside the block, with its byte order.
struct Tiff {
  std::span<const std::uint8_t> bytes;
  std::size_t prefix = 0;
  bool big = false;

  // Compares by subtraction, because at + len could wrap around. The two readers below do no check
  // of their own; their callers have to ask here first.
  bool has(std::uint64_t at, std::uint64_t len) const { return at <= bytes.size() && len <= bytes.size() - at; }
  std::uint16_t u16(std::size_t at) const {
    return big ? static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1])
               : static_cast<std::uint16_t>(bytes[at + 1] << 8 | bytes[at]);
  }
  std::uint32_t u32(std::size_t at) const {
    const std::uint32_t a = bytes[at], b = bytes[at + 1], c = bytes[at + 2], d = bytes[at + 3];
    return big ? (a << 24 | b << 16 | c << 8 | d) : (d << 24 | c << 16 | b << 8 | a);
  }
};

std::optional<Tiff> open_tiff(std::span<const std::uint8_t> block) {
  if (block.size() < 8) return std::nullopt;
  Tiff t;
  static constexpr std::uint8_t PREFIX[] = {'E', 'x', 'i', 'f', 0, 0};
  if (std::memcmp(block.data(), PREFIX, 6) == 0) t.prefix = 6;
  t.bytes = block.subspan(t.prefix);
  if (t.bytes.size() < 8 || t.bytes[0] != t.bytes[1] || (t.bytes[0] != 'I' && t.bytes[0] != 'M')) return std::nullopt;
  // Has to be set before the 42 is read, as u16 depends on it: 42 is 00 2A in big order and 2A 00
  // in little.
  t.big = t.bytes[0] == 'M';
  if (t.u16(2) != 42) return std::nullopt;
  return t;
}

// Bytes per value of a TIFF field type. 0 marks a type not listed, whose four field bytes are kept
// as they are.
std::size_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

struct Directory;

struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  Bytes value;  // count × type size bytes in the block's order; the raw field for unknown types
  std::shared_ptr<Directory> sub;  // pointer tags
  Bytes data;                      // the data an offset entry of DATA_PAIRS points at (count 1)
};

struct Directory {
  std::vector<Entry> entries;
  std::shared_ptr<Directory> next;
};

class Reader {
 public:
  explicit Reader(const Tiff& t) : t_(t) {}

  // The directory at `at`, or none when its table cannot be read.
  std::shared_ptr<Directory> read(std::uint64_t at, std::size_t depth, std::size_t chain) {
    // Bounds the recursion on damaged or circular input. A null result makes entry() drop the
    // pointer entry, and for a next link it ends the chain.
    if (depth > MAX_DEPTH || chain > MAX_CHAIN || ++count_ > MAX_DIRECTORIES || !t_.has(at, 2)) return nullptr;
    for (std::uint64_t seen : seen_)
      if (seen == at) return nullptr;  // a loop
    // Noted before the entries are read, so a pointer from inside this directory back to it is
    // caught.
    seen_.push_back(at);
    const std::uint16_t n = t_.u16(at);
    if (!t_.has(at + 2, 12ull * n)) return nullptr;
    auto dir = std::make_shared<Directory>();
    for (std::uint16_t i = 0; i < n; ++i) {
      if (auto e = entry(at + 2 + 12ull * i, depth)) dir->entries.push_back(std::move(*e));
    }
    attach_data(*dir);
    const std::uint64_t link = at + 2 + 12ull * n;
    // A link field cut off by the end counts as the end of the chain, like a zero link.
    if (t_.has(link, 4) && t_.u32(link) != 0) dir->next = read(t_.u32(link), depth, chain + 1);
    return dir;
  }

  // An entry whose value lies inside the structure (an unreadable one is left out).
  std::optional<Entry> entry(std::uint64_t at, std::size_t depth) {
    Entry e{t_.u16(at), t_.u16(at + 2), t_.u32(at + 4), {}, nullptr, {}};
    const std::size_t size = type_size(e.type);
    if (size == 0) {
      e.value.assign(t_.bytes.begin() + at + 8, t_.bytes.begin() + at + 12);
      return e;
    }
    const std::uint64_t len = std::uint64_t{e.count} * size;
    // Values of up to four bytes sit in the field itself: two SHORTs do, while three take 6 bytes
    // and are found through the offset there. The length is 64 bits wide, so count × 8 cannot
    // overflow.
    const std::uint64_t from = len <= 4 ? at + 8 : t_.u32(at + 8);
    if (!t_.has(from, len)) return std::nullopt;
    e.value.assign(t_.bytes.begin() + from, t_.bytes.begin() + from + len);
    if (std::find(std::begin(POINTER_TAGS), std::end(POINTER_TAGS), e.tag) != std::end(POINTER_TAGS)) {
      if (e.count != 1 || size != 4) return std::nullopt;
      // A sub-directory starts a chain of its own, one level deeper.
      e.sub = read(t_.u32(at + 8), depth + 1, 0);
      if (!e.sub) return std::nullopt;
    }
    return e;
  }

  // The blobs that offset/length pairs of one entry each point at.
  void attach_data(Directory& dir) {
    for (const auto& [offset_tag, length_tag] : DATA_PAIRS) {
      auto off = std::find_if(dir.entries.begin(), dir.entries.end(), [&](const Entry& e) { return e.tag == offset_tag; });
      auto len = std::find_if(dir.entries.begin(), dir.entries.end(), [&](const Entry& e) { return e.tag == length_tag; });
      if (off == dir.entries.end()) continue;
      // Only single values count, so an offset entry listing several strips is dropped. Both
      // numbers are copied out before the erase, which invalidates the iterators.
      std::optional<std::uint64_t> o = scalar(*off), l = len == dir.entries.end() ? std::nullopt : scalar(*len);
      if (o && l && t_.has(*o, *l)) {
        off->data.assign(t_.bytes.begin() + *o, t_.bytes.begin() + *o + *l);
        off->type = 4;  // the new offset is written as a LONG
        off->value.assign(4, 0);
      } else {
        dir.entries.erase(off);  // its data cannot be carried over
      }
    }
  }

 private:
  std::optional<std::uint64_t> scalar(const Entry& e) const {
    if (e.count != 1) return std::nullopt;
    // Wraps the value's bytes in a Tiff to read them in the block's order; a single SHORT or LONG
    // has exactly the bytes needed.
    if (e.type == 3) return Tiff{e.value, 0, t_.big}.u16(0);
    if (e.type == 4) return Tiff{e.value, 0, t_.big}.u32(0);
    return std::nullopt;
  }

  const Tiff& t_;
  std::vector<std::uint64_t> seen_;
  std::size_t count_ = 0;
};

class Writer {
 public:
  explicit Writer(bool big) : big_(big) {}

  // Works once per Writer, since the buffer is moved out. The header takes 8 bytes, so the first
  // directory lands at the offset 8 written here.
  Bytes finish(const Directory& root, std::span<const std::uint8_t> prefix) {
    out_.assign(prefix.begin(), prefix.end());
    base_ = out_.size();
    out_.push_back(big_ ? 'M' : 'I');
    out_.push_back(big_ ? 'M' : 'I');
    put16(42);
    put32(8);
    write(root);
    return std::move(out_);
  }

 private:
  // Lays out the directory, its values, its sub-directories and the next
  // directory; returns the directory's offset.
  std::uint32_t write(const Directory& dir) {
    align();
    const std::size_t at = out_.size();
    put16(static_cast<std::uint16_t>(dir.entries.size()));
    for (const Entry& e : dir.entries) {
      put16(e.tag);
      put16(e.type);
      put32(e.count);
      const std::size_t field = out_.size();
      put32(0);
      if (!e.value.empty() && e.value.size() <= 4) std::copy(e.value.begin(), e.value.end(), out_.begin() + field);
    }
    const std::size_t link = out_.size();
    put32(0);
    for (std::size_t i = 0; i < dir.entries.size(); ++i) {
      const Entry& e = dir.entries[i];
      // Skips the 2-byte entry count, i entries of 12 bytes, and the tag, type and count: for i =
      // 1 that is at + 22. It is an index because the buffer may move as it grows below.
      const std::size_t field = at + 2 + 12 * i + 8;
      if (e.sub) {
        set32(field, write(*e.sub));
      } else if (!e.data.empty() || is_data_offset(e.tag)) {
        align();
        set32(field, offset());
        out_.insert(out_.end(), e.data.begin(), e.data.end());
      } else if (e.value.size() > 4) {
        align();
        set32(field, offset());
        out_.insert(out_.end(), e.value.begin(), e.value.end());
      }
    }
    if (dir.next) set32(link, write(*dir.next));
    return static_cast<std::uint32_t>(at - base_);
  }

  static bool is_data_offset(std::uint16_t tag) {
    for (const auto& p : DATA_PAIRS)
      if (p.first == tag) return true;
    return false;
  }
  std::uint32_t offset() const { return static_cast<std::uint32_t>(out_.size() - base_); }
  // Pads to an even offset within the structure, so 21 becomes 22.
  void align() {
    if ((out_.size() - base_) % 2) out_.push_back(0);
  }
  void put16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(big_ ? v >> 8 : v));
    out_.push_back(static_cast<std::uint8_t>(big_ ? v : v >> 8));
  }
  void put32(std::uint32_t v) {
    out_.resize(out_.size() + 4);
    set32(out_.size() - 4, v);
  }
  void set32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(v >> (big_ ? 24 - 8 * i : 8 * i));
  }

  bool big_;
  std::size_t base_ = 0;
  Bytes out_;
};

}  // namespace

std::optional<std::uint32_t> exif_orientation(std::span<const std::uint8_t> block) {
  const auto t = open_tiff(block);
  if (!t) return std::nullopt;
  const std::uint64_t f = t->u32(4);
  if (!t->has(f, 2) || t->u16(f) == 0) return std::nullopt;
  const std::uint16_t n = t->u16(f);
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::uint64_t at = f + 2 + 12ull * i;
    // An entry cut off by the end stops the scan with none; an orientation entry before it has
    // already been returned.
    if (!t->has(at, 12)) return std::nullopt;
    if (t->u16(at) != ORIENTATION) continue;
    if (t->u16(at + 2) == 4) return t->u32(at + 8);
    return t->u16(at + 8);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> strip_exif_orientation(std::span<const std::uint8_t> block) {
  const Bytes same(block.begin(), block.end());
  const auto t = open_tiff(block);
  if (!t) return same;
  const std::uint64_t f = t->u32(4);
  if (!t->has(f, 2)) return same;
  // Only the whole entries of a table that runs past the end count.
  const std::size_t whole = std::min<std::uint64_t>(t->u16(f), (t->bytes.size() - f - 2) / 12);
  bool found = false;
  for (std::size_t i = 0; i < whole && !found; ++i) found = t->u16(f + 2 + 12 * i) == ORIENTATION;
  if (!found) return same;

  Reader reader(*t);
  Directory root;
  // The first directory entry by entry, so a short table still gives its whole entries.
  for (std::size_t i = 0; i < whole; ++i) {
    const std::uint64_t at = f + 2 + 12 * i;
    // Duplicates are dropped too, while orientation entries in linked directories stay.
    if (t->u16(at) == ORIENTATION) continue;
    if (auto e = reader.entry(at, 0)) root.entries.push_back(std::move(*e));
  }
  reader.attach_data(root);
  // After a cut-off table the remaining bytes belong to a broken entry and are no link.
  if (whole == t->u16(f)) {
    const std::uint64_t link = f + 2 + 12ull * whole;
    if (t->has(link, 4) && t->u32(link) != 0) root.next = reader.read(t->u32(link), 0, 1);
  }
  for (Entry& e : root.entries) {
    if (e.tag == IMAGE_WIDTH && e.type == 3 && e.count == 1) {
      const std::uint32_t v = Tiff{e.value, 0, t->big}.u16(0);
      // The same number widened to four bytes: 640 becomes 00 00 02 80 in big order.
      e.type = 4;
      e.value = t->big ? Bytes{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}
                       : Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    }
  }
  return Writer(t->big).finish(root, block.first(t->prefix));
}

}  // namespace quarne::ops::imageops
