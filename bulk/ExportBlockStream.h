// The blocks of one exported statement, read ahead: one receiver thread per data session in use
// receives its session's blocks, asks for the session's next block as soon as it has received
// one (the server prepares it meanwhile) and decodes the rows into host values, up to
// READ_AHEAD_BLOCKS decoded blocks ahead of the reader. The reader takes the blocks
// session by session in the job's cyclic order, so each block is still read once and in order;
// decoding, the costly part, runs on all sessions side by side.
//
// Each session sees the same requests in the same order as when the job asks for its blocks
// itself: block request, receive, block request, receive, ... Session i of n serves the blocks
// i+1, i+1+n, i+1+2n, ... (spool), or the statement's next rows until it answers "finished"
// (no spool). A failure ends its session's stream with the failure, and no session asks for a
// block that comes after the failed one in reading order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/KelvorinConnection.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"
#include "requests/KelvorinRows.h"

namespace kelvorinsql {

// Blocks a receiver holds decoded before the reader takes them.
inline constexpr std::size_t READ_AHEAD_BLOCKS = 2;

// A query on a job session that hands back the request object.
platform::Result<std::shared_ptr<KelvorinRows>> sessionQuery(kelvorinConnection& con,
                                                             const platform::Context& ctx,
                                                             std::string_view sQuery,
                                                             std::vector<platform::sql::NamedValue>& aArgs);

// A block request as the debug lines show it: each byte as the character of that code, its
// UTF-8 bytes in hexadecimal.
std::string shownBlockRequest(std::string_view sBlock);

// One received block: its rows object (read to its end) and its rows as host values.
struct DecodedBlock {
  std::shared_ptr<KelvorinRows> rows;
  // The first nRows entries are the block's rows; row vectors are kept for reuse.
  std::vector<std::vector<platform::sql::Value>> aRows;
  std::size_t nRows = 0;
};

// What a receiver hands the reader, one per round, in order.
struct ReceivedItem {
  enum class Kind {
    Block,     // a block
    Finished,  // no spool: the session's rows are exhausted (error 9112)
    Failed,    // the exchange failed (err)
    Ended,     // the receiver stopped without another item
  };
  Kind kind = Kind::Ended;
  std::unique_ptr<DecodedBlock> block;
  platform::Error err;
  std::uint64_t uRound = 0;
};

// What every receiver of a statement's stream needs.
struct BlockStreamPlan {
  bool bNoSpool = false;
  std::uint32_t uStatement = 0;
  std::uint64_t uBlockCount = 0;
  std::vector<platform::sql::NamedValue> aMetadata;  // bound to every receive
  std::size_t nColumns = 0;                           // the control rows' columns (log lines)
  bool bDebug = false;
};

class ExportBlockStream {
 public:
  // Starts one receiver per session (the sessions in use, in order).
  ExportBlockStream(std::vector<std::shared_ptr<kelvorinConnection>> aSessions, BlockStreamPlan plan);
  // Stops the receivers (an exchange under way is cancelled) and joins them.
  ~ExportBlockStream();
  ExportBlockStream(const ExportBlockStream&) = delete;
  ExportBlockStream& operator=(const ExportBlockStream&) = delete;

  std::size_t sessions() const { return m_aReceivers.size(); }
  // The next item of session i, waiting for it no longer than ctx runs (the context's error
  // then).
  platform::Result<ReceivedItem> take(std::size_t i, const platform::Context& ctx);
  // Gives a block the reader is done with back to its session's receiver for reuse.
  void recycle(std::size_t i, std::unique_ptr<DecodedBlock> block);
  // Lets the receivers complete the rounds up to uLastRound and waits for them to end, no
  // longer than ctx runs (then they are cancelled and the context's error returned). What they
  // received and the reader did not take stays in their queues (queued).
  platform::Error finish(std::uint64_t uLastRound, const platform::Context& ctx);
  // The items of session i the reader has not taken; only after finish.
  std::deque<ReceivedItem> queued(std::size_t i);
  // Cancels every exchange under way and joins the receivers.
  void stop();

 private:
  struct Receiver {
    std::shared_ptr<kelvorinConnection> con;
    std::size_t index = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ReceivedItem> queue;
    std::vector<std::unique_ptr<DecodedBlock>> aFree;
    std::uint64_t uLastRound = UINT64_MAX;
    bool bFinishing = false;  // receive up to uLastRound without waiting for room
    bool bStop = false;
    bool bEnded = false;
    std::thread thread;
  };
  void run(Receiver& r);
  // The block request of the round (send only).
  platform::Error ask(Receiver& r, std::uint64_t uRound);
  // The response to the block request (receive only, with the metadata arrays).
  platform::Result<std::shared_ptr<KelvorinRows>> receive(Receiver& r, std::uint64_t uRound);
  // The block's rows as host values, into the storage of a block used before when there is one.
  ReceivedItem decode(std::uint64_t uRound, std::shared_ptr<KelvorinRows> rows,
                      std::unique_ptr<DecodedBlock> block);
  // Waits until the receiver has ended; false when ctx ended first.
  bool waitEnded(Receiver& r, const platform::Context& ctx);
  void join();

  BlockStreamPlan m_plan;
  platform::Error m_errStart;  // a receiver could not be started
  platform::Context m_ctx;
  platform::CancelFunc m_cancel;
  // The reading position (round * sessions + index) of the first failure: no receiver asks for
  // a block after it.
  std::atomic<std::uint64_t> m_uFailedAt{UINT64_MAX};
  std::vector<std::unique_ptr<Receiver>> m_aReceivers;
};

}  // namespace kelvorinsql
