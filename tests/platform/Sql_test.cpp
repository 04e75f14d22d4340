/*
 * Runs the database layer's pool, leases, requests and results against an in-memory driver and
 * checks what reached that driver. One FakeState per test is shared by the driver and the
 * connections, statements and results it makes, so counters, injected errors and latches work
 * across them. The request text is the script: parse turns it into a Program, runQuery records the
 * arguments and applies the failures, and FakeRows plays back the rows. Calls that open a
 * CallScope are checked for overlap, and TearDown fails the test if two were inside at once. An
 * Error converts to true when it holds a failure, so EXPECT_FALSE on a call means that it
 * succeeded.
 */
#include "platform/Sql.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sql = platform::sql;
using platform::Context;
using platform::Error;
using platform::ErrorKind;

namespace {

// A gate a fake call can be made to wait at, until the test opens it.
struct Latch {
  // Guards the three flags below. It is separate from the mutex of FakeState, so counters can
  // still be read while a call is held here.
  std::mutex mtx;
  std::condition_variable cv;
  bool bArmed = false;
  bool bEntered = false;
  // Stays true once set, so a latch can hold one call in its life; arming it again after Open
  // would let the call straight through.
  bool bOpen = false;

  void Arm() {
    std::lock_guard<std::mutex> lock(mtx);
    bArmed = true;
  }
  // Disarms the latch before waiting, so just the first call after Arm is held and later ones
  // pass. An unarmed latch costs a call nothing but the lock.
  void PassIfArmed() {
    std::unique_lock<std::mutex> lock(mtx);
    if (!bArmed) return;
    bArmed = false;
    bEntered = true;
    cv.notify_all();
    // The wait gives up the mutex, which WaitEntered and Open need. Testing bOpen also covers an
    // Open that came before the wait began.
    cv.wait(lock, [&] { return bOpen; });
  }
  // Returns once a call is held inside the fake, or at once if one has already arrived. Arm must
  // come before that call starts, otherwise it slips past and this waits forever.
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [&] { return bEntered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mtx);
    bOpen = true;
    cv.notify_all();
  }
};

// What the fake driver is told to do and what it saw.
struct FakeState {
  std::mutex mtx;
  std::deque<Error> aOpenErrors;  // one per Open, in order; success when none is left
  bool bOpenHandsBackConn = false;
  bool bDirect = true;    // the connection runs requests itself, else only prepared ones
  bool bCheckAll = true;  // the connection accepts every argument, else the layer checks
  // The three injected errors are empty by default, which means success. They stay set until a
  // test changes them, so they apply to each later call of their kind.
  Error errRowsClose;
  Error errPing;
  Error errConnClose;
  int nOpens = 0;
  int nConnCloses = 0;
  int nRowsCloses = 0;
  int nStmtCloses = 0;
  // Holds one entry for each request that got as far as runQuery, including those told to fail.
  // Arguments the layer refused earlier leave no entry.
  std::vector<std::vector<sql::NamedValue>> aArgsSeen;

  Latch nextLatch;   // holds a call of Next
  Latch queryLatch;  // holds a request whose text has "block"

  // Calls into one connection must never overlap.
  std::atomic<int> nInside{0};
  // Stays set after the first overlap, so TearDown can report it however long ago it happened.
  std::atomic<bool> bOverlap{false};

  // Runs f under the mutex and returns its result by value, so nothing guarded leaks out by
  // reference. The mutex is not recursive: f must not call Count again.
  template <class F>
  auto Count(F f) {
    std::lock_guard<std::mutex> lock(mtx);
    return f();
  }
};

// Marks a driver call as running for as long as the object lives, early returns included. The
// counter belongs to the FakeState, not to one connection, so a test that used two connections at
// the same time would also be reported.
class CallScope {
 public:
  explicit CallScope(FakeState& st) : m_st(st) {
    // fetch_add returns the count before the addition: 0 for a lone call, 1 or more when another
    // call is still inside.
    if (m_st.nInside.fetch_add(1) != 0) m_st.bOverlap = true;
  }
  ~CallScope() { m_st.nInside.fetch_sub(1); }

 private:
  FakeState& m_st;
};

// The request text programs the fake: "sets=2,0,1" gives three results of 2, 0 and 1 rows;
// "failrow=N" fails the read of row N of the first result; "failstep" fails the step to the next
// result; "fail" and "bad" fail the request (the latter with the bad-connection error);
// "block" holds the request at the query latch.
struct Program {
  // A text without "sets=", such as "insert" or "x", therefore gives one result with one row.
  std::vector<int> anSets{1};
  // Row numbers start at 0, so -1 matches no row and the read does not fail.
  int nFailRow = -1;
  bool bFailStep = false;
  bool bFail = false;
  bool bBad = false;
  bool bBlock = false;
};

// Splits the text at semicolons and skips tokens it does not know, which lets words such as
// "oneinput" pass through to FakeStmt. For example, "sets=3;failrow=1" gives anSets {3} and
// nFailRow 1. The numbers must be valid, since std::stoi throws on anything else.
Program parse(std::string_view sQuery) {
  Program p;
  std::stringstream ss{std::string(sQuery)};
  std::string sTok;
  while (std::getline(ss, sTok, ';')) {
    if (sTok.rfind("sets=", 0) == 0) {
      // Drops the default single result; without this "sets=2,0,1" would give four results instead
      // of three.
      p.anSets.clear();
      std::stringstream ssSets(sTok.substr(5));
      std::string sNum;
      while (std::getline(ssSets, sNum, ',')) p.anSets.push_back(std::stoi(sNum));
    } else if (sTok.rfind("failrow=", 0) == 0) {
      p.nFailRow = std::stoi(sTok.substr(8));
    } else if (sTok == "failstep") {
      p.bFailStep = true;
    } else if (sTok == "fail") {
      p.bFail = true;
    } else if (sTok == "bad") {
      p.bBad = true;
    } else if (sTok == "block") {
      p.bBlock = true;
    }
  }
  return p;
}

// The kind matters here, not the text: the layer retries a lease and gives up a connection on
// ErrorKind::BadConnection, while a plain error causes neither.
Error badConnection() {
  return Error::WithKinds("connection lost", {ErrorKind::BadConnection});
}

class FakeRows : public sql::driver::Rows {
 public:
  FakeRows(std::shared_ptr<FakeState> pState, Program prog)
      : m_pState(std::move(pState)), m_prog(std::move(prog)) {
    // Fills the names at once, because Columns may be asked for before the first row is read.
    setColumns();
  }

  const std::vector<std::string>& Columns() override {
    CallScope scope(*m_pState);
    return m_asColumns;
  }
  Error Next(std::vector<sql::Value>& dest) override {
    CallScope scope(*m_pState);
    // The wait happens inside the CallScope. A held read still counts as running, so any other
    // scoped driver call made in the meantime is caught as an overlap.
    m_pState->nextLatch.PassIfArmed();
    // Tested before the end of the rows, and for the first result alone. With "sets=3;failrow=1"
    // row 0 is delivered and the second read fails; the row number does not move, so a further
    // read would fail again.
    if (m_iSet == 0 && m_iRow == m_prog.nFailRow) return Error::New("row read failed");
    if (m_iRow >= m_prog.anSets[m_iSet]) return platform::ErrEndOfData();
    // The layer has to size the buffer to the two columns before the call, since the writes below
    // index it directly.
    EXPECT_EQ(dest.size(), 2u);
    // Both values are derived from the row number: row 1 gives the integer 1 and the text "r1".
    dest[0].SetInt64(m_iRow);
    dest[1].SetText("r" + std::to_string(m_iRow));
    ++m_iRow;
    return Error();
  }
  Error Close() override {
    CallScope scope(*m_pState);
    // The close is counted even when it returns an injected error, so tests can tell a failed
    // close from one that was not made.
    return m_pState->Count([&] {
      ++m_pState->nRowsCloses;
      return m_pState->errRowsClose;
    });
  }
  bool HasNextResultSet() override {
    CallScope scope(*m_pState);
    // Ignores bFailStep, so "sets=3,1;failstep" first announces a further result and then fails on
    // the step to it.
    return m_iSet + 1 < m_prog.anSets.size();
  }
  Error NextResultSet() override {
    CallScope scope(*m_pState);
    if (m_prog.bFailStep) return Error::New("step failed");
    if (m_iSet + 1 >= m_prog.anSets.size()) return platform::ErrEndOfData();
    ++m_iSet;
    // Row numbers start again at 0 in each result; otherwise the new result would begin at the old
    // position and could look empty.
    m_iRow = 0;
    setColumns();
    return Error();
  }
  std::string ColumnTypeDatabaseTypeName(int i) override { return i == 0 ? "BIGINT" : "VARCHAR"; }
  sql::driver::ColumnLength ColumnTypeLength(int i) override {
    return i == 0 ? sql::driver::ColumnLength{8, false} : sql::driver::ColumnLength{20, true};
  }
  // The first flag says whether the column can be null, the second whether the driver knows.
  // Column 0 is thus known to be not nullable, which differs from unknown.
  sql::driver::ColumnNullable ColumnTypeNullable(int i) override { return {i == 1, true}; }
  sql::driver::ColumnPrecisionScale ColumnTypePrecisionScale(int i) override {
    return i == 0 ? sql::driver::ColumnPrecisionScale{19, 0, true}
                  : sql::driver::ColumnPrecisionScale{};
  }
  sql::ScanType ColumnTypeScanType(int i) override {
    return sql::ScanType::Of(i == 0 ? sql::Kind::Int64 : sql::Kind::Text);
  }

 private:
  // Puts the result's index in the names, n0 and s0 and then n1 and s1, so a test can see that the
  // columns were read anew after a step.
  void setColumns() {
    m_asColumns = {"n" + std::to_string(m_iSet), "s" + std::to_string(m_iSet)};
  }
  std::shared_ptr<FakeState> m_pState;
  Program m_prog;
  std::size_t m_iSet = 0;
  int m_iRow = 0;
  std::vector<std::string> m_asColumns;
};

class FakeExecResult : public sql::driver::ExecResult {
 public:
  platform::Result<std::int64_t> RowsAffected() override { return std::int64_t{42}; }
};

// The order matters: arguments are recorded first, then the request may wait, then it may fail. A
// test can therefore inspect the arguments of a failed request, and a held one has already been
// recorded.
platform::Result<std::shared_ptr<sql::driver::Rows>> runQuery(
    const std::shared_ptr<FakeState>& pState, std::string_view sQuery,
    std::vector<sql::NamedValue>& aArgs) {
  Program prog = parse(sQuery);
  pState->Count([&] {
    pState->aArgsSeen.push_back(aArgs);
    return 0;
  });
  // Needs both the "block" token and an armed latch, so other requests on the connection are not
  // held by accident.
  if (prog.bBlock) pState->queryLatch.PassIfArmed();
  if (prog.bBad) return badConnection();
  if (prog.bFail) return Error::New("request failed");
  return std::shared_ptr<sql::driver::Rows>(std::make_shared<FakeRows>(pState, prog));
}

platform::Result<std::unique_ptr<sql::driver::ExecResult>> runExec(
    const std::shared_ptr<FakeState>& pState, std::string_view sQuery,
    std::vector<sql::NamedValue>& aArgs) {
  // Shares the recording, blocking and failures of a query. The rows it makes are dropped without
  // a Close, so executing does not change nRowsCloses.
  auto r = runQuery(pState, sQuery, aArgs);
  if (!r.ok()) return r.err();
  return std::unique_ptr<sql::driver::ExecResult>(std::make_unique<FakeExecResult>());
}

class FakeStmt : public sql::driver::Stmt {
 public:
  FakeStmt(std::shared_ptr<FakeState> pState, std::string sQuery)
      : m_pState(std::move(pState)), m_sQuery(std::move(sQuery)) {}
  Error Close() override {
    CallScope scope(*m_pState);
    m_pState->Count([&] { return ++m_pState->nStmtCloses; });
    return Error();
  }
  // With -1 the layer runs the statement whatever the number of arguments; "oneinput" asks for
  // exactly one, and the layer then refuses a request with none.
  int NumInput() override { return m_sQuery.find("oneinput") != std::string::npos ? 1 : -1; }
  platform::Result<std::unique_ptr<sql::driver::ExecResult>> ExecContext(
      const Context&, std::vector<sql::NamedValue>& aArgs) override {
    CallScope scope(*m_pState);
    return runExec(m_pState, m_sQuery, aArgs);
  }
  platform::Result<std::shared_ptr<sql::driver::Rows>> QueryContext(
      const Context&, std::vector<sql::NamedValue>& aArgs) override {
    CallScope scope(*m_pState);
    return runQuery(m_pState, m_sQuery, aArgs);
  }

 private:
  std::shared_ptr<FakeState> m_pState;
  std::string m_sQuery;
};

class FakeConn : public sql::driver::Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeState> pState) : m_pState(std::move(pState)) {}

  platform::Result<std::unique_ptr<sql::driver::Stmt>> Prepare(const Context&,
                                                               std::string_view sQuery) override {
    // The text is not parsed here, so a programmed failure shows up when the statement runs, not
    // when it is prepared.
    CallScope scope(*m_pState);
    return std::unique_ptr<sql::driver::Stmt>(
        std::make_unique<FakeStmt>(m_pState, std::string(sQuery)));
  }
  platform::Result<std::unique_ptr<sql::driver::ExecResult>> ExecContext(
      const Context&, std::string_view sQuery, std::vector<sql::NamedValue>& aArgs) override {
    CallScope scope(*m_pState);
    // Returning ErrSkip sends the layer to Prepare instead. It comes before runQuery, so the
    // arguments are recorded once, by the statement's run.
    if (!m_pState->bDirect) return sql::ErrSkip();
    return runExec(m_pState, sQuery, aArgs);
  }
  platform::Result<std::shared_ptr<sql::driver::Rows>> QueryContext(
      const Context&, std::string_view sQuery, std::vector<sql::NamedValue>& aArgs) override {
    CallScope scope(*m_pState);
    if (!m_pState->bDirect) return sql::ErrSkip();
    return runQuery(m_pState, sQuery, aArgs);
  }
  Error Ping(const Context&) override {
    CallScope scope(*m_pState);
    return m_pState->Count([&] { return m_pState->errPing; });
  }
  Error CheckNamedValue(sql::NamedValue&) override {
    CallScope scope(*m_pState);
    // ErrSkip hands the argument back to the layer's default check, which may convert or refuse
    // it.
    return m_pState->bCheckAll ? Error() : sql::ErrSkip();
  }
  Error Close() override {
    CallScope scope(*m_pState);
    return m_pState->Count([&] {
      ++m_pState->nConnCloses;
      return m_pState->errConnClose;
    });
  }

 private:
  std::shared_ptr<FakeState> m_pState;
};

class FakeDriver : public sql::driver::Driver {
 public:
  explicit FakeDriver(std::shared_ptr<FakeState> pState) : m_pState(std::move(pState)) {}
  platform::Result<std::unique_ptr<sql::driver::Conn>> Open(std::string_view sDsn) override {
    EXPECT_EQ(sDsn, "{\"host\":\"h\"}");
    Error err = m_pState->Count([&] {
      ++m_pState->nOpens;
      Error e;
      if (!m_pState->aOpenErrors.empty()) {
        // Taken in order, one per Open. The copy is made before the pop because front returns a
        // reference to the removed element.
        e = m_pState->aOpenErrors.front();
        m_pState->aOpenErrors.pop_front();
      }
      return e;
    });
    if (!err) return std::unique_ptr<sql::driver::Conn>(std::make_unique<FakeConn>(m_pState));
    if (m_pState->bOpenHandsBackConn) {
      // This result carries a connection and an error together, so the layer has something to
      // close although the open failed.
      return {std::unique_ptr<sql::driver::Conn>(std::make_unique<FakeConn>(m_pState)), err};
    }
    return err;
  }

 private:
  std::shared_ptr<FakeState> m_pState;
};

class SqlLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Drivers stay registered for the process; a fresh name keeps repeated runs apart.
    static std::atomic<int> s_nRun{0};
    m_sDriver = std::string("fake.") + info->name() + "." + std::to_string(++s_nRun);
    ASSERT_FALSE(sql::Register(m_sDriver, std::make_shared<FakeDriver>(m_pState)));
  }

  sql::DB openDB() {
    auto r = sql::Open(m_sDriver, "{\"host\":\"h\"}");
    EXPECT_TRUE(r.ok()) << r.err().Text();
    return r.value();
  }

  // Returns an empty lease on failure, so the helper records the failed check without reading a
  // value that is not there.
  sql::Conn lease(const sql::DB& db) {
    auto r = db.Lease(Context::Background());
    EXPECT_TRUE(r.ok()) << r.err().Text();
    return r.ok() ? r.value() : sql::Conn();
  }

  sql::Rows query(const sql::Conn& con, std::string_view sQuery,
                  const Context& ctx = Context::Background()) {
    auto r = con.QueryContext(ctx, sQuery);
    EXPECT_TRUE(r.ok()) << r.err().Text();
    return r.ok() ? r.value() : sql::Rows();
  }

  // Reads one counter under the mutex, so it can be used while another thread is inside the fake
  // or held at a latch.
  int count(int FakeState::*pn) {
    return m_pState->Count([&] { return (*m_pState).*pn; });
  }

  // Runs after the test body has returned, so driver calls made by the destructors of its leases
  // and results are covered too.
  void TearDown() override { EXPECT_FALSE(m_pState->bOverlap) << "calls into one connection overlapped"; }

  std::shared_ptr<FakeState> m_pState = std::make_shared<FakeState>();
  std::string m_sDriver;
};

}  // namespace

TEST_F(SqlLayer, RegistrationIsByNameOnce) {
  Error err = sql::Register(m_sDriver, std::make_shared<FakeDriver>(m_pState));
  EXPECT_EQ(err.Text(), "sql: Register called twice for driver " + m_sDriver);
  // A null driver is refused with an error, not stored for a later Open to trip over.
  EXPECT_TRUE(sql::Register("fake.nil", nullptr));
  auto r = sql::Open("no-such-driver", "");
  EXPECT_EQ(r.err().Text(), "sql: unknown driver \"no-such-driver\"");
  // Opening a pool connects nothing yet.
  openDB();
  EXPECT_EQ(count(&FakeState::nOpens), 0);
}

// The last case shows which errors are retried: the plain one ends the lease after a single open,
// although another error is still queued.
TEST_F(SqlLayer, LeaseRetriesTheBadConnectionErrorThreeAttemptsInAll) {
  struct Case {
    std::vector<Error> aOpenErrors;
    bool bOk;
    int nOpens;
  };
  const Error plain = Error::New("wrong password");
  const Case aCases[] = {
      {{badConnection(), badConnection(), badConnection()}, false, 3},
      {{badConnection(), badConnection()}, true, 3},
      {{plain, badConnection()}, false, 1},
  };
  for (const Case& c : aCases) {
    m_pState->nOpens = 0;
    // Replaces the whole queue, because the plain-error case leaves one entry behind.
    m_pState->aOpenErrors.assign(c.aOpenErrors.begin(), c.aOpenErrors.end());
    sql::DB db = openDB();
    auto r = db.Lease(Context::Background());
    EXPECT_EQ(r.ok(), c.bOk);
    EXPECT_EQ(count(&FakeState::nOpens), c.nOpens);
    if (!c.bOk) {
      // The error of the last attempt is the lease's error.
      EXPECT_TRUE(r.err().SameAs(c.aOpenErrors[c.nOpens - 1]));
    }
    db.Close();
  }
  // A lease under a context that has ended opens nothing.
  m_pState->nOpens = 0;
  // The context ends before the lease is asked for, so the count of opens must stay at 0.
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(openDB().Lease(ctx).err().Text(), "context canceled");
  EXPECT_EQ(count(&FakeState::nOpens), 0);
}

TEST_F(SqlLayer, ConnectionHandedBackWithAnOpenErrorIsClosedAndDropped) {
  m_pState->bOpenHandsBackConn = true;
  // A plain error is not retried, so one open and one close are expected.
  m_pState->aOpenErrors = {Error::New("DATABASE failed")};
  sql::DB db = openDB();
  auto r = db.Lease(Context::Background());
  EXPECT_EQ(r.err().Text(), "DATABASE failed");
  EXPECT_EQ(count(&FakeState::nConnCloses), 1);
}

TEST_F(SqlLayer, RequestsTakeNoArgumentsOneRowOrOneArgumentHoldingABatch) {
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  query(con, "sets=0").Close();
  ASSERT_TRUE(con.QueryContext(Context::Background(), "sets=0",
                               {sql::Value::Int32(7), sql::Value(), sql::Value::Text("ab")})
                  .ok());
  // Each row is a list of its own. The batch is wrapped in one more list below, which makes it a
  // single argument instead of two.
  sql::List batch{sql::Value::List({sql::Value::Int64(1), sql::Value::Text("a")}),
                  sql::Value::List({sql::Value::Int64(2), sql::Value()})};
  auto re = con.ExecContext(Context::Background(), "insert", {sql::Value::List(batch)});
  ASSERT_TRUE(re.ok()) << re.err().Text();
  EXPECT_EQ(*re.value().RowsAffected(), 42);

  // Entry 0 is the request without arguments, entry 1 the row of three values and entry 2 the
  // batch. Ordinals count from 1, not from 0.
  const auto& aSeen = m_pState->aArgsSeen;
  ASSERT_EQ(aSeen.size(), 3u);
  EXPECT_TRUE(aSeen[0].empty());
  ASSERT_EQ(aSeen[1].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(aSeen[1][i].nOrdinal, i + 1);
  // The driver accepts every value itself, so none is converted on the way.
  EXPECT_EQ(aSeen[1][0].value, sql::Value::Int32(7));
  EXPECT_TRUE(aSeen[1][1].value.IsNull());
  ASSERT_EQ(aSeen[2].size(), 1u);
  EXPECT_EQ(aSeen[2][0].value, sql::Value::List(batch));
}

TEST_F(SqlLayer, DefaultArgumentCheckWidensIntegersAndRefusesOtherKinds) {
  m_pState->bCheckAll = false;
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  ASSERT_TRUE(con.QueryContext(Context::Background(), "sets=0",
                               {sql::Value::Int16(-2), sql::Value::Double(0.5)})
                  .ok());
  // The 16-bit -2 arrives as a 64-bit -2, while the double is passed on unchanged.
  EXPECT_EQ(m_pState->aArgsSeen[0][0].value, sql::Value::Int64(-2));
  EXPECT_EQ(m_pState->aArgsSeen[0][1].value, sql::Value::Double(0.5));

  // The first argument is fine and the second is not, hence $2 in the message. The request is
  // refused before it reaches the driver, so the record keeps its single entry.
  auto r = con.QueryContext(Context::Background(), "sets=0",
                            {sql::Value::Int64(1), sql::Value::List({})});
  EXPECT_EQ(r.err().Text(), "sql: converting argument $2 type: unsupported type list");
  EXPECT_EQ(m_pState->aArgsSeen.size(), 1u);
  // A refused argument is no reason to give up the connection.
  EXPECT_FALSE(con.PingContext(Context::Background()));
}

TEST_F(SqlLayer, RowsStepThroughRowsAndResultSetsAndCloseAtTheEnd) {
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  sql::Rows rows = query(con, "sets=2,0,1");

  EXPECT_EQ(*rows.Columns(), (std::vector<std::string>{"n0", "s0"}));
  auto types = rows.ColumnTypes();
  ASSERT_TRUE(types.ok());
  ASSERT_EQ(types->size(), 2u);
  const sql::ColumnType& c0 = (*types)[0];
  const sql::ColumnType& c1 = (*types)[1];
  EXPECT_EQ(c0.sName, "n0");
  EXPECT_EQ(c0.sDatabaseTypeName, "BIGINT");
  // Length and flag are passed through separately: the fake reports 8 along with a false flag, and
  // the layer keeps both.
  EXPECT_EQ(c0.nLength, 8);
  EXPECT_FALSE(c0.bHasLength);
  EXPECT_FALSE(c0.bNullable);
  EXPECT_TRUE(c0.bHasNullable);
  EXPECT_TRUE(c0.bHasPrecisionScale);
  EXPECT_EQ(c0.nPrecision, 19);
  EXPECT_EQ(c0.scanType, sql::ScanType::Of(sql::Kind::Int64));
  EXPECT_EQ(c1.sDatabaseTypeName, "VARCHAR");
  EXPECT_EQ(c1.nLength, 20);
  EXPECT_TRUE(c1.bHasLength);
  EXPECT_TRUE(c1.bNullable);
  EXPECT_FALSE(c1.bHasPrecisionScale);
  EXPECT_EQ(c1.scanType, sql::ScanType::Of(sql::Kind::Text));

  // An open result has no current row until Next has succeeded.
  EXPECT_EQ(rows.Values().err().Text(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows.Next());
  ASSERT_TRUE(rows.Next());
  // Two reads were made, so the current row is row 1. Reading its values does not use it up: Scan
  // below returns the same row.
  auto values = rows.Values();
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0], sql::Value::Int64(1));
  std::vector<sql::Value> aScanned;
  EXPECT_FALSE(rows.Scan(aScanned));
  EXPECT_EQ(aScanned[1], sql::Value::Text("r1"));

  // The first result ran out but more follow: the result stays open.
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Err());
  EXPECT_EQ(count(&FakeState::nRowsCloses), 0);

  // The step is needed even though the rows ran out; Next does not cross into the following result
  // by itself. The second result is empty, so its first Next is already false.
  ASSERT_TRUE(rows.NextResultSet());
  EXPECT_EQ(*rows.Columns(), (std::vector<std::string>{"n1", "s1"}));
  EXPECT_FALSE(rows.Next());
  ASSERT_TRUE(rows.NextResultSet());
  EXPECT_TRUE(rows.Next());
  EXPECT_EQ(count(&FakeState::nRowsCloses), 0);
  // The last result ran out: the layer closes it by itself, once.
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Err());
  EXPECT_EQ(count(&FakeState::nRowsCloses), 1);
  // After the automatic close, further calls are harmless: steps and reads return false, Close
  // reports success, and the driver sees no second close.
  EXPECT_FALSE(rows.NextResultSet());
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Close());
  EXPECT_FALSE(rows.Close());
  EXPECT_EQ(count(&FakeState::nRowsCloses), 1);
  EXPECT_EQ(rows.Columns().err().Text(), "sql: Rows are closed");
  EXPECT_EQ(rows.Values().err().Text(), "sql: Rows are closed");
}

// Covers the ways a result closes without Close being called. In the first case there is no
// further result, so the step closes it without an error even though its one row was not read.
TEST_F(SqlLayer, RowsCloseWhenStepOrReadEndsOrFails) {
  struct Case {
    const char* pcQuery;
    bool bReadFirst;   // read the rows, else step to the next result at once
    const char* pcErr;  // what Err reports afterwards; empty for none
  };
  const Case aCases[] = {
      {"sets=1", false, ""},
      {"sets=3,1;failstep", false, "step failed"},
      {"sets=3;failrow=1", true, "row read failed"},
  };
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  int nCloses = 0;
  for (const Case& c : aCases) {
    sql::Rows rows = query(con, c.pcQuery);
    if (c.bReadFirst) {
      EXPECT_TRUE(rows.Next());
      EXPECT_FALSE(rows.Next());
    } else {
      EXPECT_FALSE(rows.NextResultSet());
    }
    EXPECT_EQ(rows.Err().Text(), c.pcErr) << c.pcQuery;
    // The driver's counter runs on through the cases, so the expected number grows by one for
    // each.
    EXPECT_EQ(count(&FakeState::nRowsCloses), ++nCloses) << c.pcQuery;
    EXPECT_FALSE(rows.NextResultSet());
    EXPECT_FALSE(rows.Close());
    EXPECT_EQ(count(&FakeState::nRowsCloses), nCloses);
    if (*c.pcErr) {
      // After a failure, Values reports that failure instead of the general message about closed
      // rows.
      EXPECT_EQ(rows.Values().err().Text(), c.pcErr);
    }
  }
}

// Whoever causes the close learns of its failure: an explicit Close returns it once, while a close
// made by Next at the end has no return value for it, so Err reports it.
TEST_F(SqlLayer, FailedResultCloseIsReportedOnceAndByErr) {
  m_pState->errRowsClose = Error::New("spool release failed");
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  sql::Rows rows = query(con, "sets=1");
  EXPECT_EQ(rows.Close().Text(), "spool release failed");
  EXPECT_FALSE(rows.Close());
  sql::Rows autoClosed = query(con, "sets=0");
  EXPECT_FALSE(autoClosed.Next());
  EXPECT_EQ(autoClosed.Err().Text(), "spool release failed");
}

TEST_F(SqlLayer, PreparedStatementsRunWhenTheConnectionSkipsDirectRequests) {
  m_pState->bDirect = false;
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  auto re = con.ExecContext(Context::Background(), "sets=0");
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(*re->RowsAffected(), 42);
  // Nothing of an executed statement outlives the call, so it is closed before ExecContext
  // returns.
  EXPECT_EQ(count(&FakeState::nStmtCloses), 1);

  sql::Rows rows = query(con, "sets=1");
  EXPECT_TRUE(rows.Next());
  EXPECT_EQ(count(&FakeState::nStmtCloses), 1);  // the statement lives as long as its rows
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(count(&FakeState::nStmtCloses), 2);

  // The count is checked after preparing, so a refused run still has to close its statement.
  auto rBad = con.QueryContext(Context::Background(), "oneinput");
  EXPECT_EQ(rBad.err().Text(), "sql: expected 1 arguments, got 0");
  EXPECT_EQ(count(&FakeState::nStmtCloses), 3);
}

TEST_F(SqlLayer, ReleasedConnectionsGoBackToThePoolAndThePoolClosesThem) {
  m_pState->errConnClose = Error::New("logoff failed");
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  {
    // A result dropped without a close is closed, and gives the lease back.
    sql::Rows rows = query(con, "sets=2");
  }
  EXPECT_EQ(count(&FakeState::nRowsCloses), 1);
  EXPECT_FALSE(con.Close());
  EXPECT_TRUE(con.Close().SameAs(platform::ErrConnectionClosed()));
  EXPECT_TRUE(con.PingContext(Context::Background()).SameAs(platform::ErrConnectionClosed()));

  // The second lease gets the pooled connection back, which is why the number of opens stays at 1.
  sql::Conn again = lease(db);
  EXPECT_EQ(count(&FakeState::nOpens), 1);
  EXPECT_FALSE(again.Close());
  EXPECT_EQ(count(&FakeState::nConnCloses), 0);
  // Releasing a lease does not close the driver's connection, so the injected logoff error first
  // appears when the pool closes. A second Close has nothing left to do and succeeds.
  EXPECT_EQ(db.Close().Text(), "logoff failed");
  EXPECT_EQ(count(&FakeState::nConnCloses), 1);
  EXPECT_FALSE(db.Close());
  EXPECT_TRUE(db.Lease(Context::Background()).err().SameAs(sql::ErrDatabaseClosed()));
}

// The result keeps the connection alive after both the lease and the pool are closed. New requests
// are refused at once, but the driver's connection goes only with the last open result.
TEST_F(SqlLayer, OpenResultsKeepTheLease) {
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  sql::Rows rows = query(con, "sets=3");
  EXPECT_FALSE(con.Close());
  EXPECT_TRUE(con.QueryContext(Context::Background(), "sets=1")
                  .err()
                  .SameAs(platform::ErrConnectionClosed()));
  EXPECT_FALSE(db.Close());
  // Neither the lease's end nor the pool's close took the connection from under the result.
  EXPECT_EQ(count(&FakeState::nConnCloses), 0);
  EXPECT_TRUE(rows.Next());
  EXPECT_FALSE(rows.Close());
  EXPECT_EQ(count(&FakeState::nConnCloses), 1);
}

TEST_F(SqlLayer, BadConnectionErrorDiscardsTheLease) {
  enum Trigger { Query, Exec, Ping, ResultClose };
  for (Trigger t : {Query, Exec, Ping, ResultClose}) {
    SCOPED_TRACE(t);
    // Sets or clears both errors on each pass, so nothing is left over from the trigger before.
    m_pState->errPing = t == Ping ? badConnection() : Error();
    m_pState->errRowsClose = t == ResultClose ? badConnection() : Error();
    m_pState->nConnCloses = 0;
    sql::DB db = openDB();
    sql::Conn con = lease(db);
    // Opened before the trigger, so each pass proves that giving up the lease does not cut off a
    // result already being read.
    sql::Rows open = query(con, "sets=1");  // a result that is still open when it happens
    Error err;
    switch (t) {
      case Query: err = con.QueryContext(Context::Background(), "bad").err(); break;
      case Exec: err = con.ExecContext(Context::Background(), "bad").err(); break;
      case Ping: err = con.PingContext(Context::Background()); break;
      // Closes a second result, not the open one, so the failure comes from elsewhere on the same
      // connection.
      case ResultClose: err = query(con, "sets=1").Close(); break;
    }
    EXPECT_TRUE(err.Is(ErrorKind::BadConnection));
    EXPECT_TRUE(con.QueryContext(Context::Background(), "sets=1")
                    .err()
                    .SameAs(platform::ErrConnectionClosed()));
    EXPECT_TRUE(con.ExecContext(Context::Background(), "x").err().SameAs(platform::ErrConnectionClosed()));
    EXPECT_TRUE(con.PingContext(Context::Background()).SameAs(platform::ErrConnectionClosed()));
    // The open result is still served; the connection goes once it closes.
    EXPECT_TRUE(open.Next());
    EXPECT_EQ(count(&FakeState::nConnCloses), 0);
    open.Close();
    EXPECT_EQ(count(&FakeState::nConnCloses), 1);
    // The lease already ended with the bad connection, so closing it reports that, and the pool
    // must not close the connection a second time.
    EXPECT_TRUE(con.Close().SameAs(platform::ErrConnectionClosed()));
    EXPECT_FALSE(db.Close());
    EXPECT_EQ(count(&FakeState::nConnCloses), 1);
  }
}

TEST_F(SqlLayer, OtherFailuresKeepTheLease) {
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  // A plain error says nothing about the connection, so the same lease answers a ping and a new
  // query afterwards.
  EXPECT_EQ(con.QueryContext(Context::Background(), "fail").err().Text(), "request failed");
  EXPECT_FALSE(con.PingContext(Context::Background()));
  EXPECT_TRUE(query(con, "sets=1").Next());
}

TEST_F(SqlLayer, CancellingTheRequestContextClosesItsOpenResults) {
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  auto [ctxOther, cancelOther] = platform::WithCancel(Context::Background());
  // The four results differ in state and context when the cancel comes: one unread, one between
  // two results, one already finished and one under another context. Just the first two may be
  // closed by it, which takes the count from 1 to 3.
  sql::Rows unread = query(con, "sets=2,1", ctx);
  sql::Rows steppedPastEnd = query(con, "sets=0,1", ctx);
  sql::Rows finished = query(con, "sets=0", ctx);
  sql::Rows other = query(con, "sets=2", ctxOther);
  EXPECT_FALSE(steppedPastEnd.Next());  // rows ran out, a further result follows
  EXPECT_FALSE(finished.Next());        // closed at its end before the cancel
  EXPECT_EQ(count(&FakeState::nRowsCloses), 1);

  cancel();
  // No call was running, so both were closed before cancel returned.
  EXPECT_EQ(count(&FakeState::nRowsCloses), 3);
  // Repeats the calls after the close, since neither a further read nor a step may replace the
  // cancel error that Err reports.
  for (const sql::Rows& rows : {unread, steppedPastEnd}) {
    EXPECT_FALSE(rows.Next());
    EXPECT_EQ(rows.Err().Text(), "context canceled");
    EXPECT_TRUE(rows.Err().Is(ErrorKind::Canceled));
    EXPECT_FALSE(rows.NextResultSet());
    EXPECT_EQ(rows.Err().Text(), "context canceled");
    EXPECT_EQ(rows.ColumnTypes().err().Text(), "context canceled");
    EXPECT_FALSE(rows.Close());
  }
  // Its rows ended before the cancel, so it keeps its clean end and does not turn into a canceled
  // one.
  EXPECT_FALSE(finished.Err());
  EXPECT_TRUE(other.Next());
  EXPECT_EQ(count(&FakeState::nRowsCloses), 3);

  // A request that returns under a context that has ended already gives a closed result.
  sql::Rows late = query(con, "sets=1", ctx);
  // The fake did return rows, and the layer closed them before handing the result over: 3 closes
  // so far and this one make 4.
  EXPECT_EQ(count(&FakeState::nRowsCloses), 4);
  EXPECT_FALSE(late.Next());
  EXPECT_EQ(late.Err().Text(), "context canceled");

  // Results opened on a context that ends by its deadline close the same way.
  auto [ctxShort, cancelShort] = platform::WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  sql::Rows timed = query(con, "sets=1", ctxShort);
  // Lets the deadline pass before the first read; otherwise that read could still succeed.
  ctxShort.Wait();
  EXPECT_FALSE(timed.Next());
  EXPECT_EQ(timed.Err().Text(), "context deadline exceeded");
}

TEST_F(SqlLayer, CancelWhileTheHostWaitsInNextClosesOnceTheFetchReturns) {
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  sql::Rows rows = query(con, "sets=5", ctx);
  // Must come before the thread starts, or its read could pass the latch unheld and WaitEntered
  // would not return.
  m_pState->nextLatch.Arm();
  bool bGotRow = false;
  std::thread host([&] { bGotRow = rows.Next(); });
  // From here the read is certain to be inside the driver, so the cancel below meets a running
  // call.
  m_pState->nextLatch.WaitEntered();

  cancel();  // returns at once: the fetch on the connection is not interrupted
  EXPECT_EQ(count(&FakeState::nRowsCloses), 0);
  m_pState->nextLatch.Open();
  host.join();

  // The fetch had succeeded, so Next still returns true, but the close follows directly and the
  // row can no longer be read. The plain bool may be read here because join orders it after the
  // thread's write.
  EXPECT_TRUE(bGotRow);
  EXPECT_EQ(count(&FakeState::nRowsCloses), 1);
  EXPECT_EQ(rows.Values().err().Text(), "context canceled");
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Err().Text(), "context canceled");
  EXPECT_FALSE(rows.Close());
  EXPECT_EQ(count(&FakeState::nRowsCloses), 1);
}

// Here the running call belongs to a different request. The canceled result is idle, yet its close
// uses the same connection and has to wait until that request returns.
TEST_F(SqlLayer, CloseFromACancelWaitsForTheRequestRunningOnTheConnection) {
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  sql::Rows open = query(con, "sets=1", ctx);
  m_pState->queryLatch.Arm();
  sql::Rows second;
  // This request runs under the background context, so the cancel does not touch it and its row is
  // readable afterwards.
  std::thread host([&] { second = query(con, "block;sets=1"); });
  m_pState->queryLatch.WaitEntered();

  cancel();
  EXPECT_EQ(count(&FakeState::nRowsCloses), 0);
  m_pState->queryLatch.Open();
  host.join();

  // The thread finishing its request leaves the close already done, without another call from the
  // test.
  EXPECT_EQ(count(&FakeState::nRowsCloses), 1);
  EXPECT_EQ(open.Err().Text(), "context canceled");
  EXPECT_TRUE(second.Next());
}

// Races a cancel against a reader again and again. The outcome of a round may vary, so the checks
// accept either ending; the overlap check in TearDown is what catches two calls meeting on the
// connection.
TEST_F(SqlLayer, ConcurrentCancelsAndReadsNeverOverlapOnTheConnection) {
  sql::DB db = openDB();
  sql::Conn con = lease(db);
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    // A thousand rows give the cancel a good chance to land in the middle of the reads.
    sql::Rows rows = query(con, "sets=1000", ctx);
    std::thread canceller([cancel = cancel] { cancel(); });
    int nRows = 0;
    while (rows.Next()) ++nRows;
    // Joined before the error is read, so the cancel has finished and the outcome of the round is
    // settled.
    canceller.join();
    // Either the cancel closed the result, or the rows ran out first.
    if (Error err = rows.Err()) {
      EXPECT_EQ(err.Text(), "context canceled");
    } else {
      EXPECT_EQ(nRows, 1000);
    }
    EXPECT_FALSE(rows.Close());
  }
  // One close per round, whichever side made it: 50 rounds, 50 closes.
  EXPECT_EQ(count(&FakeState::nRowsCloses), 50);
}
