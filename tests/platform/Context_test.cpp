/*
 * Checks how contexts end: by a cancel call, by a passing deadline or through their parent. The
 * end can be seen by asking IsDone, by blocking in Wait or WaitFor, through a callback, or through
 * a descriptor that becomes readable, and some tests cause it from another thread. Deadlines rely
 * on a timer whose pending entries can be counted and whose thread runs the callbacks; the last
 * two tests build on that.
 */
#include "platform/Context.h"

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ContextWaits.h"

using namespace std::chrono_literals;
using platform::Context;
using platform::ErrorKind;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err().IsNil());
  EXPECT_FALSE(ctx.Deadline().has_value());
  // poll skips negative descriptors, so -1 can go into a poll set as it is.
  EXPECT_EQ(ctx.DoneFd(), -1);
  EXPECT_FALSE(ctx.CanEnd());
}

TEST(Context, CancelEndsContextAndChildrenWithCanceledText) {
  auto [parent, cancel] = platform::WithCancel(Context::Background());
  auto [child, cancelChild] = platform::WithTimeout(parent, 1h);
  EXPECT_FALSE(child.IsDone());
  cancel();
  cancel();  // a second call does nothing
  EXPECT_TRUE(parent.IsDone());
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(parent.Err().Text(), "context canceled");
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(child.Err().Is(ErrorKind::Canceled));
  cancelChild();
  EXPECT_EQ(child.Err().Text(), "context canceled");
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [parent, cancel] = platform::WithCancel(Context::Background());
  auto [child, cancelChild] = platform::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  cancel();
}

TEST(Context, DeadlineEndsWithDeadlineText) {
  // Taken before the context exists, so the measured time falls below 30 ms only if the context
  // ends too early.
  auto start = Context::Clock::now();
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_GE(Context::Clock::now() - start, 30ms);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::DeadlineExceeded));
}

TEST(Context, DeadlineInThePastEndsAtOnceAndChildInheritsEarlierDeadline) {
  auto [past, c1] = platform::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.IsDone());
  EXPECT_EQ(past.Err().Text(), "context deadline exceeded");

  auto [parent, c2] = platform::WithTimeout(Context::Background(), 20ms);
  auto [child, c3] = platform::WithTimeout(parent, 1h);
  // The nearer of the two limits wins: 20 ms from the parent against the child's own hour.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err().Text(), "context deadline exceeded");
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::atomic<int> nRan{0};
  std::atomic<int> nRemoved{0};
  ctx.OnDone([&] { ++nRan; });
  auto id = ctx.OnDone([&] { ++nRemoved; });
  EXPECT_TRUE(ctx.RemoveOnDone(id));
  cancel();
  cancel();
  EXPECT_EQ(nRan, 1);
  EXPECT_EQ(nRemoved, 0);
  // Registering after the end runs at once.
  EXPECT_EQ(ctx.OnDone([&] { ++nRan; }), 0u);
  // The callback ran inside OnDone itself, and the id 0 goes with that: nothing is left to remove.
  EXPECT_EQ(nRan, 2);
}

TEST(Context, DoneFdWakesBlockedPollFromAnotherThread) {
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  int fd = ctx.DoneFd();
  ASSERT_GE(fd, 0);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  pollfd pfd{fd, POLLIN, 0};
  auto start = Context::Clock::now();
  // The 5 s bound keeps a failure from hanging the test; returning in under 2 s shows that the
  // descriptor woke the poll.
  int n = ::poll(&pfd, 1, 5000);
  t.join();
  EXPECT_EQ(n, 1);
  EXPECT_LT(Context::Clock::now() - start, 2s);
  // A descriptor asked for after the end is readable at once.
  auto [ended, c2] = platform::WithCancel(Context::Background());
  c2();
  pollfd pfd2{ended.DoneFd(), POLLIN, 0};
  // A timeout of 0 makes poll report the present state without waiting.
  EXPECT_EQ(::poll(&pfd2, 1, 0), 1);
}

TEST(Context, ConcurrentCancelAndWaitFromManyThreads) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    std::atomic<int> nWoken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&, c = ctx] {
        c.Wait();
        ++nWoken;
      });
    }
    std::vector<std::thread> cancellers;
    // Three threads race to end the same context, and a waiter may arrive before or after the end;
    // all four waiters have to return from Wait in either case.
    for (int i = 0; i < 3; ++i) cancellers.emplace_back([c = cancel] { c(); });
    for (auto& t : cancellers) t.join();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(nWoken, 4);
  }
}

// Contexts that end before their deadline, whichever way, leave no entry in the timer; one still
// running keeps its own.
TEST(Context, EndingEarlyReleasesTheDeadline) {
  // Other contexts in the process may have entries too, so later counts are compared with this
  // one.
  const std::size_t nBefore = platform::PendingDeadlines();
  {
    auto [parent, cancelParent] = platform::WithCancel(Context::Background());
    for (int i = 0; i < 200; ++i) {
      auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 1h);
      cancel();  // cancelled
      auto [child, cancelChild] = platform::WithTimeout(parent, 1h);
      (void)child;  // ended by its parent below
      auto [dropped, cancelDropped] = platform::WithTimeout(Context::Background(), 1h);
      (void)dropped;  // neither ended nor kept
    }
    auto [kept, cancelKept] = platform::WithTimeout(Context::Background(), 1h);
    cancelParent();
    // Of the 601 deadlines set above, only that of kept may remain. The count is read without any
    // wait, so an entry has to be gone as soon as the context is cancelled or dropped.
    EXPECT_EQ(platform::PendingDeadlines(), nBefore + 1);
    cancelKept();
  }
  EXPECT_EQ(platform::PendingDeadlines(), nBefore);
}

// A wait whose deadline has passed counts as ended by its context when the timer marks it a
// moment later; a running context without a passed deadline does not.
TEST(Context, EndedOrDueWaitsForALateTimer) {
  // The first deadline's callback holds the timer thread, so the second context's deadline
  // passes without the context being marked.
  std::atomic<bool> bHeld{false}, bRelease{false};
  const auto tidTest = std::this_thread::get_id();
  Context ctx;
  // Keeps the cancel functions past the loop body, where blocker itself goes out of scope. As the
  // test above shows, a context that nobody keeps loses its timer entry, and then its callback
  // would not come.
  std::vector<platform::CancelFunc> aCancels;
  for (auto limit : {100ms, 1000ms, 10000ms}) {
    std::atomic<bool> bInline{false};
    auto [blocker, cancelBlocker] = platform::WithTimeout(Context::Background(), limit);
    aCancels.push_back(cancelBlocker);
    // When added in time, this runs on the timer thread and stays there, so no later deadline is
    // handled until bRelease is set.
    blocker.OnDone([&, tidTest] {
      // Ended before the callback was added (a very slow test machine): try a longer limit.
      if (std::this_thread::get_id() == tidTest) {
        bInline = true;
        return;
      }
      bHeld = true;
      while (!bRelease) std::this_thread::sleep_for(1ms);
    });
    if (bInline) continue;
    auto [late, cancelLate] = platform::WithDeadline(Context::Background(), *blocker.Deadline() + 1ms);
    ctx = late;
    aCancels.push_back(cancelLate);
    break;
  }
  // Fails when each limit had run out before its callback was added, which leaves ctx unassigned.
  ASSERT_TRUE(ctx.CanEnd());
  for (auto until = Context::Clock::now() + 60s; !bHeld && Context::Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(bHeld);
  while (Context::Clock::now() < *ctx.Deadline()) std::this_thread::sleep_for(1ms);
  // The deadline has passed, but the timer thread is still held. Nothing may return between here
  // and the join, because the callback still reads the local bRelease.
  EXPECT_FALSE(ctx.IsDone());
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    bRelease = true;
  });
  // Has to block for about 50 ms, until the freed timer thread marks ctx; an answer from the clock
  // alone could leave Err unset below.
  EXPECT_TRUE(platform::EndedOrDue(ctx, 60s));
  releaser.join();
  EXPECT_EQ(ctx.Err().Text(), platform::ErrDeadlineExceeded().Text());

  auto [running, cancelRunning] = platform::WithTimeout(Context::Background(), 1h);
  EXPECT_FALSE(platform::EndedOrDue(running, 60s));
  EXPECT_FALSE(platform::EndedOrDue(Context::Background(), 60s));
}
