// Cancellable contexts: a background context, derived contexts that end when cancelled or when
// their deadline passes (and whenever their parent ends), and ways for a blocked wait to wake when
// a context ends: a blocking wait, a callback, or a file descriptor that becomes readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/Error.h"

namespace platform {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never ends, has no deadline. A default-constructed context is the same.
  Context();
  static Context Background();

  // True once the context has ended (cancelled, deadline passed, or parent ended).
  bool IsDone() const;
  // No error while the context runs; ErrCanceled() or ErrDeadlineExceeded() once it has ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until the context ends or the timeout passes; true when it has ended.
  bool WaitFor(Clock::duration timeout) const;
  // Waits until the context ends. Must not be called on a context that can never end.
  void Wait() const;

  // Runs fn once, on the thread that ends the context (or at once on this thread when it has
  // ended already). Returns an id for RemoveOnDone; 0 when fn already ran.
  std::uint64_t OnDone(std::function<void()> fn) const;
  // Removes a callback; true when it was removed before it ran.
  bool RemoveOnDone(std::uint64_t uId) const;

  // A file descriptor that becomes readable when the context ends, for poll() loops. Owned by
  // the context; -1 for a context that can never end.
  int DoneFd() const;

  // Whether the context can ever end.
  bool CanEnd() const;
  // True once the context has ended: what Err() reports as an error, asked without taking one.
  bool Ended() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> p) : m_p(std::move(p)) {}
  std::shared_ptr<State> m_p;
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
};

// Ends its context with ErrCanceled(). Safe to call from any thread, any number of times.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(m_p); }

 private:
  explicit CancelFunc(std::shared_ptr<Context::State> p) : m_p(std::move(p)) {}
  std::shared_ptr<Context::State> m_p;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point tp);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d);

}  // namespace platform
