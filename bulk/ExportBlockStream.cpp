/*
 * Reads an exported statement's blocks ahead on one thread per session and passes them to the
 * reader through per-session queues. Each receiver asks, receives and decodes in rounds; take
 * removes its items, and recycle returns their storage for later rounds. A Receiver's mutex guards
 * its queue, free list and flags, while one atomic failure position, shared by all receivers,
 * limits what they still ask for. A normal end is finish followed by queued; stop cancels the
 * shared context and joins the threads.
 */
#include "bulk/ExportBlockStream.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "base/ByteSliceUtil.h"
#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "bulk/RapidpullManager.h"

namespace kelvorinsql {

using platform::Error;
using platform::sql::NamedValue;

namespace {

// Splitting an exchange into a send and a receive lets a session's next block be requested before
// the current one is decoded.
constexpr std::string_view SEND_ONLY = "{fn kelvorin_provide(request_scope_send_only)}{fn kelvorin_rpo(E)}";
constexpr std::string_view RECEIVE_ONLY = "{fn kelvorin_provide(request_scope_receive_only)}{fn kelvorin_rpo(E)}";
// How often a waiting reader looks at its context when no block arrives.
constexpr auto CONTEXT_POLL = std::chrono::milliseconds(20);

}  // namespace

std::string shownBlockRequest(std::string_view sBlock) {
  std::string sShown;
  for (char c : sBlock) {
    const auto b = static_cast<unsigned char>(c);
    const unsigned u = b < 0x80 ? b : ((0xC0u | (b >> 6)) << 8) | (0x80u | (b & 0x3Fu));
    char ac[12];
    std::snprintf(ac, sizeof ac, "\\u%04x", u);
    sShown += ac;
  }
  return sShown;
}

platform::Result<std::shared_ptr<KelvorinRows>> sessionQuery(kelvorinConnection& con, const platform::Context& ctx,
                                                             std::string_view sQuery, std::vector<NamedValue>& aArgs) {
  auto rows = con.QueryContext(ctx, sQuery, aArgs);
  auto p = rows.has_value() ? std::dynamic_pointer_cast<KelvorinRows>(rows.value()) : nullptr;
  // The cast comes before this test so that a request object delivered together with an error
  // still reaches the caller.
  if (!rows.ok()) return platform::Result<std::shared_ptr<KelvorinRows>>(std::move(p), rows.err());
  if (!p) return internalFailure("a session query gave no request object");
  return p;
}

ExportBlockStream::ExportBlockStream(std::vector<std::shared_ptr<kelvorinConnection>> aSessions,
                                     BlockStreamPlan plan)
    : m_plan(std::move(plan)) {
  // One context serves all receivers and does not depend on any reader's context; cancelling it
  // reaches every exchange under way.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  m_ctx = std::move(ctx);
  m_cancel = std::move(cancel);
  for (std::size_t i = 0; i < aSessions.size(); ++i) {
    auto r = std::make_unique<Receiver>();
    r->con = std::move(aSessions[i]);
    r->index = i;
    m_aReceivers.push_back(std::move(r));
  }
  try {
    // Threads start only once the vector is complete, because run and ask take the session count
    // from its size.
    for (auto& r : m_aReceivers) {
      Receiver& rr = *r;
      rr.thread = std::thread([this, &rr] { run(rr); });
    }
  } catch (const std::exception& e) {
    // No thread to be had: the stream fails as a whole, and the receivers started end.
    m_errStart = internalFailure(std::string("cannot start a block receiver: ") + e.what());
    // Joins the receivers already started; from here on take and finish return m_errStart.
    stop();
  }
}

ExportBlockStream::~ExportBlockStream() { stop(); }

void ExportBlockStream::run(Receiver& r) {
  using Kind = ReceivedItem::Kind;
  const std::uint64_t n = m_aReceivers.size();
  // Zero-based reading position: with 3 sessions, round 2 of session 1 is position 7, which is
  // block 8.
  auto at = [&](std::uint64_t uRound) { return uRound * n + r.index; };
  // Whether the block of the round is still wanted: it exists, comes before any failure in
  // reading order, and the reader has not stopped the stream before it.
  auto wanted = [&](std::uint64_t uRound) {
    if (!m_plan.bNoSpool && at(uRound) >= m_plan.uBlockCount) return false;
    if (at(uRound) > m_uFailedAt.load()) return false;
    std::lock_guard lock(r.mu);
    return !r.bStop && uRound <= r.uLastRound;
  };
  auto push = [&](ReceivedItem item) {
    if (item.kind == Kind::Failed) {
      const std::uint64_t uAt = at(item.uRound);
      std::uint64_t uPrev = m_uFailedAt.load();
      // Keeps the smallest position. A failed exchange reloads uPrev, so the loop ends once this
      // position is stored or an earlier one is found: with 9 stored, a failure at 7 replaces it,
      // and a later one at 8 changes nothing.
      while (uAt < uPrev && !m_uFailedAt.compare_exchange_weak(uPrev, uAt)) {
      }
    }
    {
      std::lock_guard lock(r.mu);
      r.queue.push_back(std::move(item));
    }
    r.cv.notify_all();
  };
  bool bAsked = false;  // the block request of the round is out
  for (std::uint64_t uRound = 0;; ++uRound) {
    std::unique_ptr<DecodedBlock> block;
    {
      std::unique_lock lock(r.mu);
      // With two blocks queued the receiver waits for the reader. Finishing lifts that limit,
      // since the receiver must reach its last round even if the reader takes nothing more.
      r.cv.wait(lock, [&] { return r.bStop || r.bFinishing || r.queue.size() < READ_AHEAD_BLOCKS; });
      if (r.bStop) break;
      if (!r.aFree.empty()) {
        block = std::move(r.aFree.back());
        r.aFree.pop_back();
      }
    }
    // Releases the old response before the next receive and outside the lock; the row vectors stay
    // for reuse.
    if (block) block->rows.reset();
    try {
      // Round 0 is asked for here; later rounds were normally asked for during the round before.
      // When that round found the next block unwanted, the test below ends the loop.
      if (!bAsked) {
        if (!wanted(uRound)) break;
        if (Error err = ask(r, uRound)) {
          push(ReceivedItem{Kind::Failed, nullptr, err, uRound});
          break;
        }
      }
      bAsked = false;
      auto rows = receive(r, uRound);
      if (!rows) {
        // Without a spool this error code is the regular end of the session's rows; with one it
        // counts as a failure like any other.
        const bool bFinished =
            m_plan.bNoSpool && r.con->getErrorCode(rows.err()) == ERROR_RAPIDPULL_SESSION_FINISHED;
        push(bFinished ? ReceivedItem{Kind::Finished, nullptr, Error(), uRound}
                       : ReceivedItem{Kind::Failed, nullptr, rows.err(), uRound});
        break;
      }
      // The session's next block is asked for before this one is decoded: the server prepares
      // it meanwhile, as it prepares the next round while the reader reads this one.
      Error errNext;
      if (wanted(uRound + 1)) {
        errNext = ask(r, uRound + 1);
        bAsked = !errNext;
      }
      ReceivedItem item = decode(uRound, std::move(rows.value()), std::move(block));
      const bool bFailed = item.kind == Kind::Failed;
      push(std::move(item));
      if (bFailed) break;
      // The early request's failure belongs to the next round, so it is queued after this round's
      // block and the reader still gets that block first.
      if (errNext) {
        push(ReceivedItem{Kind::Failed, nullptr, errNext, uRound + 1});
        break;
      }
    } catch (const std::exception& e) {
      // An exception leaving a thread function would terminate the process, so it becomes a failed
      // item of this round.
      push(ReceivedItem{Kind::Failed, nullptr, internalFailure(e.what()), uRound});
      break;
    }
  }
  {
    // Set under the lock so that a waiter between its test and its wait cannot miss the change.
    std::lock_guard lock(r.mu);
    r.bEnded = true;
  }
  r.cv.notify_all();
}

Error ExportBlockStream::ask(Receiver& r, std::uint64_t uRound) {
  // Block numbers start at 1: with 3 sessions, session 1 in round 2 asks for 2 * 3 + 1 + 1 = 8.
  const std::uint64_t uBlock = uRound * m_aReceivers.size() + r.index + 1;
  const std::string sBlock = rapidpullBlockRequest(m_plan.bNoSpool, m_plan.uStatement, uBlock);
  if (m_plan.bDebug) {
    debugLog(formatV("requestResults i=%v m_uStmtNumber=%v m_uBlkNumberSend=%v m_uBlkCount=%v stmtBlk=%v", r.index,
                     m_plan.uStatement, uBlock, m_plan.uBlockCount, shownBlockRequest(sBlock)));
  }
  std::vector<NamedValue> aNoArgs;
  return sessionQuery(*r.con, m_ctx, std::string(SEND_ONLY) + sBlock, aNoArgs).err();
}

platform::Result<std::shared_ptr<KelvorinRows>> ExportBlockStream::receive(Receiver& r, std::uint64_t uRound) {
  if (m_plan.bDebug) {
    debugLog(formatV("receiveResults i=%v m_uStmtNumber=%v m_uBlkNumberReceive=%v m_uBlkCount=%v "
                     "len(m_aColumnMetadata)=%v m_aBindMetadata=%v",
                     r.index, m_plan.uStatement, uRound * m_aReceivers.size() + r.index + 1, m_plan.uBlockCount,
                     m_plan.nColumns, m_plan.aMetadata.size()));
  }
  // The arrays are the same for every block; the request takes its own copy of the list.
  std::vector<NamedValue> aArgs = m_plan.aMetadata;
  auto rows = sessionQuery(*r.con, m_ctx, RECEIVE_ONLY, aArgs);
  if (rows) (*rows)->m_pOwnedSession = r.con;
  return rows;
}

ReceivedItem ExportBlockStream::decode(std::uint64_t uRound, std::shared_ptr<KelvorinRows> rows,
                                       std::unique_ptr<DecodedBlock> block) {
  if (!block) block = std::make_unique<DecodedBlock>();
  block->rows = std::move(rows);
  KelvorinRows& blockRows = *block->rows;
  const std::size_t nColumns = blockRows.m_aColumnMetadata.size();
  block->nRows = 0;
  for (;;) {
    // A slot is made ready before the row is read, so a fresh block of 3 rows ends with 4 entries
    // in aRows and nRows at 3. Readers must go by nRows, not by the vector's size.
    if (block->aRows.size() <= block->nRows) block->aRows.emplace_back();
    std::vector<platform::sql::Value>& row = block->aRows[block->nRows];
    if (row.size() != nColumns) row.resize(nColumns);
    Error err = blockRows.Next(row);
    // End of data arrives as an error too, so it is tested first. Any other error discards the
    // rows decoded so far along with the block.
    if (err.Is(platform::ErrorKind::EndOfData)) break;
    if (err) return ReceivedItem{ReceivedItem::Kind::Failed, nullptr, err, uRound};
    ++block->nRows;
  }
  return ReceivedItem{ReceivedItem::Kind::Block, std::move(block), Error(), uRound};
}

platform::Result<ReceivedItem> ExportBlockStream::take(std::size_t i, const platform::Context& ctx) {
  if (m_errStart) return m_errStart;
  Receiver& r = *m_aReceivers[i];
  std::unique_lock lock(r.mu);
  while (r.queue.empty() && !r.bEnded) {
    // Nothing signals the condition variable when the context ends, so a context that can end is
    // polled; one that cannot is waited on without a time limit.
    if (!ctx.CanEnd()) {
      r.cv.wait(lock);
      continue;
    }
    if (ctx.IsDone()) return ctx.Err();
    r.cv.wait_for(lock, CONTEXT_POLL);
  }
  // Items queued before the receiver ended are still handed out; only then does the default item,
  // of kind Ended, come back.
  if (r.queue.empty()) return ReceivedItem{};
  ReceivedItem item = std::move(r.queue.front());
  r.queue.pop_front();
  lock.unlock();
  r.cv.notify_all();
  return item;
}

void ExportBlockStream::recycle(std::size_t i, std::unique_ptr<DecodedBlock> block) {
  if (!block) return;
  Receiver& r = *m_aReceivers[i];
  // The receiver lets go of the block's rows (and the response they hold) itself, before it
  // receives the next block: the memory goes back where it came from and serves that block.
  std::lock_guard lock(r.mu);
  // Keeps at most 3 spare blocks, one more than the read-ahead; a block beyond that is freed here.
  if (r.aFree.size() < READ_AHEAD_BLOCKS + 1) r.aFree.push_back(std::move(block));
}

bool ExportBlockStream::waitEnded(Receiver& r, const platform::Context& ctx) {
  std::unique_lock lock(r.mu);
  while (!r.bEnded) {
    if (!ctx.CanEnd()) {
      r.cv.wait(lock);
      continue;
    }
    if (ctx.IsDone()) return false;
    r.cv.wait_for(lock, CONTEXT_POLL);
  }
  return true;
}

Error ExportBlockStream::finish(std::uint64_t uLastRound, const platform::Context& ctx) {
  if (m_errStart) return m_errStart;
  // All receivers are told before any is waited for, so they complete their remaining rounds side
  // by side.
  for (auto& r : m_aReceivers) {
    {
      std::lock_guard lock(r->mu);
      // The limit is only ever lowered, so a round already ruled out cannot become wanted again.
      if (uLastRound < r->uLastRound) r->uLastRound = uLastRound;
      r->bFinishing = true;
    }
    r->cv.notify_all();
  }
  for (auto& r : m_aReceivers) {
    if (!waitEnded(*r, ctx)) {
      Error err = ctx.Err();
      // Cancels and joins before returning, so no receiver is running when the caller sees the
      // context's error.
      stop();
      return err;
    }
  }
  // bEnded is set shortly before the thread function returns, so the join is still needed.
  join();
  return {};
}

std::deque<ReceivedItem> ExportBlockStream::queued(std::size_t i) {
  Receiver& r = *m_aReceivers[i];
  std::lock_guard lock(r.mu);
  return std::move(r.queue);
}

void ExportBlockStream::stop() {
  for (auto& r : m_aReceivers) {
    {
      std::lock_guard lock(r->mu);
      // The flag wakes receivers waiting for room, and the cancel below ends those inside an
      // exchange; join could block without either.
      r->bStop = true;
    }
    r->cv.notify_all();
  }
  m_cancel();
  join();
}

void ExportBlockStream::join() {
  for (auto& r : m_aReceivers) {
    // Threads never started or already joined are skipped, which lets the destructor call stop
    // again after finish or an earlier stop.
    if (r->thread.joinable()) r->thread.join();
  }
}

}  // namespace kelvorinsql
