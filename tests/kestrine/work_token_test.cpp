/*
 * Pins how check_cancelled and SequenceDecodeBudget behave right at their limits. A token keeps
 * its counters, callback and cancel flag in cells that its copies share, so the tests run checks
 * through a token and then read those cells. A refusal names its kind, and a budget refusal also
 * carries the limit and the amount observed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrine/decode_policy.h"

namespace kestrine::work_token_test {
namespace {

TEST(WorkToken, NoLimitGivesNoTokenAndChecksPass) {
  EXPECT_FALSE(work_budget_token(std::nullopt, ResourceLimit::DecodeWorkUnits).has_value());
  EXPECT_TRUE(check_cancelled(nullptr));
}

TEST(WorkToken, LimitAdmitsExactlyThatManyChecks) {
  for (std::uint64_t n : {0u, 1u, 3u}) {
    auto t = work_budget_token(n, ResourceLimit::DecodeWorkUnits);
    ASSERT_TRUE(t);
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(check_cancelled(&*t));
    auto r = check_cancelled(&*t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecError::Kind::WorkBudgetExceeded);
    EXPECT_EQ(r.error().maximum, n);
    // The refused check is part of the observed value: a limit of 3 reports 4, although only 3
    // steps are counted.
    EXPECT_EQ(r.error().observed, n + 1);
    EXPECT_EQ(r.error().resource, ResourceLimit::DecodeWorkUnits);
    // A refused check does not count a step.
    EXPECT_EQ(t->cells->steps, n);
  }
}

TEST(WorkToken, LargestLimitIsUncountedButCountsSteps) {
  auto t = work_budget_token(std::numeric_limits<std::uint64_t>::max(),
                             ResourceLimit::EncodeWorkUnits);
  ASSERT_TRUE(t);
  // For this limit an observed value of n + 1 would wrap to 0. No resource is set, so used stays
  // at 0 while steps still grows.
  EXPECT_FALSE(t->cells->resource.has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(check_cancelled(&*t));
  EXPECT_EQ(t->cells->steps, 5u);
  EXPECT_EQ(t->cells->used, 0u);
}

TEST(WorkToken, CallbackCancelsAndLaterChecksSkipIt) {
  WorkToken t = WorkToken::unlimited();
  int calls = 0;
  t.cells->callback = [&](std::uint64_t step) {
    ++calls;
    // Steps are numbered from 1, so the third check is the one cancelled.
    return step == 3;
  };
  EXPECT_TRUE(check_cancelled(&t));
  EXPECT_TRUE(check_cancelled(&t));
  auto third = check_cancelled(&t);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, CodecError::Kind::Cancelled);
  EXPECT_TRUE(t.cells->cancelled);
  auto fourth = check_cancelled(&t);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().kind, CodecError::Kind::Cancelled);
  EXPECT_EQ(calls, 3);
  // Unlike a budget refusal, the check that the callback cancels does count as a step.
  EXPECT_EQ(t.cells->steps, 3u);
}

TEST(WorkToken, CopiesShareCells) {
  WorkToken a = WorkToken::limited(10, ResourceLimit::DecodeWorkUnits);
  WorkToken b = a;
  ASSERT_TRUE(check_cancelled(&b));
  EXPECT_EQ(a.cells->used, 1u);
  // Nine of the ten units are still left, so the refusal below comes from the cancel and not from
  // the budget.
  a.cancel();
  auto r = check_cancelled(&b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CodecError::Kind::Cancelled);
  EXPECT_EQ(a.cells->used, 1u);
}

TEST(SequenceBudget, FrameAndSequenceLimits) {
  SequenceDecodeBudget none;
  EXPECT_TRUE(none.reserve_later_frame(65535, 65535));

  SequenceDecodeBudget b{std::nullopt, 100, 100, ImageFormat::Gif};
  ASSERT_TRUE(b.reserve_later_frame(10, 10));
  EXPECT_EQ(b.remaining, 0u);
  // The first frame took 10 * 10 = 100, so observed is those 100 plus the 1 asked for now.
  auto r = b.reserve_later_frame(1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Gif SequenceDecode exceeded SequenceDecodedBytes limit: observed 101, maximum 100");

  SequenceDecodeBudget f{50, std::nullopt, std::nullopt, ImageFormat::Gif};
  auto fr = f.reserve_later_frame(8, 8);
  ASSERT_FALSE(fr);
  EXPECT_EQ(fr.error().display(),
            "Gif SequenceDecode exceeded FrameDecodedBytes limit: observed 64, maximum 50");

  // Without a recorded maximum the spent share counts as nothing.
  SequenceDecodeBudget odd{std::nullopt, 5, std::nullopt, ImageFormat::Gif};
  auto o = odd.reserve_later_frame(3, 3);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().maximum, 0u);
  EXPECT_EQ(o.error().observed, 9u);
}

}  // namespace
}  // namespace kestrine::work_token_test
