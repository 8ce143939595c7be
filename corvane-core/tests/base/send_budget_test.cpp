// The send budget counts what answers hold for their clients and decides only whether an answer may
// take on more: one holding nothing always may, so no client waits for others that stopped reading.
#include "base/send_budget.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(SendBudget, AHoldCountsWhatItHoldsAndGivesItBackWhenDropped) {
  SendBudget budget(100);
  {
    SendHold a(budget);
    SendHold b(budget);
    a.add(30);
    b.add(50);
    a.release(10);
    EXPECT_EQ(a.held(), 20u);
    EXPECT_EQ(budget.in_use(), 70u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(SendBudget, MoreIsTakenBelowTheCapWhileTheBudgetHasRoomAndAlwaysWithNothingHeld) {
  SendBudget budget(100);
  SendHold hold(budget);
  SendHold others(budget);
  struct Case {
    std::uint64_t held, others, cap;
    bool may;
  };
  const Case cases[] = {
      {0, 0, 64, true},    {63, 0, 64, true},  {64, 0, 64, false}, {10, 89, 64, true},
      {10, 90, 64, false}, {0, 100, 64, true}, {0, 500, 64, true}, {1, 500, 64, false},
  };
  for (const auto& c : cases) {
    hold.release(hold.held());
    others.release(others.held());
    hold.add(c.held);
    others.add(c.others);
    EXPECT_EQ(hold.may_take_more(c.cap), c.may) << c.held << " held, " << c.others << " by others";
  }
}

}  // namespace
}  // namespace corvane::base
