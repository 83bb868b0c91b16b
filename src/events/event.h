#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace events {

/// Identifiers of subscriptions: one counter for the whole process, so the
/// first subscription made anywhere gets 1.
inline std::atomic<int> last_handler_id{0};

/// One subscription: what the event calls, and its identifier.
template <class T>
struct event_handler {
  std::function<void(T)> handler;
  int id = 0;
};

/// A thread-safe publish/subscribe point. Subscribing and raising may happen
/// from any thread; the list is locked only while it is appended to or copied,
/// never while handlers run, so a handler may subscribe to its own event.
template <class T>
class event {
 public:
  /// Appends `handler` to the subscriptions; they are never removed.
  void subscribe(std::function<void(T)> handler) {
    const int id = ++last_handler_id;
    std::lock_guard lock(mutex_);
    handlers_.push_back(event_handler<T>{std::move(handler), id});
  }

  /// Calls every subscription present now, in subscription order, on this
  /// thread, each with its own copy of `argument`. An exception from a handler
  /// ends the call (later handlers are not called) and reaches the caller; an
  /// empty handler raises std::bad_function_call.
  void call(T argument) const {
    std::list<event_handler<T>> subscribed;
    {
      std::lock_guard lock(mutex_);
      subscribed = handlers_;
    }
    for (const auto& subscription : subscribed) {
      subscription.handler(argument);
    }
  }

  /// Raises the event on a new thread started at once. The returned handle
  /// owns that thread: waiting on it, or destroying it, blocks until call()
  /// has returned there; an exception of a handler is kept in it. Starting the
  /// thread may fail with std::system_error, before anything is called.
  [[nodiscard]] std::future<void> call_async(T argument) const {
    return std::async(std::launch::async, [this, copy = std::move(argument)]() { call(copy); });
  }

  /// The identifiers of the subscriptions, in subscription order.
  [[nodiscard]] std::vector<int> handler_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<int> ids;
    for (const auto& subscription : handlers_) ids.push_back(subscription.id);
    return ids;
  }

 private:
  std::list<event_handler<T>> handlers_;
  mutable std::mutex mutex_;
};

}  // namespace events
