// A tiny test-side PNG writer: stored zlib blocks, forward row filters,
// Adam7 packing and an independent expectation of the decoded bytes.
#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace png_test {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t crc32(const Bytes& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

inline std::uint32_t adler32(const Bytes& data) {
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t x : data) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

inline void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A zlib stream of stored blocks (65535 bytes at most each).
inline Bytes zlib_stored(const Bytes& data) {
  Bytes out = {0x78, 0x01};
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    const bool last = pos + n == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(~n));
    out.push_back(static_cast<std::uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + pos, data.begin() + pos + n);
    pos += n;
  } while (pos < data.size());
  put32(out, adler32(data));
  return out;
}

inline Bytes chunk(const std::string& type, const Bytes& payload, bool corrupt_crc = false) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(payload.size()));
  Bytes crc_input(type.begin(), type.end());
  crc_input.insert(crc_input.end(), payload.begin(), payload.end());
  out.insert(out.end(), crc_input.begin(), crc_input.end());
  put32(out, crc32(crc_input) ^ (corrupt_crc ? 1u : 0u));
  return out;
}

inline Bytes signature() { return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}; }

inline Bytes ihdr_payload(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t ct,
                          std::uint8_t interlace = 0) {
  Bytes p;
  put32(p, w);
  put32(p, h);
  p.insert(p.end(), {depth, ct, 0, 0, interlace});
  return p;
}

inline Bytes be32(std::uint32_t v) {
  Bytes b;
  put32(b, v);
  return b;
}

inline int channels_of(int ct) {
  switch (ct) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    default: return 4;
  }
}

struct Pass {
  int x0, y0, dx, dy;
};
inline constexpr std::array<Pass, 7> ADAM7 = {
    {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};

// An image as plain sample values, one per channel per pixel.
struct Samples {
  int width = 0, height = 0, ct = 0, depth = 8;
  std::vector<std::uint16_t> v;  // (y * width + x) * channels + j
  int channels() const { return channels_of(ct); }
  std::uint16_t at(int x, int y, int j) const {
    return v[(static_cast<std::size_t>(y) * width + x) * channels() + j];
  }
};

inline Samples random_samples(int w, int h, int ct, int depth, std::uint32_t seed,
                              int palette_entries = 0) {
  Samples s{w, h, ct, depth, {}};
  std::uint32_t x = seed * 2654435761u + 12345;
  const std::uint32_t max = ct == 3 && palette_entries ? palette_entries : (1u << depth);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h * s.channels(); ++i) {
    x = x * 1664525u + 1013904223u;
    s.v.push_back(static_cast<std::uint16_t>((x >> 8) % max));
  }
  return s;
}

// Packs the pixels of one pass (or the whole image) into unfiltered rows.
inline std::vector<Bytes> pack_rows(const Samples& s, const Pass& p) {
  std::vector<Bytes> rows;
  const int ch = s.channels();
  for (int y = p.y0; y < s.height; y += p.dy) {
    Bytes row;
    int bitpos = 0;
    for (int x = p.x0; x < s.width; x += p.dx) {
      for (int j = 0; j < ch; ++j) {
        const std::uint16_t v = s.at(x, y, j);
        if (s.depth == 16) {
          row.push_back(static_cast<std::uint8_t>(v >> 8));
          row.push_back(static_cast<std::uint8_t>(v));
        } else if (s.depth == 8) {
          row.push_back(static_cast<std::uint8_t>(v));
        } else {
          if (bitpos == 0) row.push_back(0);
          row.back() |= static_cast<std::uint8_t>(v << (8 - s.depth - bitpos));
          bitpos = (bitpos + s.depth) % 8;
        }
      }
    }
    if (!row.empty()) rows.push_back(row);
  }
  if (p.x0 >= s.width) rows.clear();
  return rows;
}

inline std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

// Filter byte + filtered row for each row, filter types cycling from `first`.
inline Bytes filter_rows(const std::vector<Bytes>& rows, int bpp, int first) {
  Bytes out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int type = (first + static_cast<int>(r)) % 5;
    out.push_back(static_cast<std::uint8_t>(type));
    const Bytes& row = rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int a = i >= static_cast<std::size_t>(bpp) ? row[i - bpp] : 0;
      const int b = r > 0 ? rows[r - 1][i] : 0;
      const int c = r > 0 && i >= static_cast<std::size_t>(bpp) ? rows[r - 1][i - bpp] : 0;
      int pred = 0;
      switch (type) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = paeth(a, b, c); break;
        default: break;
      }
      out.push_back(static_cast<std::uint8_t>(row[i] - pred));
    }
  }
  return out;
}

// The inflated image data (filter bytes included) of the whole image.
inline Bytes scanlines(const Samples& s, bool interlaced, int first_filter = 0) {
  const int bpp = std::max(1, (s.channels() * s.depth + 7) / 8);
  if (!interlaced) return filter_rows(pack_rows(s, Pass{0, 0, 1, 1}), bpp, first_filter);
  Bytes out;
  for (const Pass& p : ADAM7) {
    Bytes f = filter_rows(pack_rows(s, p), bpp, first_filter);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// What the decoder must produce for these samples.
inline Bytes expected_pixels(const Samples& s) {
  Bytes out;
  const int ch = s.channels();
  for (int y = 0; y < s.height; ++y) {
    if (s.ct == 0 && s.depth == 1) {
      Bytes row((s.width + 7) / 8, 0);
      for (int x = 0; x < s.width; ++x)
        if (s.at(x, y, 0)) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      out.insert(out.end(), row.begin(), row.end());
      continue;
    }
    for (int x = 0; x < s.width; ++x) {
      if (s.ct == 4 && s.depth == 16) {
        const std::uint8_t g = s.at(x, y, 0) >> 8, a = s.at(x, y, 1) >> 8;
        out.insert(out.end(), {g, g, g, a});
        continue;
      }
      for (int j = 0; j < ch; ++j) {
        const std::uint16_t v = s.at(x, y, j);
        if (s.ct == 0 && s.depth == 16) {
          out.push_back(static_cast<std::uint8_t>(v));
          out.push_back(static_cast<std::uint8_t>(v >> 8));
        } else if (s.depth == 16) {
          out.push_back(static_cast<std::uint8_t>(v >> 8));
        } else if (s.ct == 0 && s.depth < 8) {
          out.push_back(static_cast<std::uint8_t>(v * 255 / ((1 << s.depth) - 1)));
        } else {
          out.push_back(static_cast<std::uint8_t>(v));
        }
      }
    }
  }
  return out;
}

// A whole file: signature, IHDR, the extra chunks, one IDAT of stored
// blocks, IEND.
inline Bytes png_file(const Samples& s, bool interlaced, const std::vector<Bytes>& before_idat = {},
                      int first_filter = 0) {
  Bytes f = signature();
  Bytes h = chunk("IHDR", ihdr_payload(s.width, s.height, s.depth, s.ct, interlaced ? 1 : 0));
  f.insert(f.end(), h.begin(), h.end());
  for (const Bytes& c : before_idat) f.insert(f.end(), c.begin(), c.end());
  Bytes idat = chunk("IDAT", zlib_stored(scanlines(s, interlaced, first_filter)));
  f.insert(f.end(), idat.begin(), idat.end());
  Bytes end = chunk("IEND", {});
  f.insert(f.end(), end.begin(), end.end());
  return f;
}

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The file with its image data cut into IDAT chunks of `piece` bytes.
inline Bytes split_idat(const Bytes& png, std::size_t piece) {
  Bytes out(png.begin(), png.begin() + 8);
  Bytes data;
  bool written = false;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                              (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    const auto body = png.begin() + static_cast<std::ptrdiff_t>(at + 8);
    if (type == "IDAT") {
      data.insert(data.end(), body, body + len);
    } else {
      if (!data.empty() && !written) {
        for (std::size_t k = 0; k < data.size(); k += piece)
          append(out, chunk("IDAT", Bytes(data.begin() + static_cast<std::ptrdiff_t>(k),
                                                              data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), k + piece)))));
        written = true;
      }
      out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at),
                 body + len + 4);
    }
    at += 12 + len;
  }
  return out;
}

}  // namespace png_test
