// The built-in abstract Lab identity profile (ICC version 2.1).
#include <chrono>
#include <string_view>

#include "quarne/color/lab.h"

namespace quarne::lab {

namespace {

using Template = std::array<std::uint8_t, PROFILE_SIZE>;

struct Writer {
  Template& b;
  std::size_t at;
  constexpr Writer& u8(std::uint8_t v) { b[at++] = v; return *this; }
  constexpr Writer& u16(std::uint32_t v) {
    return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v));
  }
  constexpr Writer& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  constexpr Writer& text(std::string_view s) {
    for (char c : s) u8(static_cast<std::uint8_t>(c));
    return *this;
  }
  // With its terminating zero, as UTF-16BE when wide.
  constexpr Writer& c_string(std::string_view s, bool wide) {
    for (char c : s) wide ? u16(static_cast<std::uint8_t>(c)) : u8(static_cast<std::uint8_t>(c));
    return wide ? u16(0) : u8(0);
  }
  constexpr Writer& d50() { return u32(0x0000F6D6).u32(0x00010000).u32(0x0000D32D); }
  constexpr Writer& identity_matrix() {
    for (int i = 0; i < 9; ++i) u32(i % 4 == 0 ? 0x00010000 : 0);
    return *this;
  }
  constexpr Writer& identity_curves() {
    for (int i = 0; i < 3; ++i) u16(0).u16(65535);
    return *this;
  }
};

constexpr std::string_view DESCRIPTION = "Lab identity built-in";

constexpr Template TEMPLATE = [] {
  Template b{};
  Writer{b, 0}.u32(PROFILE_SIZE).text("lcms").u32(0x02100000).text("abst");
  Writer{b, 16}.text("Lab ").text("Lab ");
  Writer{b, 36}.text("acsp").text("APPL");
  Writer{b, 68}.d50().text("lcms");
  Writer tags{b, 128};
  tags.u32(5);
  tags.text("desc").u32(192).u32(156).text("cprt").u32(348).u32(33);
  tags.text("wtpt").u32(384).u32(20).text("chad").u32(404).u32(44);
  tags.text("A2B0").u32(448).u32(124);
  Writer{b, 192}
      .text("desc").u32(0).u32(DESCRIPTION.size() + 1).c_string(DESCRIPTION, false)
      .u32(0).u32(DESCRIPTION.size() + 1).c_string(DESCRIPTION, true);
  // The script code and the padding after it stay zero.
  Writer{b, 348}.text("text").u32(0).c_string("No copyright, use freely", false);
  Writer{b, 384}.text("XYZ ").u32(0).d50();
  Writer{b, 404}.text("sf32").u32(0).identity_matrix();
  Writer a2b{b, 448};
  a2b.text("mft2").u32(0).u8(3).u8(3).u8(2).u8(0).identity_matrix().u16(2).u16(2).identity_curves();
  for (int v = 0; v < 8; ++v)  // last input fastest
    a2b.u16(v & 4 ? 65535 : 0).u16(v & 2 ? 65535 : 0).u16(v & 1 ? 65535 : 0);
  a2b.identity_curves();
  return b;
}();

}  // namespace

std::vector<std::uint8_t> quarne_lab_icc_profile() {
  using namespace std::chrono;
  Template b = TEMPLATE;
  // Whole seconds; a clock before 1970 gives the epoch.
  const auto secs = std::max(floor<seconds>(system_clock::now()), sys_seconds{});
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> t{secs - day};
  Writer{b, 24}
      .u16(static_cast<std::uint32_t>(static_cast<int>(ymd.year())))
      .u16(static_cast<unsigned>(ymd.month()))
      .u16(static_cast<unsigned>(ymd.day()))
      .u16(static_cast<std::uint32_t>(t.hours().count()))
      .u16(static_cast<std::uint32_t>(t.minutes().count()))
      .u16(static_cast<std::uint32_t>(t.seconds().count()));
  return {b.begin(), b.end()};
}

}  // namespace quarne::lab
