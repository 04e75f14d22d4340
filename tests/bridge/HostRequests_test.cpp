// Requests, metadata, rows, next result and closing through the C interface, against the
// protocol test server, with the connection's logon, cancel and close around them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "base/ErrorUtil.h"
#include "bridge/BindBuffer.h"
#include "bridge/Registry.h"
#include "bridge/kelvorinsql.h"
#include "requests/KelvorinStatement.h"
#include "requests/RowCodecCases.h"
#include "requests/ServerSession.h"
#include "server/ProtocolServer.h"
#include "transport/WireProtocol.h"

namespace bridge {
namespace {

using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;

std::string take(char* pc) {
  if (pc == nullptr) return "<null>";
  std::string s = pc;
  std::free(pc);
  return s;
}
Bytes takeBytes(void* p, std::size_t n) {
  if (p == nullptr) return {};
  Bytes ab(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + n);
  std::free(p);
  return ab;
}
std::string hex(const Bytes& ab) { return kvtest::toHex(ab); }
std::string h(std::string_view s) { return hex(Bytes(s.begin(), s.end())); }

// ---- The server's side --------------------------------------------------------------------------

Json parcel(int nFlavor, const std::string& sHex) { return {{"flavor", nFlavor}, {"hex", sHex}}; }
Json success(int nStatement, int nCount, int nType = 1) {
  return {{"success", {{"statement", nStatement}, {"activity_count", nCount}, {"activity_type", nType}}}};
}
Json reply(std::vector<Json> aParcels) { return {{"send", {{"parcels", aParcels}}}}; }
Json recvStart(const std::string& sLabel) {
  return {{"recv", {{"label", sLabel}, {"expect", {{"kind", "Start"}}}}}};
}
const Json END_STATEMENT = parcel(kelvorinsql::PCLENDSTATEMENT, "");
const Json END_REQUEST = parcel(kelvorinsql::PCLENDREQUEST, "");
// Data-info of INTEGER, VARCHAR(20) and DECIMAL(10,2); of BIGINT.
const std::string INFO_3 = "0003" "01f10004" "01c10014" "01e50a02";
const std::string INFO_BIGINT = "0001" "02590008";
// Rows for INFO_3: (7, "ab", 12.34) and (NULL, NULL, NULL); for INFO_BIGINT: -5.
const std::string ROW_1 = "00" "00000007" "0002" "6162" "00000000000004d2";
const std::string ROW_2 = "e0" "00000000" "0000" "0000000000000000";
const std::string ROW_BIGINT = "00" "fffffffffffffffb";

// The response to a SELECT of two statements: two rows of INFO_3, then one BIGINT row.
Json twoStatements() {
  return reply({success(1, 2), parcel(kelvorinsql::PCLDATAINFO, INFO_3), parcel(kelvorinsql::PCLRECORD, ROW_1),
                parcel(kelvorinsql::PCLRECORD, ROW_2), END_STATEMENT, success(2, 1),
                parcel(kelvorinsql::PCLDATAINFO, INFO_BIGINT), parcel(kelvorinsql::PCLRECORD, ROW_BIGINT),
                END_STATEMENT, END_REQUEST});
}

// The bind buffer (big-endian) of one row: I 7, S x, N, L 9.
Bytes oneRowBuffer() {
  Bytes ab = {'I', 0, 0, 0, 7, 'S', 0, 0, 0, 0, 0, 0, 0, 1, 'x', 'N', 'L', 0, 0, 0, 0, 0, 0, 0, 9, 'Z', 'Z'};
  return ab;
}

// Expected records.
const std::string META_3 = "53" "0000000000000000" "53" "0000000000000007" + h("INTEGER") + "53" "0000000000000001" +
                           h("i") + "4c" "0000000000000004" "4e4e" "46" +  //
                           "53" "0000000000000000" "53" "0000000000000007" + h("VARCHAR") + "53" "0000000000000001" +
                           h("s") + "4c" "0000000000000014" "4e4e" "46" +  //
                           "53" "0000000000000000" "53" "0000000000000007" + h("DECIMAL") + "53" "0000000000000001" +
                           h("m") + "4c" "0000000000000008" "4e4e" "46" "5a";
const std::string REC_1 = "4900000007" "53" "0000000000000002" "6162" "4d" "0000000000000005" + h("12.34") + "5a";
const std::string REC_2 = "4e4e4e5a";
const std::string REC_BIGINT = "4cfffffffffffffffb5a";

// ---- The host's side ----------------------------------------------------------------------------

class HostRequests : public ::testing::Test {
 protected:
  // Starts the server with the logon, the given steps and (unless the steps end the
  // conversation) the logoff, and connects.
  void open(std::vector<Json> aSteps, bool bLogoff = true) {
    serve(std::move(aSteps), bLogoff);
    ASSERT_NE(m_server, nullptr);
    std::string sParams = connectParams();
    char* pcError = nullptr;
    nemCreateConnection(0, nullptr, sParams.data(), &pcError, &m_uConn);
    ASSERT_EQ(take(pcError), "<null>");
  }
  // Starts the server for one connection: the logon, the given steps and (unless the steps end
  // the conversation) the logoff.
  void serve(std::vector<Json> aSteps, bool bLogoff = true) {
    Json logon = {{"call", {{"module", "logon_peer"}, {"function", "logon"}, {"args", Json::object()}}}};
    Json steps = Json::array({logon});
    for (Json& j : aSteps) steps.push_back(std::move(j));
    if (bLogoff) {
      steps.push_back({{"recv", {{"label", "logoff"}, {"expect", {{"kind", "Logoff"}}}}}});
      steps.push_back(reply({{{"success", Json::object()}}}));
      steps.push_back({{"expect_closed", Json::object()}});
    }
    m_server = ProtocolServer::Start(Json{{"steps", steps}}.dump());
  }
  std::string connectParams() const {
    Json params = {{"host", "127.0.0.1"}, {"dbs_port", std::to_string(m_server->Port())}, {"cop", "false"},
                   {"sslmode", "DISABLE"}, {"user", "guest"}, {"password", "secret"}, {"logon_timeout", "30"}};
    return params.dump();
  }
  // Closes the connection and checks that the conversation went as scripted.
  void finish(bool bClose = true) {
    if (bClose) {
      char* pcError = nullptr;
      nemCloseConnection(0, m_uConn, &pcError);
      EXPECT_EQ(take(pcError), "<null>");
    }
    EXPECT_TRUE(m_server->WaitDone());
    EXPECT_THAT(m_server->Errors(), IsEmpty());
  }
  // The message the server received under the label (a step of the scenario).
  Json received(const std::string& sLabel) {
    auto j = m_server->WaitEvent("recv", 20000, [&](const Json& e) { return e.value("label", "") == sLabel; });
    return j ? (*j)["message"] : Json();
  }
  // The text and the decoded bind rows of a Start.
  Json startOf(const std::string& sLabel) { return received(sLabel)["start"]; }

  struct Created {
    std::string sError;
    std::uint64_t uRows = 0;
  };
  Created create(const char* pcText, Bytes ab = {'Z'}) {
    Created c;
    char* pcError = nullptr;
    nemCreateRows(0, m_uConn, const_cast<char*>(pcText), ab.size(), ab.data(), &pcError, &c.uRows);
    c.sError = take(pcError);
    return c;
  }
  std::string meta(std::uint64_t uRows, std::uint64_t* puCount = nullptr, std::string* psName = nullptr) {
    char* pcError = nullptr;
    char* pcName = nullptr;
    std::uint16_t uType = 0;
    std::int32_t n = -1;
    void* p = nullptr;
    nemResultMetaData(0, uRows, &pcError, puCount, &uType, &pcName, &n, &p);
    std::string sName = take(pcName);
    if (psName != nullptr) *psName = sName;
    std::string sError = take(pcError);
    if (sError != "<null>") return sError;
    return hex(takeBytes(p, static_cast<std::size_t>(n)));
  }
  // One row record in hex, "<none>" past the end, or the error text.
  std::string fetch(std::uint64_t uRows) {
    char* pcError = nullptr;
    std::int32_t n = -1;
    void* p = reinterpret_cast<void*>(1);
    nemFetchRow(0, uRows, &pcError, &n, &p);
    std::string sError = take(pcError);
    if (sError != "<null>") return sError;
    if (p == nullptr) return n == -1 ? "<none>" : "<none, count written>";
    return hex(takeBytes(p, static_cast<std::size_t>(n)));
  }
  std::string next(std::uint64_t uRows) {
    char* pcError = nullptr;
    char cAvail = '?';
    nemNextResult(0, uRows, &pcError, &cAvail);
    std::string sError = take(pcError);
    return sError != "<null>" ? sError : std::string(1, cAvail);
  }
  std::string closeRows(std::uint64_t uRows) {
    char* pcError = nullptr;
    nemCloseRows(0, uRows, &pcError);
    return take(pcError);
  }
  // The first line of the interrupt error of a cancelled request on this connection; the session
  // is that of a message the server received under the label.
  std::string cancelledText(const std::string& sLabel) {
    return "[Version " + kelvorinsql::versionNumber() + "] [Session " +
           std::to_string(received(sLabel)["session"].get<std::uint64_t>()) +
           "] [Kelvorin SQL Driver] [Error 530] The context associated with this SQL request has been canceled "
           "by another thread.\n";
  }

  std::unique_ptr<ProtocolServer> m_server;
  std::uint64_t m_uConn = 0;
};

// A SELECT with bound values through the general family: the server gets the host's text and
// the values, metadata and rows follow each statement's result, next result steps and ends, and
// the closed handle is retired.
TEST_F(HostRequests, GeneralFamilySelectWithBindsMetadataRowsNextResultClose) {
  open({recvStart("select"), twoStatements()});
  Created c = create("SELECT a, b, c FROM t WHERE x = ?", oneRowBuffer());
  ASSERT_EQ(c.sError, "<null>");
  ASSERT_GT(c.uRows, 0u);
  Json start = startOf("select");
  EXPECT_EQ(start["text"], "SELECT a, b, c FROM t WHERE x = ?");
  ASSERT_EQ(start["rows"].size(), 1u) << start.dump();
  EXPECT_EQ(start["rows"][0], Json::parse(R"([7, "x", null, 9])")) << start.dump();

  std::uint64_t uCount = 0;
  std::string sName;
  EXPECT_EQ(meta(c.uRows, &uCount, &sName), META_3);
  EXPECT_EQ(uCount, 2u);
  EXPECT_EQ(sName, "Select");
  EXPECT_EQ(fetch(c.uRows), REC_1);
  EXPECT_EQ(fetch(c.uRows), REC_2);
  EXPECT_EQ(fetch(c.uRows), "<none>");
  EXPECT_EQ(next(c.uRows), "Y");
  EXPECT_THAT(meta(c.uRows), HasSubstr(h("BIGINT") + "53" "0000000000000001" + h("l")));
  // The Node.js batch: all rows that are left, then one more Z.
  char* pcError = nullptr;
  std::int64_t n = -1;
  void* p = nullptr;
  jsnemFetchRow(0, c.uRows, &pcError, &n, &p, -1);
  EXPECT_EQ(take(pcError), "<null>");
  EXPECT_EQ(hex(takeBytes(p, static_cast<std::size_t>(n))), REC_BIGINT + "5a");
  jsnemFetchRow(0, c.uRows, &pcError, &n, &p, 10);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(next(c.uRows), "N");
  EXPECT_EQ(next(c.uRows), "N");
  EXPECT_EQ(fetch(c.uRows), "<none>");
  EXPECT_EQ(closeRows(c.uRows), "<null>");
  EXPECT_EQ(closeRows(c.uRows), std::to_string(c.uRows) + " is not a valid rows handle");
  EXPECT_EQ(fetch(c.uRows), std::to_string(c.uRows) + " is not a valid rows handle");
  finish();
}

// Row records the host holds at once stay its own whichever it gives back first, and a block
// given back that is too small for the next record is not used for it.
TEST_F(HostRequests, RowRecordsHeldAndGivenBackInAnyOrder) {
  const Json row1 = parcel(kelvorinsql::PCLRECORD, ROW_1), row2 = parcel(kelvorinsql::PCLRECORD, ROW_2);
  open({recvStart("select"), reply({success(1, 4), parcel(kelvorinsql::PCLDATAINFO, INFO_3), row1, row2, row1,
                                    row1, END_STATEMENT, END_REQUEST})});
  Created c = create("SELECT a, b, c FROM t");
  ASSERT_EQ(c.sError, "<null>");
  struct Held {
    void* p = nullptr;
    std::int32_t n = 0;
    std::string hex() const { return bridge::hex(Bytes(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + n)); }
  };
  auto fetchHeld = [&] {
    Held r;
    char* pcError = nullptr;
    nemFetchRow(0, c.uRows, &pcError, &r.n, &r.p);
    EXPECT_EQ(take(pcError), "<null>");
    EXPECT_NE(r.p, nullptr);
    return r;
  };
  Held a = fetchHeld();
  nemFreePointer(0, std::malloc(1));  // kept for the next record, but too small for it
  Held b = fetchHeld();
  EXPECT_NE(b.p, a.p);
  EXPECT_EQ(a.hex(), REC_1);
  nemFreePointer(0, a.p);
  Held c3 = fetchHeld();
  EXPECT_NE(c3.p, b.p);
  EXPECT_EQ(b.hex(), REC_2);
  EXPECT_EQ(c3.hex(), REC_1);
  nemFreePointer(0, b.p);
  nemFreePointer(0, c3.p);
  Held d = fetchHeld();
  EXPECT_EQ(d.hex(), REC_1);
  nemFreePointer(0, d.p);
  EXPECT_EQ(fetch(c.uRows), "<none>");
  EXPECT_EQ(closeRows(c.uRows), "<null>");
  finish();
}

// The R family: little-endian binds (a 64-bit integer as text), the big-endian metadata record,
// little-endian batches, the error pair; the Rust family: JSON binds, metadata and rows.
TEST_F(HostRequests, RAndRustFamilies) {
  open({recvStart("r"), twoStatements(), recvStart("rust"), twoStatements()});
  // R: I 7, L "9" as text, Z Z.
  Bytes ab = {'I', 7, 0, 0, 0, 'L', 1, 0, 0, 0, 0, 0, 0, 0, '9', 'Z', 'Z'};
  std::uint64_t uLog = 0, uRows = 0, uCount = ab.size();
  char acText[] = "SELECT ?, ?";
  char* pcText = acText;
  std::int32_t nError = -1;
  std::uint64_t uError = 7;
  rnemCreateRows(&uLog, &m_uConn, &pcText, &uCount, ab.data(), &nError, &uError, &uRows);
  EXPECT_EQ(nError, 0);
  EXPECT_EQ(uError, 0u);
  EXPECT_EQ(startOf("r")["rows"], Json::parse("[[7, 9]]"));
  std::int32_t nMeta = 0;
  void* pMeta = nullptr;
  std::uint64_t uActivity = 0;
  rnemResultMetaData(&uLog, &uRows, &nError, &uError, &uActivity, &nMeta, &pMeta);
  EXPECT_EQ(nError, 0);
  EXPECT_EQ(hex(takeBytes(pMeta, static_cast<std::size_t>(nMeta))), META_3) << "big-endian for R as well";
  std::uint8_t abDesired[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  std::int64_t nRowCount = -1, nBytes = -1;
  void* pRows = nullptr;
  rnemFetchRows(&uLog, &uRows, &nError, &uError, &nRowCount, abDesired, &nBytes, &pRows);
  EXPECT_EQ(nError, 0);
  EXPECT_EQ(nRowCount, 1);
  EXPECT_EQ(hex(takeBytes(pRows, static_cast<std::size_t>(nBytes))),
            "4907000000" "53" "0200000000000000" "6162" "4d" "0500000000000000" + h("12.34") + "5a" "5a");
  abDesired[7] = 0;  // a desired count of 0 writes nothing, not even the error pair
  nError = 99;
  rnemFetchRows(&uLog, &uRows, &nError, &uError, &nRowCount, abDesired, &nBytes, &pRows);
  EXPECT_EQ(nError, 99);
  char acAvail[] = "??";
  char* pcAvail = acAvail;
  rnemNextResult(&uLog, &uRows, &nError, &uError, &pcAvail);
  EXPECT_EQ(std::string(acAvail), "Y?") << "only the first character is written";
  std::memset(abDesired, 0xff, 8);  // -1: all that are left
  rnemFetchRows(&uLog, &uRows, &nError, &uError, &nRowCount, abDesired, &nBytes, &pRows);
  EXPECT_EQ(nRowCount, 1);
  EXPECT_EQ(hex(takeBytes(pRows, static_cast<std::size_t>(nBytes))),
            "4c" "0200000000000000" + h("-5") + "5a" "5a");
  rnemCloseRows(&uLog, &uRows, &nError, &uError);
  EXPECT_EQ(nError, 0);
  rnemCloseRows(&uLog, &uRows, &nError, &uError);
  ASSERT_GT(nError, 0);
  std::string sError(reinterpret_cast<const char*>(uError));
  EXPECT_EQ(sError, std::to_string(uRows) + " is not a valid rows handle");
  EXPECT_EQ(static_cast<std::size_t>(nError), sError.size() + 1);
  nemFreePointer(0, reinterpret_cast<void*>(uError));

  // Rust.
  char* pcError = nullptr;
  std::uint64_t uRust = 0;
  rustnemCreateRows(0, m_uConn, acText, const_cast<char*>(R"([[1, "a", 9007199254740993]])"), &pcError, &uRust);
  EXPECT_EQ(take(pcError), "<null>");
  EXPECT_EQ(startOf("rust")["rows"], Json::parse(R"([[1.0, "a", 9007199254740993]])"));
  char* pcMeta = nullptr;
  char* pcName = nullptr;
  std::uint16_t uType = 0;
  rustnemResultMetaData(0, uRust, &pcError, &uActivity, &uType, &pcName, &pcMeta);
  EXPECT_EQ(take(pcError), "<null>");
  EXPECT_EQ(take(pcName), "Select");
  EXPECT_EQ(take(pcMeta), R"({"ColumnName":["","",""],"MaxByteCount":[4,20,8],"Nullable":[false,false,false],)"
                          R"("Precision":[0,0,10],"Scale":[0,0,2],"TypeName":["INTEGER","VARCHAR","DECIMAL"]})");
  char* pcRow = nullptr;
  rustnemFetchRow(0, uRust, &pcError, &pcRow);
  EXPECT_EQ(take(pcRow), R"([7,"ab","12.34"])");
  rustnemFetchRow(0, uRust, &pcError, &pcRow);
  EXPECT_EQ(take(pcRow), "[null,null,null]");
  rustnemFetchRow(0, uRust, &pcError, &pcRow);
  EXPECT_EQ(pcRow, nullptr);
  EXPECT_EQ(pcError, nullptr);
  EXPECT_EQ(next(uRust), "Y");
  rustnemFetchRow(0, uRust, &pcError, &pcRow);
  EXPECT_EQ(take(pcRow), R"(["-5"])");
  finish();  // closing the connection closes the open result
}

// With log bits 1 and 2 the request, the fetch and the R batch write their enter and leave lines
// (the R call's around the common body's) and the debug lines with the record's dump.
TEST_F(HostRequests, TraceAndDebugLines) {
  open({recvStart("traced"), twoStatements()});
  Bytes ab = {'Z'};
  testing::internal::CaptureStdout();
  char* pcError = nullptr;
  std::uint64_t uRows = 0;
  nemCreateRows(3, m_uConn, const_cast<char*>("SELECT 1"), ab.size(), ab.data(), &pcError, &uRows);
  std::int32_t n = 0;
  void* p = nullptr;
  nemFetchRow(3, uRows, &pcError, &n, &p);
  std::free(p);
  std::uint64_t uLog = 3;
  std::uint8_t abDesired[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  std::int32_t nError = 0;
  std::uint64_t uError = 0;
  std::int64_t nRowCount = 0, nBytes = 0;
  rnemFetchRows(&uLog, &uRows, &nError, &uError, &nRowCount, abDesired, &nBytes, &p);
  std::free(p);
  std::string sOut = testing::internal::GetCapturedStdout();
  const std::string sRows = std::to_string(uRows), sConn = std::to_string(m_uConn);
  std::vector<std::string> asExpected = {
      "ZUROZOV-TRACE BindBuffer.cpp",
      "> enter parseBinaryBindValues\n",
      "< leave parseBinaryBindValues\n",
      "> enter createRows uConnHandle=" + sConn + " sRequestText=SELECT 1\n",
      "sRequestText={fn kelvorin_rows_handle(" + sRows + ")}SELECT 1",
      "< leave createRows uConnHandle=" + sConn + "\n",
      "> enter nemFetchRow uRowsHandle=" + sRows + "\n",
      "ZUROZOV-DEBUG ResultEntry.cpp",
      "nemFetchRow uRowsHandle=" + sRows + " bytes=" + std::to_string(REC_1.size() / 2) + "\n00000000  49 00 00 00 07",
      "< leave nemFetchRow uRowsHandle=" + sRows + "\n",
      "> enter rnemFetchRows uRowsHandle=" + sRows + "\n",
      "< leave rnemFetchRows uRowsHandle=" + sRows + " nRowCount=1\n",
  };
  std::size_t nAt = 0;
  for (const std::string& s : asExpected) {
    std::size_t nFound = sOut.find(s, nAt);
    EXPECT_NE(nFound, std::string::npos) << s << "\n" << sOut;
    if (nFound != std::string::npos) nAt = nFound;
  }
  finish();
}

// Rows handles are drawn per request, also for failed ones, and never for a refused buffer; a
// bind buffer error comes before an unknown connection handle.
TEST_F(HostRequests, HandleNumberingAndErrorPrecedence) {
  Json failure = reply({{{"failure", {{"code", 3807}, {"text", "Object 't' does not exist."}}}}});
  open({recvStart("one"), twoStatements(), recvStart("two"), failure, recvStart("three"), twoStatements()});
  Created one = create("SELECT 1");
  ASSERT_EQ(one.sError, "<null>");
  Created two = create("SELECT * FROM t");
  EXPECT_THAT(two.sError, HasSubstr("[Error 3807] Object 't' does not exist."));
  EXPECT_EQ(two.uRows, one.uRows + 1) << "a failed request still uses its handle up";
  EXPECT_EQ(fetch(two.uRows), std::to_string(two.uRows) + " is not a valid rows handle");
  Created bad = create("SELECT 3", {'A', 'Z'});
  EXPECT_EQ(bad.sError, "Bind row 1 column 1 unrecognized bind type 65 at byte offset 0");
  EXPECT_EQ(bad.uRows, 0u) << "a refused buffer draws no handle";
  Created three = create("SELECT 3");
  EXPECT_EQ(three.uRows, two.uRows + 1);
  // Both open results are closed with the connection; their handles are retired.
  finish();
  EXPECT_EQ(fetch(one.uRows), std::to_string(one.uRows) + " is not a valid rows handle");
  EXPECT_EQ(next(three.uRows), std::to_string(three.uRows) + " is not a valid rows handle");
  // Unknown handles.
  char* pcError = nullptr;
  std::uint64_t uRows = 5;
  Bytes ab = {'Z'};
  jsnemCreateRows(0, m_uConn, const_cast<char*>("x"), 1, ab.data(), &pcError, &uRows);
  EXPECT_EQ(take(pcError), std::to_string(m_uConn) + " is not a valid connection pool handle");
  EXPECT_EQ(uRows, 5u);
  std::int64_t n = -1;
  void* p = nullptr;
  jsnemFetchRow(0, one.uRows, &pcError, &n, &p, 0);
  EXPECT_EQ(take(pcError), std::to_string(one.uRows) + " is not a valid rows handle");
  std::int32_t nPOSIXlt = 5;
  nemResultPOSIXlt(0, one.uRows, &pcError, &nPOSIXlt);
  EXPECT_EQ(take(pcError), std::to_string(one.uRows) + " is not a valid rows handle");
  EXPECT_EQ(nPOSIXlt, 5);
}

// A cancel closes the results of the requests started before it: a fetch then delivers no row
// but reports the cancel (the result was cut short), as do metadata and next result, each with
// the interrupt error a cancelled request reports; close succeeds, and the next request runs
// under the fresh context.
TEST_F(HostRequests, CancelClosesOpenResults) {
  open({recvStart("before"), twoStatements(), recvStart("after"), twoStatements()});
  Created before = create("SELECT 1");
  ASSERT_EQ(before.sError, "<null>");
  EXPECT_EQ(fetch(before.uRows), REC_1);
  char* pcError = nullptr;
  nemCancelRequest(0, m_uConn, &pcError);
  EXPECT_EQ(take(pcError), "<null>");
  const std::string sCancelled = cancelledText("before");
  EXPECT_THAT(fetch(before.uRows), StartsWith(sCancelled)) << "a result cut short says so";
  EXPECT_THAT(meta(before.uRows), StartsWith(sCancelled));
  EXPECT_THAT(next(before.uRows), StartsWith(sCancelled));
  EXPECT_THAT(next(before.uRows), StartsWith(sCancelled));
  char* pcRow = nullptr;
  rustnemFetchRow(0, before.uRows, &pcError, &pcRow);
  EXPECT_EQ(pcRow, nullptr);
  EXPECT_THAT(take(pcError), StartsWith(sCancelled));
  std::int64_t nRows = -1;
  void* pRows = nullptr;
  jsnemFetchRow(0, before.uRows, &pcError, &nRows, &pRows, 10);
  EXPECT_EQ(pRows, nullptr);
  EXPECT_THAT(take(pcError), StartsWith(sCancelled));
  EXPECT_EQ(closeRows(before.uRows), "<null>");
  Created after = create("SELECT 2");
  ASSERT_EQ(after.sError, "<null>");
  EXPECT_EQ(fetch(after.uRows), REC_1);
  // A result read to its end before the cancel is complete: no error afterwards.
  EXPECT_EQ(fetch(after.uRows), REC_2);
  EXPECT_EQ(next(after.uRows), "Y");
  EXPECT_EQ(fetch(after.uRows), REC_BIGINT);
  EXPECT_EQ(fetch(after.uRows), "<none>");
  nemCancelRequest(0, m_uConn, &pcError);
  EXPECT_EQ(fetch(after.uRows), "<none>");
  EXPECT_EQ(next(after.uRows), "N");
  finish();
}

// A cancel that lands as a request starts (before it needed the server, or before it sent
// anything) or as it ends (the server has answered, the result is not yet filed) ends the request
// with the interrupt error of every cancelled request; the connection stays usable, and the next
// request gets its own rows. The hook makes the cancel land exactly there.
RequestStage g_cancelAt = RequestStage::ContextTaken;
void cancelAtStage(std::uint64_t uConn, RequestStage stage) {
  if (stage != g_cancelAt) return;
  char* pcError = nullptr;
  nemCancelRequest(0, uConn, &pcError);
  EXPECT_EQ(take(pcError), "<null>");
}

TEST_F(HostRequests, CancelAtTheEdgesOfARequestIsToldAsACancel) {
  struct Case {
    const char* pcName;
    RequestStage stage;
    const char* pcText;
    bool bReachesServer;
  };
  const Case aCases[] = {
      {"before a request that needs no server", RequestStage::ContextTaken, "{fn kelvorin_nativesql}SELECT 1", false},
      {"before a request sends its Start", RequestStage::ContextTaken, "SELECT 1", false},
      {"once the server has answered", RequestStage::RequestReturned, "SELECT 1", true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    std::vector<Json> aSteps;
    if (c.bReachesServer) {
      aSteps.push_back(recvStart("cancelled"));
      aSteps.push_back(twoStatements());
    }
    aSteps.push_back(recvStart("after"));
    aSteps.push_back(twoStatements());
    open(aSteps);
    const std::size_t nRowsBefore = rowsHandles().size();
    g_cancelAt = c.stage;
    g_pfnRequestStageHook = cancelAtStage;
    Created cancelled = create(c.pcText);
    g_pfnRequestStageHook = nullptr;
    EXPECT_EQ(rowsHandles().size(), nRowsBefore) << "nothing is filed";
    Created after = create("SELECT 2");
    EXPECT_THAT(cancelled.sError, StartsWith(cancelledText("after")));
    EXPECT_GT(cancelled.uRows, 0u);
    ASSERT_EQ(after.sError, "<null>");
    EXPECT_EQ(after.uRows, cancelled.uRows + 1);
    EXPECT_EQ(fetch(after.uRows), REC_1);
    finish();
  }
}

// A cancel from another thread ends a request that waits for the server: the Abort goes out and
// the request returns with the interrupt error; the connection stays usable.
TEST_F(HostRequests, CancelFromAnotherThreadEndsAWaitingRequest) {
  Json abortAnswer = reply({{{"failure", {{"code", 3110}, {"text", "The transaction was aborted by the user."}}}}});
  open({recvStart("waits"), {{"recv", {{"label", "abort"}, {"expect", {{"kind", "Abort"}}}}}}, abortAnswer,
        recvStart("after"), twoStatements()});
  Created c;
  std::thread t([&] { c = create("SELECT slowly"); });
  ASSERT_FALSE(received("waits").is_null());
  char* pcError = nullptr;
  nemCancelRequest(0, m_uConn, &pcError);
  EXPECT_EQ(take(pcError), "<null>");
  t.join();
  EXPECT_THAT(c.sError, HasSubstr("[Error 530]"));
  EXPECT_GT(c.uRows, 0u);
  EXPECT_EQ(received("abort")["kind"], kelvorinsql::MESSAGE_KIND_ABORT);
  Created after = create("SELECT 2");
  EXPECT_EQ(after.sError, "<null>");
  EXPECT_EQ(after.uRows, c.uRows + 1);
  EXPECT_EQ(fetch(after.uRows), REC_1);
  finish();
}

// Closing the connection from another thread while a request waits: the close returns at once,
// the request ends with the interrupt, and the connection sends its logoff and closes its
// socket once the request has let go of it.
TEST_F(HostRequests, CloseDuringARequestFromAnotherThread) {
  Json abortAnswer = reply({{{"failure", {{"code", 3110}, {"text", "The transaction was aborted by the user."}}}}});
  open({recvStart("waits"), {{"recv", {{"label", "abort"}, {"expect", {{"kind", "Abort"}}}}}}, abortAnswer});
  const std::size_t nRowsBefore = rowsHandles().size();
  Created c;
  std::thread t([&] { c = create("SELECT slowly"); });
  ASSERT_FALSE(received("waits").is_null());
  char* pcError = nullptr;
  nemCloseConnection(0, m_uConn, &pcError);
  EXPECT_EQ(take(pcError), "<null>");
  t.join();
  EXPECT_THAT(c.sError, HasSubstr("[Error 530]"));
  EXPECT_EQ(rowsHandles().size(), nRowsBefore) << "nothing stays registered";
  nemCloseConnection(0, m_uConn, &pcError);
  EXPECT_EQ(take(pcError), std::to_string(m_uConn) + " is not a valid connection pool handle");
  finish(false);
}

// A fetch whose connection the server drops before the next Continue arrives: the session is
// resumed, the database does not know the interrupted fetch, so the Continue is sent again and
// every row arrives once, in order.
TEST_F(HostRequests, FetchGoesOnAfterTheConnectionIsLostBeforeAContinue) {
  auto rows = [](int nFirst, int nLast) {
    std::vector<Json> a;
    for (int i = nFirst; i <= nLast; ++i) {
      char ac[17];
      std::snprintf(ac, sizeof ac, "%016x", i);
      a.push_back(parcel(kelvorinsql::PCLRECORD, std::string("00") + ac));
    }
    return a;
  };
  auto logon = [](bool bResume) {
    Json args = Json::object();
    if (bResume) args["resume"] = true;
    return Json{{"call", {{"module", "logon_peer"}, {"function", "logon"}, {"args", args}}}};
  };
  std::vector<Json> aFirst = {success(1, 9), parcel(kelvorinsql::PCLDATAINFO, INFO_BIGINT)};
  for (Json& j : rows(1, 3)) aFirst.push_back(j);
  Json firstReply = reply(aFirst);
  // The session supports the recoverable protocol.
  firstReply["send"]["control_data"] = Json::array({parcel(214, "")});
  std::vector<Json> aLast = rows(7, 9);
  aLast.push_back(END_STATEMENT);
  aLast.push_back(END_REQUEST);
  Json first = {{"steps", Json::array({logon(false), recvStart("select"), firstReply,
                                       {{"recv", {{"label", "continue"}, {"expect", {{"kind", "Continue"}}}}}},
                                       reply(rows(4, 6)), {{"close", Json::object()}}})}};
  Json resumed = {{"steps", Json::array({logon(true),
                                         {{"send", {{"parcels", Json::parse(R"([{"session_status":
                                             {"redrive_ok": 0, "requests": []}}])")}}}},
                                         {{"recv", {{"label", "resent"}, {"expect", {{"kind", "Continue"}}}}}},
                                         reply(aLast),
                                         {{"recv", {{"label", "logoff"}, {"expect", {{"kind", "Logoff"}}}}}},
                                         reply({{{"success", Json::object()}}}),
                                         {{"expect_closed", Json::object()}}})}};
  m_server = ProtocolServer::Start(Json{{"connections", Json::array({first, resumed})}}.dump());
  ASSERT_NE(m_server, nullptr);
  Json params = {{"host", "127.0.0.1"}, {"dbs_port", std::to_string(m_server->Port())}, {"cop", "false"},
                 {"sslmode", "DISABLE"}, {"user", "guest"}, {"password", "secret"}, {"logon_timeout", "30"},
                 {"redrive", "2"}, {"reconnect_count", "2"}, {"reconnect_interval", "1"}};
  std::string sParams = params.dump();
  char* pcError = nullptr;
  nemCreateConnection(0, nullptr, sParams.data(), &pcError, &m_uConn);
  ASSERT_EQ(take(pcError), "<null>");
  Created c = create("SELECT n FROM t ORDER BY n");
  ASSERT_EQ(c.sError, "<null>");
  for (int i = 1; i <= 9; ++i) {
    char ac[19];
    std::snprintf(ac, sizeof ac, "4c%016x", i);
    EXPECT_EQ(fetch(c.uRows), std::string(ac) + "5a") << "row " << i;
  }
  EXPECT_EQ(fetch(c.uRows), "<none>");
  EXPECT_EQ(closeRows(c.uRows), "<null>");
  finish();
}

// ---- Interruptions around a reconnect -------------------------------------------------------------

// The code of an error text: its first "[Error N]".
int leadingCode(const std::string& s) {
  const std::size_t n = s.find("[Error ");
  return n == std::string::npos ? 0 : std::atoi(s.c_str() + n + 7);
}
Json logonStep(bool bResume) {
  // Room for the data of an upload the server asks for.
  Json args = {{"config", {{"limits", {{"request", 1000000}, {"response", 1000000}, {"using", 1000000}}}}}};
  if (bResume) args["resume"] = true;
  return Json{{"call", {{"module", "logon_peer"}, {"function", "logon"}, {"args", args}}}};
}
// The first connection: the logon and a request whose answer says that the session supports the
// recoverable protocol; then the given steps.
Json recoverableSession(const std::vector<Json>& aThen) {
  Json supported = reply({success(1, 0), END_REQUEST});
  supported["send"]["control_data"] = Json::array({parcel(214, "")});
  Json steps = Json::array({logonStep(false), recvStart("supported"), supported});
  for (const Json& j : aThen) steps.push_back(j);
  return Json{{"steps", steps}};
}
// Connects with reconnects on, and runs the request that tells the session's support.
void connectRecoverable(const ProtocolServer& server, const std::string& sInterval,
                        const std::string& sRequestTimeout, std::uint64_t& uConn) {
  Json params = {{"host", "127.0.0.1"}, {"dbs_port", std::to_string(server.Port())}, {"cop", "false"},
                 {"sslmode", "DISABLE"}, {"user", "guest"}, {"password", "secret"}, {"logon_timeout", "30"},
                 {"redrive", "2"}, {"reconnect_count", "3"}, {"reconnect_interval", sInterval},
                 {"request_timeout", sRequestTimeout}};
  std::string sParams = params.dump();
  char* pcError = nullptr;
  nemCreateConnection(0, nullptr, sParams.data(), &pcError, &uConn);
  ASSERT_EQ(take(pcError), "<null>");
  std::uint64_t uRows = 0;
  Bytes ab = {'Z'};
  nemCreateRows(0, uConn, const_cast<char*>("SELECT 'supported'"), ab.size(), ab.data(), &pcError, &uRows);
  ASSERT_EQ(take(pcError), "<null>");
  nemCloseRows(0, uRows, &pcError);
  ASSERT_EQ(take(pcError), "<null>");
}
// The row record of the one VARCHAR column that holds the text.
std::string textRecord(const std::string& s) {
  char ac[19];
  std::snprintf(ac, sizeof ac, "53%016zx", s.size());
  return ac + h(s) + "5a";
}

// The connection is lost under a request, the session is resumed and the request recovered (its
// Start sent again, or its held answer asked for); the database holds the answer, and a cancel
// ends the wait for it. The Abort's answer, however complete it looks, is no answer to the
// request: the request ends with 530, the connection stays, and the next request gets its own
// rows. An uploaded client file's chunk recovered the same way ends so too.
TEST_F(HostRequests, CancelOfARecoveredRequestEndsItWithTheInterrupt) {
  struct Case {
    const char* sName;
    const char* sRecovery;     // how the resumed session has the request recovered
    const char* sAbortAnswer;  // a bare success, or success with the request's end
    bool bUpload;              // the lost message is the chunk of a client file the server asked for
  };
  const Case aCases[] = {
      {"resent Start, bare success", "resend", "success", false},
      {"ElicitStartResp, bare success", "elicit", "success", false},
      {"resent Start, success and end of request", "resend", "done", false},
      {"ElicitStartResp, success and end of request", "elicit", "done", false},
      {"ElicitStartResp for a file chunk", "elicit", "done", true},
  };
  const std::string sDir = ::testing::TempDir();
  const std::string sFile = sDir + (sDir.empty() || sDir.back() != '/' ? "/" : "") + "kv-recovered-upload.txt";
  std::FILE* pFile = std::fopen(sFile.c_str(), "wb");
  ASSERT_NE(pFile, nullptr);
  std::fputs("one line\n", pFile);
  std::fclose(pFile);
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    const std::string sText = c.bUpload ? "SELECT '" + sFile + "'" : std::string("SELECT 'lost'");
    std::vector<Json> aLost = {recvStart("lost")};
    if (c.bUpload) {
      // The file is asked for; its one chunk is what the connection loses.
      // Language, file type, supplied, a zero byte, the name's length, the name.
      char ac[13];
      std::snprintf(ac, sizeof ac, "01020300%04zx", sFile.size());
      aLost.push_back(reply({parcel(kelvorinsql::PCLELICITFILE, ac + h(sFile))}));
      aLost.push_back({{"recv", {{"label", "chunk"}, {"expect", {{"kind", "Elicit"}}}}}});
    }
    aLost.push_back({{"reset", Json::object()}});
    Json resumed = {{"steps", Json::array({logonStep(true),
                                           {{"call", {{"module", "request_peer"}, {"function", "held_after_reconnect"},
                                                      {"args", {{"recovery", c.sRecovery},
                                                                {"abort_answer", c.sAbortAnswer}}}}}}})}};
    for (const Json& j : {Json{{"recv", {{"label", "logoff"}, {"expect", {{"kind", "Logoff"}}}}}},
                          reply({{{"success", Json::object()}}}), Json{{"expect_closed", Json::object()}}}) {
      resumed["steps"].push_back(j);
    }
    m_server = ProtocolServer::Start(Json{{"connections", Json::array({recoverableSession(aLost), resumed})}}.dump());
    ASSERT_NE(m_server, nullptr);
    connectRecoverable(*m_server, "1", "0", m_uConn);

    std::thread canceller([this] {
      if (m_server->WaitEvent("recovered")) {
        char* pcError = nullptr;
        nemCancelRequest(0, m_uConn, &pcError);
        EXPECT_EQ(take(pcError), "<null>");
      }
    });
    Created lost = create(sText.c_str());
    canceller.join();
    EXPECT_EQ(leadingCode(lost.sError), 530) << lost.sError;
    auto recovered = m_server->Events("recovered");
    ASSERT_EQ(recovered.size(), 1u) << m_server->OtherOutput();
    EXPECT_EQ(recovered[0]["kind_name"], std::string(c.sRecovery) == "elicit" ? "ElicitStartResp" : "Start");
    auto abort = m_server->WaitEvent("abort");
    ASSERT_TRUE(abort);
    EXPECT_EQ((*abort)["flavor"], c.bUpload ? kelvorinsql::PCLUCABORT : kelvorinsql::PCLABORT);
    if (c.bUpload) {
      EXPECT_EQ(received("chunk")["parcels"][0]["body_hex"], h("one line\n"));
    }

    Created after = create("SELECT 'after'");
    ASSERT_EQ(after.sError, "<null>");
    EXPECT_EQ(fetch(after.uRows), textRecord("SELECT 'after'"));
    EXPECT_EQ(fetch(after.uRows), "<none>");
    EXPECT_EQ(closeRows(after.uRows), "<null>");
    finish();
  }
  std::remove(sFile.c_str());
}

// A cancel or the request's time limit that ends the reconnect attempts leads the error with its
// own code (530, 531), followed by the reconnect that it cut short; the connection is given up.
TEST_F(HostRequests, InterruptedReconnectLeadsWithTheInterrupt) {
  struct Case {
    const char* sName;
    bool bCancel;
    const char* sRequestTimeout;
    int nCode;
  };
  const Case aCases[] = {
      {"cancel", true, "0", 530},
      {"request_timeout", false, "4", 531},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    // Every connection after the first is dropped at once, and the attempts wait long between
    // them: only the interruption ends the reconnect.
    Json scenario = {{"connections", Json::array({recoverableSession({recvStart("lost"), {{"reset", Json::object()}}}),
                                                  Json{{"drop", true}}})},
                     {"repeat_last", true}};
    m_server = ProtocolServer::Start(scenario.dump());
    ASSERT_NE(m_server, nullptr);
    connectRecoverable(*m_server, "600", c.sRequestTimeout, m_uConn);
    std::thread canceller;
    if (c.bCancel) {
      canceller = std::thread([this] {
        if (m_server->WaitEvent("accept", ProtocolServer::WAIT_MS, [](const Json& j) { return j["conn"] == 1; })) {
          char* pcError = nullptr;
          nemCancelRequest(0, m_uConn, &pcError);
          EXPECT_EQ(take(pcError), "<null>");
        }
      });
    }
    Created lost = create("SELECT 'lost'");
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(leadingCode(lost.sError), c.nCode) << lost.sError;
    EXPECT_THAT(lost.sError, HasSubstr("Unable to reconnect to the Kelvorin Database"));
    // The connection was given up: its handle goes, with nothing left to log off.
    char* pcError = nullptr;
    nemCloseConnection(0, m_uConn, &pcError);
    std::free(pcError);
    finish(false);
  }
}

// Closing the connection from another thread while a fetch waits for rows from a server that
// has gone silent (no request_timeout): the fetch is interrupted first, so both calls return
// within the limit of the unanswered Abort instead of waiting as long as the server is silent.
TEST_F(HostRequests, CloseDuringAFetchFromAnotherThread) {
  open({recvStart("select"),
        reply({success(1, 2), parcel(kelvorinsql::PCLDATAINFO, INFO_3), parcel(kelvorinsql::PCLRECORD, ROW_1)}),
        {{"recv", {{"label", "continue"}, {"expect", {{"kind", "Continue"}}}}}},
        {{"silence", {{"max_ms", 200000}}}}},
       false);
  Created c = create("SELECT a, b, c FROM t");
  ASSERT_EQ(c.sError, "<null>");
  // The first row, then the wait for more (the reply may be read ahead before the first row).
  auto fetched = std::async(std::launch::async, [&] {
    std::string s = fetch(c.uRows);
    return s == REC_1 ? fetch(c.uRows) : s;
  });
  ASSERT_FALSE(received("continue").is_null());
  auto closed = std::async(std::launch::async, [&] {
    char* pcError = nullptr;
    nemCloseConnection(0, m_uConn, &pcError);
    return take(pcError);
  });
  // Both end within the Abort's limit (30 s); the server stays silent for longer than this bound.
  ASSERT_EQ(fetched.wait_for(std::chrono::seconds(100)), std::future_status::ready);
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(100)), std::future_status::ready);
  EXPECT_THAT(fetched.get(), HasSubstr("[Error 530]"));
  EXPECT_EQ(closed.get(), "<null>");
  finish(false);
}

// The Node.js asynchronous request: polling while it runs gives nothing, the other Node.js entry
// points refuse to work on the connection until the outcome is collected, a second request is
// refused at once, and the outcome is handed over exactly once.
TEST_F(HostRequests, NodeAsynchronousRequest) {
  open({recvStart("sync"), twoStatements(), recvStart("async"), {{"gate", Json::object()}}, twoStatements()});
  Created first = create("SELECT 1");
  ASSERT_EQ(first.sError, "<null>");
  Bytes ab = {'Z'};
  char* pcError = nullptr;
  std::uint64_t uRows = 77;
  jsnemAsyncCreateRows(0, m_uConn, const_cast<char*>("SELECT 2"), ab.size(), ab.data(), &pcError, &uRows);
  EXPECT_EQ(pcError, nullptr);
  EXPECT_EQ(uRows, 77u) << "never written";
  ASSERT_FALSE(received("async").is_null());
  jsnemPollRows(0, m_uConn, &pcError, &uRows);
  EXPECT_EQ(pcError, nullptr);
  EXPECT_EQ(uRows, 0u);
  const std::string s751 = "[Error 751] A SQL request is still executing. Please submit the new request later.";
  jsnemAsyncCreateRows(0, m_uConn, const_cast<char*>("SELECT 3"), ab.size(), ab.data(), &pcError, &uRows);
  EXPECT_THAT(take(pcError), HasSubstr(s751)) << "the second request is refused to its caller";
  jsnemCreateRows(0, m_uConn, const_cast<char*>("SELECT 3"), ab.size(), ab.data(), &pcError, &uRows);
  EXPECT_THAT(take(pcError), HasSubstr(s751));
  std::uint64_t uCount = 0;
  std::int32_t nMeta = 0;
  void* p = nullptr;
  jsnemResultMetaData(0, first.uRows, &pcError, &uCount, &nMeta, &p);
  EXPECT_THAT(take(pcError), HasSubstr(s751));
  std::int64_t n = 0;
  jsnemFetchRow(0, first.uRows, &pcError, &n, &p, 1);
  EXPECT_THAT(take(pcError), HasSubstr(s751));
  char cAvail = '?';
  jsnemNextResult(0, first.uRows, &pcError, &cAvail);
  EXPECT_THAT(take(pcError), HasSubstr(s751));
  jsnemCloseRows(0, first.uRows, &pcError);
  EXPECT_THAT(take(pcError), HasSubstr("[Error 753] A SQL request is still executing. Please close rows later."));
  jsnemCloseConnection(0, m_uConn, &pcError);
  EXPECT_THAT(take(pcError),
              HasSubstr("[Error 752] A SQL request is still executing. Please close the connection later."));

  m_server->Release();
  std::uint64_t uPolled = 0;
  for (int i = 0; i < 2000 && uPolled == 0; ++i) {
    jsnemPollRows(0, m_uConn, &pcError, &uPolled);
    ASSERT_EQ(pcError, nullptr) << take(pcError);
    if (uPolled == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(uPolled, first.uRows + 1);
  jsnemPollRows(0, m_uConn, &pcError, &uRows);
  EXPECT_EQ(pcError, nullptr);
  EXPECT_EQ(uRows, 0u) << "handed over once";
  jsnemFetchRow(0, uPolled, &pcError, &n, &p, 10);
  EXPECT_EQ(take(pcError), "<null>");
  EXPECT_EQ(hex(takeBytes(p, static_cast<std::size_t>(n))), REC_1 + REC_2 + "5a");
  jsnemCloseRows(0, uPolled, &pcError);
  EXPECT_EQ(take(pcError), "<null>");

  // A request refused for its buffer polls as rows handle 0 with the buffer's error.
  Bytes abBad = {'A'};
  jsnemAsyncCreateRows(0, m_uConn, const_cast<char*>("SELECT 4"), abBad.size(), abBad.data(), &pcError, &uRows);
  EXPECT_EQ(pcError, nullptr);
  std::string sPolled = "<null>";
  for (int i = 0; i < 2000 && sPolled == "<null>"; ++i) {
    jsnemPollRows(0, m_uConn, &pcError, &uRows);
    sPolled = take(pcError);
    if (sPolled == "<null>") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sPolled, "Bind row 1 column 1 unrecognized bind type 65 at byte offset 0");
  EXPECT_EQ(uRows, 0u);
  jsnemCloseConnection(0, m_uConn, &pcError);
  EXPECT_EQ(take(pcError), "<null>");
  jsnemPollRows(0, m_uConn, &pcError, &uRows);
  EXPECT_EQ(take(pcError), std::to_string(m_uConn) + " is not a valid connection pool handle");
  finish(false);
}

// An error text the R error pair handed over ("<null>" for none), given back to the library.
std::string takeR(std::int32_t nError, std::uint64_t uError) {
  if (nError == 0 && uError == 0) return "<null>";
  if (uError == 0) return "<count " + std::to_string(nError) + " without address>";
  return take(reinterpret_cast<char*>(uError));
}

// A null handle output in each family: the handle could never reach the host, so the entry
// point refuses at once with an error naming it (or, without an error output, just does nothing).
// The server sees no connection but the one made afterwards with an output, and the version text
// offered with the refused calls is not taken.
TEST_F(HostRequests, NullConnectionHandleOutputRefusedBeforeConnecting) {
  serve({});
  ASSERT_NE(m_server, nullptr);
  std::string sParams = connectParams();
  const std::string sVersion = kelvorinsql::versionNumber();
  char acVersion[] = "55.5.5";
  struct Family {
    const char* pcName;
    // Calls the entry point with a null handle output; the error text it handed over.
    std::function<std::string(bool bErrorOutput)> create;
  };
  const Family aFamilies[] = {
      {"nemCreateConnection",
       [&](bool bOut) {
         char* pcError = nullptr;
         nemCreateConnection(0, acVersion, sParams.data(), bOut ? &pcError : nullptr, nullptr);
         return take(pcError);
       }},
      {"jsnemCreateConnection",
       [&](bool bOut) {
         char* pcError = nullptr;
         jsnemCreateConnection(0, acVersion, sParams.data(), bOut ? &pcError : nullptr, nullptr);
         return take(pcError);
       }},
      {"rnemCreateConnection",
       [&](bool bOut) {
         std::uint64_t uLog = 0;
         char* pcVersion = acVersion;
         char* pcParams = sParams.data();
         std::int32_t nError = 0;
         std::uint64_t uError = 0;
         // Without an address output the text cannot be handed over; it must not be kept either.
         rnemCreateConnection(&uLog, &pcVersion, &pcParams, &nError, bOut ? &uError : nullptr, nullptr);
         return bOut ? takeR(nError, uError) : "<null>";
       }},
  };
  for (const Family& f : aFamilies) {
    EXPECT_EQ(f.create(true), std::string(f.pcName) + ": puConnHandle is null; nothing was done");
    EXPECT_EQ(f.create(false), "<null>") << f.pcName;
  }
  EXPECT_EQ(kelvorinsql::versionNumber(), sVersion);
  // The one connection of the scenario is still there for a call with an output.
  char* pcError = nullptr;
  nemCreateConnection(0, nullptr, sParams.data(), &pcError, &m_uConn);
  ASSERT_EQ(take(pcError), "<null>");
  finish();
  EXPECT_EQ(m_server->Events("accept").size(), 1u);
}

// The same for requests: nothing is sent to the server (which expects only the request made
// afterwards, then the logoff). Collecting an asynchronous outcome without an output is refused
// too, and the outcome stays for the next poll.
TEST_F(HostRequests, NullRowsHandleOutputRefusedBeforeRunning) {
  open({recvStart("async"), twoStatements()});
  Bytes ab = {'Z'};
  char acText[] = "SELECT 1";
  struct Family {
    const char* pcName;
    std::function<std::string(bool bErrorOutput)> create;
  };
  const Family aFamilies[] = {
      {"nemCreateRows",
       [&](bool bOut) {
         char* pcError = nullptr;
         nemCreateRows(0, m_uConn, acText, ab.size(), ab.data(), bOut ? &pcError : nullptr, nullptr);
         return take(pcError);
       }},
      {"jsnemCreateRows",
       [&](bool bOut) {
         char* pcError = nullptr;
         jsnemCreateRows(0, m_uConn, acText, ab.size(), ab.data(), bOut ? &pcError : nullptr, nullptr);
         return take(pcError);
       }},
      {"rnemCreateRows",
       [&](bool bOut) {
         std::uint64_t uLog = 0, uCount = ab.size();
         char* pcText = acText;
         std::int32_t nError = 0;
         std::uint64_t uError = 0;
         rnemCreateRows(&uLog, &m_uConn, &pcText, &uCount, ab.data(), &nError, bOut ? &uError : nullptr, nullptr);
         return bOut ? takeR(nError, uError) : "<null>";
       }},
      {"rustnemCreateRows",
       [&](bool bOut) {
         char* pcError = nullptr;
         rustnemCreateRows(0, m_uConn, acText, const_cast<char*>("[]"), bOut ? &pcError : nullptr, nullptr);
         return take(pcError);
       }},
  };
  for (const Family& f : aFamilies) {
    EXPECT_EQ(f.create(true), std::string(f.pcName) + ": puRowsHandle is null; nothing was done");
    EXPECT_EQ(f.create(false), "<null>") << f.pcName;
  }

  char* pcError = nullptr;
  std::uint64_t uRows = 0;
  jsnemAsyncCreateRows(0, m_uConn, const_cast<char*>("SELECT 2"), ab.size(), ab.data(), &pcError, &uRows);
  ASSERT_EQ(take(pcError), "<null>");
  EXPECT_EQ(startOf("async")["text"], "SELECT 2") << "the only request the server saw";
  // Until the outcome waits to be collected (a bound on an otherwise endless wait).
  int nState = -1;
  for (int i = 0; i < 24000 && nState != 2; ++i) {
    connHandles().read(m_uConn, [&](const leasedConnection& e) { nState = e.m_asyncExecuteState; });
    if (nState != 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(nState, 2);
  jsnemPollRows(0, m_uConn, &pcError, nullptr);
  EXPECT_EQ(take(pcError), "jsnemPollRows: puRowsHandle is null; nothing was done");
  jsnemPollRows(0, m_uConn, nullptr, nullptr);
  jsnemPollRows(0, m_uConn, &pcError, &uRows);
  EXPECT_EQ(take(pcError), "<null>");
  EXPECT_NE(uRows, 0u) << "the outcome is still there to collect";
  EXPECT_EQ(closeRows(uRows), "<null>");
  finish();
}

// Two send-only INSERTs whose values go as deferred LOBs, then a receive-only request that waits
// for their responses, cancelled through the C interface: the receive-only request ends with the
// interrupt error, and the cancel closes the send-only results without a word to the server (their
// responses belong to the receive-only requests that read them). The connection stays in step: the
// next receive-only requests read both responses, and the server receives both values whole.
TEST_F(HostRequests, CancelOfAReceiveOnlyRequestKeepsTheConnectionAndTheSendOnlyValues) {
  Json limits = {{"request", 1000000}, {"response", 1000000}, {"using", 10100}};
  Json logon = {{"call", {{"module", "logon_peer"}, {"function", "logon"}, {"args", {{"config", {{"limits", limits}}}}}}}};
  Json answers = {{"call",
                   {{"module", "request_peer"},
                    {"function", "elicit_data"},
                    {"args", {{"queued", 2}, {"gate_first", true}}}}}};
  Json steps = Json::array({logon, answers, {{"recv", {{"label", "logoff"}, {"expect", {{"kind", "Logoff"}}}}}},
                            reply({{{"success", Json::object()}}}), {{"expect_closed", Json::object()}}});
  m_server = ProtocolServer::Start(Json{{"steps", steps}}.dump());
  ASSERT_NE(m_server, nullptr);
  std::string sParams = connectParams();
  char* pcError = nullptr;
  nemCreateConnection(0, nullptr, sParams.data(), &pcError, &m_uConn);
  ASSERT_EQ(take(pcError), "<null>");

  std::string asData[2];
  std::vector<std::uint64_t> auRows;
  for (int i = 0; i < 2; ++i) {
    asData[i].resize(40000 + i);
    for (std::size_t j = 0; j < asData[i].size(); ++j) asData[i][j] = static_cast<char>('a' + (j * 7 + i) % 26);
    Bytes ab = {'S'};
    for (int k = 7; k >= 0; --k) ab.push_back(static_cast<std::uint8_t>(asData[i].size() >> (8 * k)));
    ab.insert(ab.end(), asData[i].begin(), asData[i].end());
    ab.insert(ab.end(), {'Z', 'Z'});
    Created sent = create("{fn kelvorin_provide(REQUEST_SCOPE_SEND_ONLY)}INSERT INTO t VALUES (?)", ab);
    ASSERT_EQ(sent.sError, "<null>");
    auRows.push_back(sent.uRows);
  }
  const char* pcReceive = "{fn kelvorin_provide(REQUEST_SCOPE_RECEIVE_ONLY)}";
  Created waiting;
  std::thread t([&] { waiting = create(pcReceive); });
  // The receive-only request runs under the context the cancel ends once the driver holds its
  // rows handle; the server holds its answers until the cancel is made.
  ASSERT_TRUE(m_server->WaitEvent("gate"));
  const std::uint64_t uWaiting = auRows.back() + 1;
  for (int i = 0; i < 6000 && kelvorinsql::KelvorinRowsFromHandle(0, uWaiting) == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  nemCancelRequest(0, m_uConn, &pcError);
  EXPECT_EQ(take(pcError), "<null>");
  m_server->Release();
  t.join();
  EXPECT_THAT(waiting.sError, HasSubstr("[Error 530]"));
  EXPECT_EQ(waiting.uRows, uWaiting);
  for (int i = 0; i < 2; ++i) {
    Created read = create(pcReceive);
    EXPECT_EQ(read.sError, "<null>") << i;
    auRows.push_back(read.uRows);
  }
  for (std::uint64_t uRows : auRows) EXPECT_EQ(closeRows(uRows), "<null>") << uRows;
  finish();
  auto events = m_server->Events("elicit_data");
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]["token"], i + 1);
    EXPECT_EQ(events[i]["length"], asData[i].size());
    EXPECT_EQ(events[i]["sha256"], kvtest::sha256Hex(asData[i]));
  }
}

}  // namespace
}  // namespace bridge
