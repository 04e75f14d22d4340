#include "platform/Context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ContextWaits.h"

namespace platform {

namespace {
// Takes a deadline out of the process-wide timer; nothing when it has fired already.
void releaseDeadline(Context::Clock::time_point tp, std::uint64_t uTimerId);
}  // namespace

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::shared_ptr<State> pParent;
  bool bCanEnd = false;
  std::optional<Clock::time_point> deadline;

  mutable std::mutex mtx;
  std::condition_variable cv;
  Error err;  // set once when the context ends
  // Set with err (under mtx): a live context answers Err() without the lock, which a result's
  // every row step asks.
  std::atomic<bool> bEnded{false};
  std::uint64_t uNextId = 1;
  std::map<std::uint64_t, std::function<void()>> mapCallbacks;
  int fdDone = -1;
  std::uint64_t uParentHook = 0;
  // The entry of this context's deadline in the timer, 0 when it has none or it is released.
  std::atomic<std::uint64_t> uTimerId{0};

  ~State() {
    if (pParent && uParentHook != 0) {
      pParent->removeCallback(uParentHook);
    }
    releaseTimer();
    if (fdDone >= 0) ::close(fdDone);
  }

  void releaseTimer() {
    if (std::uint64_t uId = uTimerId.exchange(0); uId != 0) releaseDeadline(*deadline, uId);
  }

  bool done() const {
    std::lock_guard<std::mutex> lock(mtx);
    return static_cast<bool>(err);
  }

  // Ends the context once; later calls do nothing.
  void end(const Error& why) {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (err) return;
      err = why;
      bEnded.store(true, std::memory_order_release);
      callbacks.swap(mapCallbacks);
      if (fdDone >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fdDone, &one, sizeof one);
      }
    }
    cv.notify_all();
    // A context that ends before its deadline leaves nothing behind in the timer.
    releaseTimer();
    for (auto& [id, fn] : callbacks) fn();
  }

  std::uint64_t addCallback(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mtx);
      if (!err) {
        std::uint64_t id = uNextId++;
        mapCallbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  bool removeCallback(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mtx);
    return mapCallbacks.erase(id) > 0;
  }
};

namespace {

// One process-wide thread fires deadlines, so a deadline context costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Never destroyed: the thread may still be waiting when the process exits.
    static DeadlineTimer* p = new DeadlineTimer();
    return *p;
  }

  // Returns the entry's id for release().
  std::uint64_t schedule(Context::Clock::time_point tp, std::weak_ptr<Context::State> wp) {
    std::uint64_t uId = 0;
    {
      std::lock_guard<std::mutex> lock(m_mtx);
      uId = ++m_uLastId;
      m_mapDue.emplace(Key{tp, uId}, std::move(wp));
      if (!m_bStarted) {
        m_bStarted = true;
        std::thread([this] { run(); }).detach();
      }
    }
    m_cv.notify_one();
    return uId;
  }

  void release(Context::Clock::time_point tp, std::uint64_t uId) {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_mapDue.erase(Key{tp, uId});
  }

  std::size_t pending() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_mapDue.size();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_mtx);
    for (;;) {
      if (m_mapDue.empty()) {
        m_cv.wait(lock);
        continue;
      }
      auto it = m_mapDue.begin();
      // A copy: the entry may be released while this waits.
      const Context::Clock::time_point tpDue = it->first.first;
      if (Context::Clock::now() < tpDue) {
        m_cv.wait_until(lock, tpDue);
        continue;
      }
      std::weak_ptr<Context::State> wp = std::move(it->second);
      m_mapDue.erase(it);
      lock.unlock();
      if (auto p = wp.lock()) p->end(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex m_mtx;
  std::condition_variable m_cv;
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;
  std::map<Key, std::weak_ptr<Context::State>> m_mapDue;
  std::uint64_t m_uLastId = 0;
  bool m_bStarted = false;
};

void releaseDeadline(Context::Clock::time_point tp, std::uint64_t uTimerId) {
  DeadlineTimer::instance().release(tp, uTimerId);
}

std::shared_ptr<Context::State> background() {
  // Never destroyed: a host that exits with a connection still open closes it from a static
  // destructor, which may run after this function's statics would have gone.
  static const auto* p = new std::shared_ptr<Context::State>(std::make_shared<Context::State>());
  return *p;
}

std::shared_ptr<Context::State> derive(const std::shared_ptr<Context::State>& parent,
                                       std::optional<Context::Clock::time_point> deadline) {
  auto p = std::make_shared<Context::State>();
  p->bCanEnd = true;
  p->pParent = parent;
  p->deadline = parent->deadline;
  if (deadline && (!p->deadline || *deadline < *p->deadline)) p->deadline = deadline;
  if (parent->bCanEnd) {
    std::weak_ptr<Context::State> wp = p;
    std::uint64_t id = parent->addCallback([wp, parent = parent.get()] {
      if (auto child = wp.lock()) {
        Error why;
        {
          std::lock_guard<std::mutex> lock(parent->mtx);
          why = parent->err;
        }
        child->end(why);
      }
    });
    p->uParentHook = id;
  }
  if (deadline && p->deadline == deadline) {
    if (Context::Clock::now() >= *deadline) {
      p->end(ErrDeadlineExceeded());
    } else {
      p->uTimerId = DeadlineTimer::instance().schedule(*deadline, p);
      // An end that came before the id was stored could not release the entry.
      if (p->done()) p->releaseTimer();
    }
  }
  return p;
}

}  // namespace

Context::Context() : m_p(background()) {}
Context Context::Background() { return Context(); }

bool Context::IsDone() const { return m_p->bCanEnd && m_p->done(); }

Error Context::Err() const {
  if (!m_p->bCanEnd || !m_p->bEnded.load(std::memory_order_acquire)) return Error();
  std::lock_guard<std::mutex> lock(m_p->mtx);
  return m_p->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return m_p->deadline; }

bool Context::WaitFor(Clock::duration timeout) const {
  if (!m_p->bCanEnd) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lock(m_p->mtx);
  return m_p->cv.wait_for(lock, timeout, [&] { return static_cast<bool>(m_p->err); });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(m_p->mtx);
  m_p->cv.wait(lock, [&] { return static_cast<bool>(m_p->err); });
}

std::uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!m_p->bCanEnd) {
    // The background context never ends; keep nothing.
    return 0;
  }
  return m_p->addCallback(std::move(fn));
}

bool Context::RemoveOnDone(std::uint64_t uId) const {
  if (uId == 0 || !m_p->bCanEnd) return false;
  return m_p->removeCallback(uId);
}

int Context::DoneFd() const {
  if (!m_p->bCanEnd) return -1;
  std::lock_guard<std::mutex> lock(m_p->mtx);
  if (m_p->fdDone < 0) {
    m_p->fdDone = ::eventfd(m_p->err ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return m_p->fdDone;
}

bool Context::CanEnd() const { return m_p->bCanEnd; }

bool Context::Ended() const { return m_p->bCanEnd && m_p->bEnded.load(std::memory_order_acquire); }

bool EndedOrDue(const Context& ctx, Context::Clock::duration grace) {
  if (ctx.IsDone()) return true;
  std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  if (deadline && Context::Clock::now() >= *deadline) return ctx.WaitFor(grace);
  return false;
}

std::size_t PendingDeadlines() { return DeadlineTimer::instance().pending(); }

void CancelFunc::operator()() const {
  if (m_p) m_p->end(ErrCanceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto p = derive(parent.m_p, std::nullopt);
  return {Context(p), CancelFunc(p)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point tp) {
  auto p = derive(parent.m_p, tp);
  return {Context(p), CancelFunc(p)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

}  // namespace platform
