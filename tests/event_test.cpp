/*
 * Tests events::event<T>. Subscriptions take identifiers from one counter shared by all events,
 * and call runs handlers in subscription order, each with its own copy of the argument. call_async
 * runs them on another thread behind a std::future. A throwing handler stops the rest, and the
 * exception reaches the caller or the future.
 */
#include "events/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using events::event;

// The expected numbers assume no earlier subscription in this test binary.
TEST(Event, SubscriptionsGetProcessWideIdentifiersFromOne) {
  event<int> first;
  event<std::string const> second;
  first.subscribe([](int) {});
  second.subscribe([](std::string) {});
  first.subscribe([](int) {});
  EXPECT_EQ(first.handler_ids(), (std::vector<int>{1, 3}));
  EXPECT_EQ(second.handler_ids(), (std::vector<int>{2}));
}

TEST(Event, CallsEveryHandlerInOrderWithItsOwnCopy) {
  event<std::string> raised;
  std::vector<std::string> seen;
  raised.subscribe([&](std::string text) {
    text += " changed by first";
    seen.push_back(text);
  });
  raised.subscribe([&](std::string text) { seen.push_back(text); });
  raised.call("job");
  EXPECT_EQ(seen, (std::vector<std::string>{"job changed by first", "job"}));
}

TEST(Event, ThrowingHandlerStopsTheCallAndReachesTheCaller) {
  event<int> raised;
  bool second_called = false;
  raised.subscribe([](int) { throw std::runtime_error("first failed"); });
  raised.subscribe([&](int) { second_called = true; });
  EXPECT_THROW(raised.call(1), std::runtime_error);
  EXPECT_FALSE(second_called);

  // The asynchronous call also stops at the first throw; get rethrows it.
  std::future<void> handle = raised.call_async(1);
  EXPECT_THROW(handle.get(), std::runtime_error);
  EXPECT_FALSE(second_called);
}

TEST(Event, EmptyHandlerRaisesBadFunctionCall) {
  event<int> raised;
  // nullptr is stored as an empty handler, and calling it throws.
  raised.subscribe(nullptr);
  EXPECT_THROW(raised.call(1), std::bad_function_call);
}

TEST(Event, WithoutSubscriptionsBothCallsReturn) {
  event<int> raised;
  raised.call(1);
  raised.call_async(1).wait();
}

TEST(Event, AsyncCallRunsOnNewThreadAndHandleWaitsForIt) {
  event<int> raised;
  std::atomic<bool> finished{false};
  std::thread::id handler_thread;
  raised.subscribe([&](int) {
    handler_thread = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  {
    const std::future<void> handle = raised.call_async(7);
    // Destroying the handle blocks until the handler has returned.
  }
  EXPECT_TRUE(finished);
  EXPECT_NE(handler_thread, std::this_thread::get_id());
}

TEST(Event, HandlerMaySubscribeToItsOwnEventWithoutDeadlock) {
  event<int> raised;
  int later_calls = 0;
  // The nested subscription takes effect only from the next call, because a call runs just the
  // handlers present when it began.
  raised.subscribe([&](int) { raised.subscribe([&](int) { ++later_calls; }); });
  raised.call(1);
  EXPECT_EQ(later_calls, 0);  // only subscriptions present when the call began
  raised.call(2);
  EXPECT_EQ(later_calls, 1);
}

}  // namespace
