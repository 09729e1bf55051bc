// The hand-over queue (capacity 0): a sender succeeds only once a receiver
// has taken its item, a timed send with nobody receiving fails and leaves
// nothing behind, and an item withdrawn on time-out never reaches a receiver.

#include "base/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kMarker = -1;

TEST(BoundedQueueHandOver, WithoutAReceiverNoSendSucceedsAndNothingStays) {
  base::BoundedQueue<int> q(0);
  EXPECT_FALSE(q.TryPush(1));
  EXPECT_FALSE(q.PushFor(2, 20ms));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueHandOver, ASenderReturnsOnceTheReceiverHasTheItem) {
  struct Case {
    const char* name;
    bool timed;
  };
  for (const Case& c : {Case{"Push", false}, Case{"PushFor", true}}) {
    SCOPED_TRACE(c.name);
    base::BoundedQueue<int> q(0);
    std::optional<int> got;
    std::thread receiver([&] { got = q.Pop(); });
    const bool sent = c.timed ? q.PushFor(7, 30s) : q.Push(7);
    receiver.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(q.size(), 0u);
  }
}

TEST(BoundedQueueHandOver, CloseReleasesAWaitingSenderWithFailure) {
  base::BoundedQueue<int> q(0);
  bool sent = true;
  std::thread sender([&] { sent = q.Push(1); });
  q.Close();
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

// A timed send whose deadline passes before a receiver took its item
// withdraws the item: a failed send never reaches the receiver, a successful
// one reaches it exactly once. A deadline of zero makes most attempts either
// find no receiver waiting or withdraw; the last item, handed over without a
// deadline, marks the end of what the receiver gets.
TEST(BoundedQueueHandOver, AnItemNotTakenInTimeIsWithdrawn) {
  base::BoundedQueue<int> q(0);
  std::vector<int> got;
  std::thread receiver([&] {
    while (auto v = q.Pop()) {
      got.push_back(*v);
      if (*v == kMarker) break;
    }
  });
  std::vector<int> sent;
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (q.PushFor(attempt, 0ms)) sent.push_back(attempt);
    EXPECT_EQ(q.size(), 0u) << attempt;
    std::this_thread::yield();
  }
  ASSERT_TRUE(q.Push(kMarker));
  receiver.join();
  sent.push_back(kMarker);
  EXPECT_EQ(got, sent);
}

TEST(BoundedQueue, WithCapacityASenderDoesNotWaitForAReceiver) {
  base::BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.PushFor(2, 0ms));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_FALSE(q.PushFor(3, 20ms));
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

}  // namespace
