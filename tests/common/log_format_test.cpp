#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/alloc.h"
#include "common/checked.h"
#include "common/format.h"
#include "common/log.h"

namespace {

std::vector<std::string> g_records;
void collect(common::log::Level, std::string_view target, std::string_view msg,
             const std::source_location& where) {
  g_records.push_back(std::string(target) + "|" + std::string(msg) + "|" + where.file_name() +
                      ":" + std::to_string(where.line()));
}

TEST(Log, SinkReceivesOnlyWantedLevelsWithTheirSourceLine) {
  g_records.clear();
  int evaluated = 0;
  auto msg = [&] { ++evaluated; return std::string("m"); };
  ZLOG(Info, "compute::gpu", msg());  // no sink: dropped, not evaluated
  EXPECT_EQ(evaluated, 0);
  common::log::set_sink(collect, common::log::Level::Debug);
  ZLOG(Trace, "compute::gpu", msg());
  ZLOG(Info, "compute::gpu", msg()); const int zlog_line = __LINE__;
  common::log::write(common::log::Level::Warn, "a::b", "w"); const int write_line = __LINE__;
  common::log::clear_sink();
  EXPECT_EQ(evaluated, 1);
  const std::string file = __FILE__;
  EXPECT_EQ(g_records, (std::vector<std::string>{
                           "compute::gpu|m|" + file + ":" + std::to_string(zlog_line),
                           "a::b|w|" + file + ":" + std::to_string(write_line)}));
}

TEST(Format, SubstitutesInOrder) {
  EXPECT_EQ(common::format("image size {} exceeds MAX_PIXELS ({})", 268451840ull, 268435456),
            "image size 268451840 exceeds MAX_PIXELS (268435456)");
  EXPECT_EQ(common::format("{{}} {} {}", "a", 0.25), "{} a 0.25");
  EXPECT_EQ(common::format("no args {}"), "no args {}");
}

TEST(Checked, MulAddAndSaturation) {
  EXPECT_FALSE(common::checked_mul<std::uint64_t>(4294967295ull, 4294967295ull, 4).has_value());
  EXPECT_EQ(*common::checked_mul<std::uint64_t>(16384, 16384, 4), 1073741824ull);
  EXPECT_EQ(common::saturating_add<std::uint64_t>(~0ull, 1), ~0ull);
  EXPECT_EQ(common::saturating_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(common::saturating_cast<std::int32_t>(-1e20), INT32_MIN);
  EXPECT_EQ(common::saturating_cast<std::int32_t>(std::nan("")), 0);
}

TEST(Alloc, HugeRequestIsAValue) {
  EXPECT_FALSE(common::try_zeroed<std::uint8_t>(~std::size_t{0}).has_value());
  auto v = common::try_zeroed<std::uint16_t>(5);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 5u);
  EXPECT_EQ((*v)[4], 0);
}

}  // namespace
