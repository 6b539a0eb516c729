#include "gastrel/tt/os2.h"

#include <algorithm>

namespace gastrel::tt {

namespace {

// Reads a field only when the table holds it; absent fields stay 0.
struct FieldReader {
  Bytes t;
  void u16(std::size_t off, std::uint16_t& v) const {
    if (fits(t, off, 2)) v = be16_at(t, off);
  }
  void i16(std::size_t off, std::int16_t& v) const {
    if (fits(t, off, 2)) v = be16s_at(t, off);
  }
  void u32(std::size_t off, std::uint32_t& v) const {
    if (fits(t, off, 4)) v = be32_at(t, off);
  }
  template <std::size_t N>
  void raw(std::size_t off, std::array<std::uint8_t, N>& v) const {
    if (fits(t, off, N)) std::copy_n(t.begin() + off, N, v.begin());
  }
};

}  // namespace

std::optional<Os2Table> parse_os2(Bytes t) {
  if (t.size() < 78) return std::nullopt;
  Os2Table o;
  const FieldReader r{t};
  r.u16(0, o.version);
  r.i16(2, o.xAvgCharWidth);
  r.u16(4, o.usWeightClass);
  r.u16(6, o.usWidthClass);
  r.u16(8, o.fsType);
  r.i16(10, o.ySubscriptXSize);
  r.i16(12, o.ySubscriptYSize);
  r.i16(14, o.ySubscriptXOffset);
  r.i16(16, o.ySubscriptYOffset);
  r.i16(18, o.ySuperscriptXSize);
  r.i16(20, o.ySuperscriptYSize);
  r.i16(22, o.ySuperscriptXOffset);
  r.i16(24, o.ySuperscriptYOffset);
  r.i16(26, o.yStrikeoutSize);
  r.i16(28, o.yStrikeoutPosition);
  r.i16(30, o.sFamilyClass);
  r.raw(32, o.panose);
  r.u32(42, o.ulUnicodeRange1);
  r.u32(46, o.ulUnicodeRange2);
  r.u32(50, o.ulUnicodeRange3);
  r.u32(54, o.ulUnicodeRange4);
  r.raw(58, o.achVendID);
  r.u16(62, o.fsSelection);
  r.u16(64, o.usFirstCharIndex);
  r.u16(66, o.usLastCharIndex);
  r.i16(68, o.sTypoAscender);
  r.i16(70, o.sTypoDescender);
  r.i16(72, o.sTypoLineGap);
  r.u16(74, o.usWinAscent);
  r.u16(76, o.usWinDescent);
  r.u32(78, o.ulCodePageRange1);
  r.u32(82, o.ulCodePageRange2);
  r.i16(86, o.sxHeight);
  r.i16(88, o.sCapHeight);
  r.u16(90, o.usDefaultChar);
  r.u16(92, o.usBreakChar);
  r.u16(94, o.usMaxContext);
  r.u16(96, o.usLowerOpticalPointSize);
  r.u16(98, o.usUpperOpticalPointSize);
  return o;
}

}  // namespace gastrel::tt
