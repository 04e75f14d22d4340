#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "requests/KelvorinRows.h"
#include "requests/KelvorinStatement.h"
#include "requests/ServerSession.h"

namespace kelvorinsql {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using platform::sql::NamedValue;
using platform::sql::Value;

// Bytes that differ from chunk to chunk, so that a chunk out of place shows in the digest.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A temporary folder for the files that the server asks for.
class TempDir {
 public:
  TempDir() {
    std::string s = (std::filesystem::temp_directory_path() / "kv-elicit-XXXXXX").string();
    m_sPath = ::mkdtemp(s.data()) != nullptr ? s : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_sPath, ec);
  }
  std::string write(const std::string& sName, std::string_view sContent) const {
    std::string sPath = m_sPath + "/" + sName;
    std::ofstream(sPath, std::ios::binary) << sContent;
    return sPath;
  }
  const std::string& path() const { return m_sPath; }

 private:
  std::string m_sPath;
};

class ElicitTest : public kvtest::ServerSessionTest {
 protected:
  // uUsing: the server's largest USING data; uRequest: its largest request.
  kelvorinConnection& open(const std::string& sScenario, std::uint32_t uUsing, std::uint32_t uRequest = 1000000) {
    auto cfg = kvtest::serverLimits(uRequest);
    cfg->M_uMaxUsingDataSizeInBytes = uUsing;
    return ServerSessionTest::open(sScenario, ConParams(), cfg);
  }
  void finish() { closeAndCheck(); }

  // A script of nFailures Starts that each fail with a duplicate row, then one request whose
  // deferred value the server asks for.
  static std::string failingStartsThenElicit(int nFailures) {
    Json jSteps = Json::array();
    for (int i = 0; i < nFailures; ++i) {
      jSteps.push_back({{"recv", {{"label", "start"}, {"expect", {{"kind", "Start"}}}}}});
      jSteps.push_back(
          {{"send", {{"parcels", Json::array({{{"failure", {{"code", 2801}, {"text", "Duplicate row"}}}}})}}}});
    }
    jSteps.push_back({{"call", {{"module", "request_peer"}, {"function", "elicit_data"}, {"args", Json::object()}}}});
    jSteps.push_back({{"expect_closed", Json::object()}});
    return Json{{"steps", jSteps}}.dump();
  }

  platform::Error exec(std::string_view sSQL, std::vector<Value> aValues = {},
                       const platform::Context& ctx = platform::Context::Background()) {
    std::vector<NamedValue> aArgs;
    for (std::size_t i = 0; i < aValues.size(); ++i) {
      aArgs.push_back(NamedValue{"", static_cast<int>(i + 1), std::move(aValues[i])});
    }
    return ServerSessionTest::exec(sSQL, std::move(aArgs), ctx);
  }
};

// A deferred value goes in chunks of the server's USING size less 100 bytes, the first with the
// 8 zero bytes in front; every chunk but the last is acknowledged before the next is sent.
TEST_F(ElicitTest, DeferredValuesAreSentInAcknowledgedChunks) {
  struct Case {
    const char* sName;
    std::uint32_t uUsing;
    std::size_t nLength;
    bool bBytes;
    std::vector<int> anChunks;  // parcel body lengths
  };
  const Case aCases[] = {
      {"a text in three and a half chunks", 10100, 35000, false, {10008, 10000, 10000, 5000}},
      {"an exact multiple ends with its last full chunk", 10100, 40000, false, {10008, 10000, 10000, 10000}},
      {"a byte string as BLOB", 40100, 64001, true, {40008, 24001}},
      {"one chunk over 64 KiB takes the long parcel header", 1000000, 70000, false, {70008}},
      // A small limit is kept: no floor overrides it.
      {"a server limit of 500 bytes", 500, 33000, false, {}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    kelvorinConnection& con = open(kvtest::requestPeerScenario("elicit_data", Json::object()), c.uUsing);
    const std::string sData = pattern(c.nLength);
    Value v = c.bBytes ? Value::Bytes(std::vector<std::uint8_t>(sData.begin(), sData.end())) : Value::Text(sData);
    platform::Error err = exec("INSERT INTO t VALUES (?)", {std::move(v)});
    EXPECT_FALSE(err) << err.Text();
    finish();
    auto events = m_server->Events("elicit_data");
    ASSERT_EQ(events.size(), 1u);
    const Json& e = events[0];
    EXPECT_EQ(e["length"], c.nLength);
    EXPECT_EQ(e["sha256"], kvtest::sha256Hex(sData));
    EXPECT_TRUE(e["prefix_ok"].get<bool>());
    auto anChunks = e["chunks"].get<std::vector<int>>();
    if (!c.anChunks.empty()) {
      EXPECT_EQ(anChunks, c.anChunks);
    } else {
      ASSERT_EQ(anChunks.size(), 83u);
      EXPECT_EQ(anChunks.front(), 400 + 8);
      EXPECT_EQ(anChunks[1], 400);
      EXPECT_EQ(anChunks.back(), 200);
    }
    // A chunk parcel takes the long header only when its body needs it.
    EXPECT_EQ(e["aph"][0].get<bool>(), anChunks.front() + 4 > 65535);
    // The value went to the server once: the connection keeps nothing of it.
    EXPECT_TRUE(con.m_mapDeferredLobs.empty());
  }
}

// No value can go: a token the connection does not hold, or a USING limit of 100 bytes or less
// (the chunk reserve leaves no room). The server gets one last chunk of only the 8 zero bytes;
// its failure carries the reason as cause, and a success is no success.
TEST_F(ElicitTest, ValuesThatCannotGoEndTheUploadWithAnError) {
  struct Case {
    const char* sName;
    std::uint32_t uUsing;
    Json jTokens;  // null: the row's own
    bool bServerFails;
    const char* sReason;
  };
  const std::string sUnknown = "The database asked for deferred LOB token 999, which this connection does not hold";
  const std::string sNoRoom =
      "The Kelvorin Database's maximum USING data size of 100 bytes leaves no room for the data it asked for";
  const Case aCases[] = {
      {"an unknown token, the server fails", 10100, {999}, true, sUnknown.c_str()},
      {"an unknown token, the server takes the empty value", 10100, {999}, false, sUnknown.c_str()},
      {"a limit of 100 bytes, the server fails", 100, nullptr, true, sNoRoom.c_str()},
      {"a limit of 100 bytes, the server takes the empty value", 100, nullptr, false, sNoRoom.c_str()},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    Json jArgs = Json::object();
    if (!c.jTokens.is_null()) jArgs["tokens"] = c.jTokens;
    if (c.bServerFails) jArgs["fail"] = {3706, "No value arrived"};
    kelvorinConnection& con = open(kvtest::requestPeerScenario("elicit_data", jArgs), c.uUsing);
    platform::Error err = exec("INSERT INTO t VALUES (?)", {Value::Text(pattern(33000))});
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr(c.sReason));
    if (c.bServerFails) {
      EXPECT_EQ(con.getErrorCode(err), 3706);
      EXPECT_THAT(err.Text(), HasSubstr(std::string("Caused by [Version ")));
    } else {
      EXPECT_EQ(con.getErrorCode(err), 0);
    }
    // The row's own value was not asked for (or not sent): it is not kept either.
    EXPECT_TRUE(con.m_mapDeferredLobs.empty());
    finish();
    auto events = m_server->Events("elicit_data");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["chunks"], Json::parse("[8]"));
    EXPECT_TRUE(events[0]["prefix_ok"].get<bool>());
  }
}

// Deferred values of a request that ends before the server asks for them go with the request: a
// connection that keeps failing on a CLOB column does not grow. A value that is asked for still
// goes whole.
TEST_F(ElicitTest, ValuesTheServerDidNotAskForGoWithTheirRequest) {
  kelvorinConnection& con = open(failingStartsThenElicit(5), 10100);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    platform::Error err = exec("INSERT INTO t VALUES (?)", {Value::Text(pattern(40000))});
    EXPECT_EQ(con.getErrorCode(err), 2801);
    EXPECT_TRUE(con.m_mapDeferredLobs.empty());
  }
  // A batch whose second row fails validation after the first row's value was registered: nothing
  // is sent, and nothing stays.
  platform::sql::List aRows;
  aRows.push_back(Value::List({Value::Text(pattern(40000)), Value::Int32(1)}));
  aRows.push_back(Value::List({Value::Text(pattern(40000))}));
  EXPECT_TRUE(exec("INSERT INTO t VALUES (?, ?)", {Value::List(std::move(aRows))}));
  EXPECT_TRUE(con.m_mapDeferredLobs.empty());

  const std::string sData = pattern(40000);
  platform::Error err = exec("INSERT INTO t VALUES (?)", {Value::Text(sData)});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(con.m_mapDeferredLobs.empty());
  finish();
  auto events = m_server->Events("elicit_data");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["length"], 40000);
  EXPECT_EQ(events[0]["sha256"], kvtest::sha256Hex(sData));
}

TEST_F(ElicitTest, MissingAcknowledgementsAndCancellation) {
  {
    SCOPED_TRACE("the server answers a chunk without acknowledging it");
    kelvorinConnection& con = open(kvtest::requestPeerScenario("elicit_data", {{"acknowledge", false}}), 10100);
    platform::Error err = exec("INSERT INTO t VALUES (?)", {Value::Text(pattern(35000))});
    EXPECT_THAT(err.Text(), HasSubstr("The Kelvorin Database did not provide expected Received Elicit Data parcel"));
    EXPECT_EQ(con.getErrorCode(err), 0);
    finish();
  }
  {
    SCOPED_TRACE("cancelled before the second chunk: an abort, and error 530");
    kelvorinConnection& con = open(kvtest::requestPeerScenario("elicit_data", {{"gate_after_chunk", 1}}), 10100);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::thread canceller = cancelAtGate(cancel);
    platform::Error err = exec("INSERT INTO t VALUES (?)", {Value::Text(pattern(35000))}, ctx);
    canceller.join();
    EXPECT_EQ(con.getErrorCode(err), 530);
    finish();
    auto aborts = m_server->Events("abort");
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0]["flavor"], 40);  // the abort form used while data is elicited
    EXPECT_THAT(m_server->Events("elicit_data"), IsEmpty());
  }
}

// A send-only request's deferred values wait for the receive-only request that reads its
// response, and go when that one has ended: pairs that fail leave nothing behind, and a value that
// the server asks for through the receive-only request still goes whole.
TEST_F(ElicitTest, SendOnlyValuesGoWithTheirReceiveOnlyRequest) {
  kelvorinConnection& con = open(failingStartsThenElicit(3), 10100);
  const std::string sSend = "{fn kelvorin_provide(REQUEST_SCOPE_SEND_ONLY)}INSERT INTO t VALUES (?)";
  const std::string sReceive = "{fn kelvorin_provide(REQUEST_SCOPE_RECEIVE_ONLY)}";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    platform::Error err = exec(sSend, {Value::Text(pattern(40000))});
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(con.m_mapDeferredLobs.size(), 1u);  // the server may still ask for it
    EXPECT_EQ(con.getErrorCode(exec(sReceive)), 2801);
    EXPECT_TRUE(con.m_mapDeferredLobs.empty());
  }
  const std::string sData = pattern(40000);
  platform::Error err = exec(sSend, {Value::Text(sData)});
  EXPECT_FALSE(err) << err.Text();
  err = exec(sReceive);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(con.m_mapDeferredLobs.empty());
  finish();
  auto events = m_server->Events("elicit_data");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["length"], 40000);
  EXPECT_EQ(events[0]["sha256"], kvtest::sha256Hex(sData));
}

// A receive-only request that ends before it reads anything (its time runs out, or it is
// cancelled) keeps the connection, and the responses are still due: the values of the send-only
// requests stay registered, and the receive-only requests that read the responses later answer
// the server's asks with the whole values, each its own. On a connection that is given up
// nothing stays.
TEST_F(ElicitTest, SendOnlyValuesOutliveAReceiveOnlyRequestThatEndsEarly) {
  const std::string sSend =
      "{fn kelvorin_provide(REQUEST_SCOPE_SEND_ONLY)}INSERT INTO t VALUES (?)";
  const std::string sReceive = "{fn kelvorin_provide(REQUEST_SCOPE_RECEIVE_ONLY)}";
  const std::string asData[] = {pattern(40000), pattern(40001).substr(1)};
  enum class End { Timeout, Cancel, ConnectionLost };
  for (const End end : {End::Timeout, End::Cancel, End::ConnectionLost}) {
    SCOPED_TRACE(static_cast<int>(end));
    Json jSteps = Json::array();
    if (end == End::ConnectionLost) {
      for (int i = 0; i < 2; ++i) {
        jSteps.push_back({{"recv", {{"label", "start"}, {"expect", {{"kind", "Start"}}}}}});
      }
      jSteps.push_back({{"close", Json::object()}});
    } else {
      // The server answers the two requests in turn, once the early end is over.
      jSteps.push_back({{"call",
                         {{"module", "request_peer"},
                          {"function", "elicit_data"},
                          {"args", {{"queued", 2}, {"gate_first", true}}}}}});
      jSteps.push_back({{"expect_closed", Json::object()}});
    }
    kelvorinConnection& con = open(Json{{"steps", jSteps}}.dump(), 10100);
    for (const std::string& sData : asData) {
      platform::Error err = exec(sSend, {Value::Text(sData)});
      EXPECT_FALSE(err) << err.Text();
    }
    ASSERT_EQ(con.m_mapDeferredLobs.size(), 2u);
    platform::Error err;
    if (end == End::Cancel) {
      auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
      std::thread canceller([this, fCancel = cancel] {
        if (m_server->WaitEvent("gate")) fCancel();
      });
      err = exec(sReceive, {}, ctx);
      canceller.join();
      EXPECT_EQ(con.getErrorCode(err), 530) << err.Text();
    } else if (end == End::Timeout) {
      auto [ctx, cancel] =
          platform::WithTimeout(platform::Context::Background(), std::chrono::milliseconds(300));
      err = exec(sReceive, {}, ctx);
      cancel();
      EXPECT_EQ(con.getErrorCode(err), 531) << err.Text();
    } else {
      EXPECT_TRUE(exec(sReceive));
      EXPECT_TRUE(con.m_mapDeferredLobs.empty());
      EXPECT_TRUE(con.m_aSendOnlyLobTokens.empty());
      finish();
      continue;
    }
    EXPECT_EQ(con.m_mapDeferredLobs.size(), 2u);
    m_server->Release();
    for (int i = 0; i < 2; ++i) {
      err = exec(sReceive);
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_TRUE(con.m_mapDeferredLobs.empty());
    EXPECT_TRUE(con.m_aSendOnlyLobTokens.empty());
    finish();
    auto events = m_server->Events("elicit_data");
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(events[i]["token"], i + 1);
      EXPECT_EQ(events[i]["length"], asData[i].size());
      EXPECT_EQ(events[i]["sha256"], kvtest::sha256Hex(asData[i]));
    }
  }
}

// A cancel while a receive-only request uploads the value of the first of two pipelined send-only
// requests aborts the request whose value is going up, not the last one issued: the server's
// answers to that request keep the connection in step, and the next receive-only request reads
// the second response and sends its value whole.
TEST_F(ElicitTest, CancelDuringAReceiveOnlyUploadAbortsTheRequestBeingUploaded) {
  const std::string sSend = "{fn kelvorin_provide(REQUEST_SCOPE_SEND_ONLY)}INSERT INTO t VALUES (?)";
  const std::string sReceive = "{fn kelvorin_provide(REQUEST_SCOPE_RECEIVE_ONLY)}";
  const std::string asData[] = {pattern(40000), pattern(40001).substr(1)};
  kelvorinConnection& con = open(
      kvtest::requestPeerScenario("elicit_data", {{"queued", 2}, {"gate_after_chunk", 1}}), 10100);
  std::uint32_t auRequests[2] = {};
  for (int i = 0; i < 2; ++i) {
    platform::Error err = exec(sSend, {Value::Text(asData[i])});
    EXPECT_FALSE(err) << err.Text();
    auRequests[i] = con.m_uCurrentRequestNumber.load();
  }
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread canceller = cancelAtGate(cancel);
  platform::Error err = exec(sReceive, {}, ctx);
  canceller.join();
  EXPECT_EQ(con.getErrorCode(err), 530) << err.Text();
  EXPECT_NE(con.m_socket, nullptr) << "the connection stays";
  m_server->Release();  // the second upload passes its gate
  err = exec(sReceive);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(con.m_mapDeferredLobs.empty());
  finish();
  auto aborts = m_server->Events("abort");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0]["flavor"], 40);
  EXPECT_EQ(aborts[0]["request"], auRequests[0]);
  auto events = m_server->Events("elicit_data");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["token"], 2);
  EXPECT_EQ(events[0]["length"], asData[1].size());
  EXPECT_EQ(events[0]["sha256"], kvtest::sha256Hex(asData[1]));
}

// A client file that the request names as a string literal is sent in chunks of the server's
// request size less 100 bytes; an empty one as one empty last chunk.
TEST_F(ElicitTest, FilesNamedByTheRequestAreUploaded) {
  TempDir dir;
  for (std::size_t nLength : {std::size_t{25000}, std::size_t{0}}) {
    SCOPED_TRACE(nLength);
    const std::string sContent = pattern(nLength);
    const std::string sPath = dir.write("it's data.csv", sContent);
    open(kvtest::requestPeerScenario("elicit_file", {{"file", sPath}, {"empty_fails", false}}), 10100, 10100);
    // The literal doubles the quote inside the name.
    std::string sLiteral = sPath;
    sLiteral.replace(sLiteral.find('\''), 1, "''");
    platform::Error err = exec("INSERT INTO t SELECT * FROM CSV_FILE('" + sLiteral + "')");
    EXPECT_FALSE(err) << err.Text();
    finish();
    auto events = m_server->Events("elicit_file");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["length"], nLength);
    EXPECT_EQ(events[0]["sha256"], kvtest::sha256Hex(sContent));
    EXPECT_EQ(events[0]["chunks"], nLength == 0 ? Json::parse("[0]") : Json::parse("[10000, 10000, 5000]"));
  }
}

// Files the request does not name as a whole string literal, and files that are not plain files
// or cannot be opened, are not read: the server gets an empty last chunk, and its failure carries
// the client's file error as its cause.
TEST_F(ElicitTest, FilesTheRequestDoesNotNameAreRefused) {
  TempDir dir;
  const std::string sFile = dir.write("secret.txt", "secret");
  const std::string sFifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
  struct Case {
    const char* sName;
    std::string sRequested;
    std::string sSQL;
    const char* sCause;  // extra text of the cause; empty for none
  };
  const Case aCases[] = {
      {"a path the request does not contain", sFile, "INSERT INTO t VALUES ('other.txt')", ""},
      {"a path that is only part of a literal", sFile, "INSERT INTO t VALUES ('" + sFile + ".bak')", ""},
      {"a path outside any literal", sFile, "INSERT INTO t SELECT * FROM \"" + sFile + "\"", ""},
      {"a short relative name inside a named path", "secret.txt", "INSERT INTO t VALUES ('" + sFile + "')", ""},
      {"a folder", dir.path(), "INSERT INTO t VALUES ('" + dir.path() + "')", "is not a regular file"},
      {"a FIFO", sFifo, "INSERT INTO t VALUES ('" + sFifo + "')", "is not a regular file"},
      {"a file that does not exist", sFile + ".gone", "INSERT INTO t VALUES ('" + sFile + ".gone')",
       "No such file or directory"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    kelvorinConnection& con = open(kvtest::requestPeerScenario("elicit_file", {{"file", c.sRequested}}), 10100, 10100);
    platform::Error err = exec(c.sSQL);
    ASSERT_TRUE(err);
    EXPECT_EQ(con.getErrorCode(err), 3706);
    EXPECT_THAT(err.Text(), HasSubstr("Caused by [Version "));
    EXPECT_THAT(err.Text(), HasSubstr("File " + c.sRequested +
                                      " was requested by the Kelvorin Database and could not be opened"));
    if (*c.sCause != '\0') {
      EXPECT_THAT(err.Text(), HasSubstr(c.sCause));
    }
    finish();
    auto events = m_server->Events("elicit_file");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["length"], 0);
  }
}

}  // namespace
}  // namespace kelvorinsql
