#include "comms_adapter/dingtalk/stream.hpp"

#include <gtest/gtest.h>

namespace comms_adapter::dingtalk {
namespace {

Inbound message(std::string id) {
  return Inbound{.body = Text{"hi"}, .from = Address{.id = "staff-1", .display = std::nullopt}, .platform_id = std::move(id)};
}

// A consumer that drains whatever it is woken for must hear of every message, with one wake-up
// per batch rather than one per message.
TEST(SharedWaker, WakesWhenTheInboxStopsBeingEmptyAndOnEveryLinkChange) {
  Shared shared;
  int wakes = 0;
  shared.set_waker([&wakes] { ++wakes; });

  shared.push(message("a"));
  shared.push(message("b"));
  EXPECT_EQ(wakes, 1) << "a second message into a waiting batch needs no wake-up";
  EXPECT_EQ(shared.drain().size(), 2u);

  shared.push(message("c"));
  EXPECT_EQ(wakes, 2) << "the first message after a drain wakes again";

  shared.set_link(LinkLive{});
  shared.set_link(LinkRetrying{"stale connection; retrying"});
  EXPECT_EQ(wakes, 4);
}

// A consumer may let a batch gather after its wake-up; the second wake-up halfway to the
// capacity tells it to drain before the socket task has to wait for room. A full inbox keeps
// everything it was given.
TEST(SharedWaker, WakesAgainHalfwayToCapacityThenNotUntilTheInboxIsDrained) {
  Shared shared;
  int wakes = 0;
  shared.set_waker([&wakes] { ++wakes; });
  for (std::size_t i = 1; i < INBOX_HURRY; ++i) shared.push(message(std::to_string(i)));
  EXPECT_EQ(wakes, 1);
  shared.push(message("hurry"));
  EXPECT_EQ(wakes, 2);
  for (std::size_t i = INBOX_HURRY + 1; i < INBOX_CAPACITY; ++i) shared.push(message(std::to_string(i)));
  EXPECT_TRUE(shared.has_room());
  shared.push(message("last"));
  EXPECT_FALSE(shared.has_room());
  EXPECT_EQ(wakes, 2) << "filling up wakes nobody";
  const auto drained = shared.drain();
  ASSERT_EQ(drained.size(), INBOX_CAPACITY);
  EXPECT_EQ(drained.front().platform_id, "1");
  EXPECT_EQ(drained.back().platform_id, "last");
  EXPECT_TRUE(shared.has_room());
}

// A consumer that takes messages on the socket thread hears of them through its own waker, and
// its loop only of the link.
TEST(SharedWaker, AnArrivalWakerHearsOfTheMessagesAndTheWakerOnlyOfTheLink) {
  Shared shared;
  int wakes = 0;
  int arrivals = 0;
  shared.set_waker([&wakes] { ++wakes; });
  shared.set_arrival_waker([&arrivals] { ++arrivals; });
  shared.push(message("a"));
  shared.push(message("b"));
  EXPECT_EQ(arrivals, 1);
  EXPECT_EQ(shared.drain().size(), 2u);
  shared.push(message("c"));
  EXPECT_EQ(arrivals, 2);
  shared.set_link(LinkLive{});
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(arrivals, 2);
}

}  // namespace
}  // namespace comms_adapter::dingtalk
