#include "transport/NetworkIO.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>

#include "kelvgss/Dezuvad.h"
#include "core/KelvorinConnection.h"
#include "transport/WireProtocol.h"
#include "server/ProtocolServer.h"

namespace kelvorinsql {
namespace {

using kvtest::fillBytes;
using kvtest::Json;
using kvtest::ProtocolServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::uint64_t NEXT_NONCE = kelvorinConnection::NEXT_NONCE;
constexpr std::uint32_t NEXT_REQUEST = kelvorinConnection::NEXT_REQUEST_NUMBER;

// A stand-in for the security facade. Its token is "WRAP", the confidentiality flag and the
// input as it was, so the server shows what was wrapped and can send it back unchanged.
class FakeSecurity final : public kelvgss::Dezuvad {
 public:
  struct WrapCall {
    int nConf;
    std::uint32_t uQop;
    Bytes abyIn;
  };
  std::vector<WrapCall> aWraps;
  int nUnwraps = 0;
  bool bFailWrap = false;
  bool bIntegrityOnly = false;  // reports no confidentiality applied, whatever was asked

  std::string FormatAvailableMechs() override { return {}; }
  kelvgss::QjgssStatus GssAppendCommonMechsList(std::span<const std::uint8_t>, bool) override {
    return {};
  }
  kelvgss::GssCallResult GssCall(std::span<const std::uint8_t>) override { return {}; }
  bool GssGenCredFromLogon() override { return false; }
  kelvgss::GssMechNameResult GssGetActualMechName() override { return {}; }
  kelvgss::GssInitResult GssInit(std::string_view, std::string_view, std::string_view, bool) override {
    return {};
  }
  kelvgss::QjgssStatus GssSetGtwNegomechLevel(std::uint32_t) override { return {}; }
  kelvgss::QjgssStatus GssSetMechCharSet(std::uint8_t) override { return {}; }
  kelvgss::QjgssStatus GssSetUserMechInfo(std::string_view, std::string_view) override {
    return {};
  }
  kelvgss::QjgssStatus GssTerm() override { return {}; }

  kelvgss::GssWrapResult GssWrap(int nConf, std::uint32_t uQop,
                                 std::span<const std::uint8_t> abyIn) override {
    aWraps.push_back({nConf, uQop, Bytes(abyIn.begin(), abyIn.end())});
    kelvgss::GssWrapResult r;
    if (bFailWrap) {
      r.status.Major = 0xD0000;  // GSS_S_FAILURE
      return r;
    }
    r.nConfState = bIntegrityOnly ? 0 : nConf;
    r.abyOut = {'W', 'R', 'A', 'P', static_cast<std::uint8_t>(nConf)};
    r.abyOut.insert(r.abyOut.end(), abyIn.begin(), abyIn.end());
    return r;
  }
  kelvgss::GssUnwrapResult GssUnwrap(std::span<const std::uint8_t> abyIn) override {
    ++nUnwraps;
    kelvgss::GssUnwrapResult r;
    if (abyIn.size() < 5 || std::memcmp(abyIn.data(), "WRAP", 4) != 0) {
      r.status.Major = 0x90000;  // GSS_S_DEFECTIVE_TOKEN
      return r;
    }
    r.nConfState = abyIn[4];
    r.abyOut.assign(abyIn.begin() + 5, abyIn.end());
    return r;
  }
};

ConParams testParams(std::uint64_t uLog = 0) {
  ConParams params;
  params.M_sHostName = "127.0.0.1";
  params.M_uLog = uLog;
  return params;
}

std::unique_ptr<kelvorinConnection> connectionTo(ProtocolServer& server,
                                                 ConParams params = testParams()) {
  auto con = std::make_unique<kelvorinConnection>(std::move(params));
  con->adoptSocket(server.Connect());
  return con;
}

// A request of exactly nLength bytes: the header and one PCLREQUEST parcel of pattern bytes.
Bytes requestOfLength(kelvorinConnection& con, std::uint8_t uKind, std::size_t nLength) {
  std::size_t nBody = nLength - MESSAGE_HEADER_LENGTH - 4;
  if (nBody + 4 > 65535) nBody = nLength - MESSAGE_HEADER_LENGTH - 8;
  Bytes abyParcel = makeParcelEx(false, PCLREQUEST, {ByteSpan(fillBytes(nBody))});
  return con.makeRequestMessage(uKind, NEXT_NONCE, NEXT_REQUEST, {abyParcel});
}

ByteSpan textBytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Bytes startRequest(kelvorinConnection& con, std::string_view sText = "SELECT 1") {
  Bytes abyParcel = makeParcelEx(false, PCLREQUEST, {textBytes(sText)});
  return con.makeRequestMessage(MESSAGE_KIND_START, NEXT_NONCE, NEXT_REQUEST, {abyParcel});
}

// A message with a PCLLOGON parcel, a PCLSSOREQ parcel (long header), a PCLREQUEST parcel and,
// as its control data, a PCLOAUTHTOKENS parcel, whose bodies are the four texts.
struct CredentialMessage {
  Bytes abyLogon, abySso, abyRequest, abyTokens, abyMsg;
};
CredentialMessage credentialMessage(kelvorinConnection& con, std::uint8_t uKind,
                                    std::string_view sLogon, std::string_view sSso,
                                    std::string_view sRequest, std::string_view sTokens) {
  CredentialMessage m;
  m.abyLogon = makeParcelEx(false, PCLLOGON, {textBytes(sLogon)});
  m.abySso = makeParcelEx(true, PCLSSOREQ, {textBytes(sSso)});
  m.abyRequest = makeParcelEx(false, PCLREQUEST, {textBytes(sRequest)});
  m.abyTokens = makeParcelEx(false, PCLOAUTHTOKENS, {textBytes(sTokens)});
  m.abyMsg = con.makeRequestMessage(uKind, NEXT_NONCE, NEXT_REQUEST,
                                    {m.abyLogon, m.abySso, m.abyRequest, m.abyTokens});
  setControlDataLength(m.abyMsg.data(), static_cast<std::uint32_t>(m.abyTokens.size()));
  return m;
}

// What the server's echo sends back: the message with the Response class.
Bytes asResponse(Bytes aby) {
  aby[MSG_OFFSET_CLASS] = static_cast<std::uint8_t>((aby[MSG_OFFSET_CLASS] & 0x80) | 2);
  return aby;
}

NetworkResult exchange(kelvorinConnection& con, Bytes abyMsg,
                       std::optional<platform::Context> ctx = std::nullopt,
                       bool bAbortable = false) {
  NetworkIO nio;
  nio.abyMsgToSend = std::move(abyMsg);
  nio.ctx = std::move(ctx);
  nio.bAbortable = bAbortable;
  return con.sendAndReceive(nio);
}

std::string hexOf(ByteSpan aby) {
  std::string s;
  char ac[3];
  for (std::uint8_t by : aby) {
    std::snprintf(ac, sizeof ac, "%02x", by);
    s += ac;
  }
  return s;
}

// The frame header the driver must write for a message of n bytes, spelled out independently.
std::string expectedFrameHex(std::size_t n) {
  char ac[32];
  if (n <= 125) {
    std::snprintf(ac, sizeof ac, "82%02zx", n);
  } else if (n <= 65535) {
    std::snprintf(ac, sizeof ac, "827e%04zx", n);
  } else {
    std::snprintf(ac, sizeof ac, "827f%016zx", n);
  }
  return ac;
}

std::uint16_t firstFlavor(ByteSpan abyMsg) {
  return static_cast<std::uint16_t>(getShort(abyMsg.data() + MESSAGE_HEADER_LENGTH) & 0x7FFF);
}

void expectCleanRun(ProtocolServer& server) {
  EXPECT_TRUE(server.WaitDone()) << server.OtherOutput();
  EXPECT_THAT(server.Errors(), IsEmpty()) << server.OtherOutput();
}

// Runs f on a thread with a 256 KiB stack, as hosts' worker threads may have.
void runOnSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// The context of an exchange that a test interrupts: a deadline a few seconds ahead (time enough
// for the exchange to reach the wait it is meant to end), or a cancel from another thread once
// the server has written an event of the given type.
struct Interruption {
  platform::Context ctx;
  platform::CancelFunc cancel;
  std::thread canceller;
  Interruption(bool bCancel, ProtocolServer& server, const char* sEvent) {
    if (bCancel) {
      std::tie(ctx, cancel) = platform::WithCancel(platform::Context::Background());
      canceller = std::thread([&server, sEvent, fCancel = cancel] {
        server.WaitEvent(sEvent);
        fCancel();
      });
    } else {
      std::tie(ctx, cancel) =
          platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(3));
    }
  }
  ~Interruption() {
    if (canceller.joinable()) canceller.join();
    cancel();
  }
};

// ---- Frames and dumps without a peer ---------------------------------------------------------

TEST(NetworkIOFrameTest, HeaderSizeFollowsTheMessageLength) {
  struct Case {
    std::uint64_t uLength;
    std::string sHex;
  };
  const Case aCases[] = {
      {0, "8200"},
      {125, "827d"},
      {126, "827e007e"},
      {65535, "827effff"},
      {65536, "827f0000000000010000"},
      {0xFFFFFFFFull + 52, "827f0000000100000033"},
  };
  for (const Case& c : aCases) {
    WebSocketFrameHeader h = makeWebSocketFrameHeader(c.uLength);
    EXPECT_EQ(hexOf(h.span()), c.sHex) << c.uLength;
    EXPECT_EQ(webSocketFrameHeaderSize(h.aby[1]), h.nLength) << c.uLength;
  }
  // The mask bit does not change the size the length code gives.
  EXPECT_EQ(webSocketFrameHeaderSize(0x80 | 126), 4u);
  EXPECT_EQ(webSocketFrameHeaderSize(0x80 | 5), 2u);
}

TEST(NetworkIODumpTest, CredentialAndTokenParcelsAreMasked) {
  kelvorinConnection con(testParams());
  auto [abyLogon, abySso, abyRequest, abyTokens, abyMsg] = credentialMessage(
      con, MESSAGE_KIND_CONNECT, "user,password", "sso-token", "SELECT 1", "access-token");

  Bytes abyMasked = maskedMessageForDump(abyMsg);
  ASSERT_EQ(abyMasked.size(), abyMsg.size());
  auto expected = abyMsg;
  auto star = [&](std::size_t nFrom, std::size_t nCount) {
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(nFrom), nCount, '*');
  };
  std::size_t nPos = MESSAGE_HEADER_LENGTH;
  star(nPos + 4, abyLogon.size() - 4);
  nPos += abyLogon.size();
  star(nPos + 8, abySso.size() - 8);
  nPos += abySso.size() + abyRequest.size();
  star(nPos + 4, abyTokens.size() - 4);
  EXPECT_EQ(abyMasked, expected);

  // A wrapped message shows its token as it is; a parcel that cannot be walked hides the rest.
  Bytes abyWrapped = abyMsg;
  abyWrapped[MSG_OFFSET_CLASS] |= MESSAGE_CLASS_WRAPPED;
  EXPECT_EQ(maskedMessageForDump(abyWrapped), abyWrapped);
  Bytes abyBroken = con.makeRequestMessage(MESSAGE_KIND_CONNECT, NEXT_NONCE, NEXT_REQUEST,
                                           {abyRequest, abyLogon});
  putShort(abyBroken.data() + MESSAGE_HEADER_LENGTH + 2, 0xFFF0);  // runs past the end
  Bytes abyBrokenMasked = maskedMessageForDump(abyBroken);
  EXPECT_TRUE(std::equal(abyBroken.begin(), abyBroken.begin() + MESSAGE_HEADER_LENGTH,
                         abyBrokenMasked.begin()));
  EXPECT_TRUE(std::all_of(abyBrokenMasked.begin() + MESSAGE_HEADER_LENGTH, abyBrokenMasked.end(),
                          [](std::uint8_t by) { return by == '*'; }));
}

TEST(NetworkIOSocketTest, LostConnectionErrors) {
  kelvorinConnection con(testParams());
  const Error errEOF = platform::ErrStreamEnd();
  EXPECT_TRUE(con.socketErrorEOF(errEOF));
  EXPECT_TRUE(con.socketErrorEOF(con.makeDriverError(errEOF, 0, "Failure receiving message header")));
  EXPECT_TRUE(con.socketErrorEOF(Error::New("write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe")));
  EXPECT_TRUE(con.socketErrorEOF(Error::New("read tcp a->b: connection reset by peer")));
  EXPECT_FALSE(con.socketErrorEOF(Error::WithKinds("read tcp a->b: i/o timeout",
                                                   {platform::ErrorKind::Timeout})));
  EXPECT_FALSE(con.socketErrorEOF(Error::New("Caused by EOFS")));
  EXPECT_FALSE(con.socketErrorEOF(Error()));
}

// ---- Exchanges with the protocol test server ----------------------------------------------------

class NetworkIOTransportTest : public ::testing::TestWithParam<bool> {};

// Both directions with every frame header size on TLS; the same exchanges unframed on TCP. On
// TLS nothing is wrapped, even with encryption asked for and a Connect message.
TEST_P(NetworkIOTransportTest, RoundTripsWithEveryFrameHeaderSize) {
  const bool bTls = GetParam();
  const std::vector<std::size_t> anLengths = {60, 125, 126, 65535, 65536, std::size_t{1} << 20};
  auto server = ProtocolServer::Start(R"({"steps": [
      {"echo": 6},
      {"recv": "f2"}, {"send": {"parcels": [{"flavor": 3, "fill": 40}], "frame": 2, "label": "f2"}},
      {"recv": "f4"}, {"send": {"parcels": [{"flavor": 3, "fill": 40}], "frame": 4, "label": "f4"}},
      {"recv": "f10"}, {"send": {"parcels": [{"flavor": 3, "fill": 40}], "frame": 10, "label": "f10"}}]})",
                                      bTls);
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server);
  ASSERT_NE(con->m_socket, nullptr);
  auto pFake = std::make_shared<FakeSecurity>();
  std::uint8_t uKind = MESSAGE_KIND_START;
  if (bTls) {
    con->m_pSecurity = pFake;
    con->m_params.M_bEncryptData = true;
    con->m_uSecurityRequired = 1;
    uKind = MESSAGE_KIND_CONNECT;
  }

  for (std::size_t nLength : anLengths) {
    Bytes abyMsg = requestOfLength(*con, uKind, nLength);
    ASSERT_EQ(abyMsg.size(), nLength);
    NetworkResult r = exchange(*con, abyMsg);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_FALSE(r.bAbortSent);
    EXPECT_EQ(r.abyResponseMsg, asResponse(abyMsg)) << nLength;
    auto recv = server->WaitEvent("recv");
    ASSERT_TRUE(recv);
    EXPECT_EQ((*recv)["message"]["length"], nLength);
    if (bTls) {
      const Json& frame = (*recv)["frame"];
      EXPECT_EQ(frame["header_hex"], expectedFrameHex(nLength));
      EXPECT_EQ(frame["masked"], false);
      EXPECT_EQ(frame["opcode"], 2);
      EXPECT_EQ(frame["fin"], true);
    } else {
      EXPECT_TRUE((*recv)["frame"].is_null());
    }
  }
  EXPECT_EQ(con->m_nFrameBytesToRead, -1);

  for (int nFrame : {2, 4, 10}) {
    NetworkResult r = exchange(*con, startRequest(*con));
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.abyResponseMsg.size(), MESSAGE_HEADER_LENGTH + 44);
    EXPECT_EQ(firstFlavor(r.abyResponseMsg), PCLDATA);
    EXPECT_TRUE(std::equal(r.abyResponseMsg.begin() + MESSAGE_HEADER_LENGTH + 4,
                           r.abyResponseMsg.end(), fillBytes(40).begin()));
    std::string sLabel = "f" + std::to_string(nFrame);
    auto sent = server->WaitEvent("sent", 20000, [&](const Json& j) { return j["label"] == sLabel; });
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["frame_header_length"], bTls ? nFrame : 0);
  }
  EXPECT_THAT(pFake->aWraps, IsEmpty());
  con->closeSocket(false, IGNORE_ERROR);
  expectCleanRun(*server);
  if (bTls) {
    EXPECT_EQ(server->Events("upgrade").at(0)["request_line"], "GET /gateway HTTP/1.1");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, NetworkIOTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

// Which messages go out wrapped on plain TCP, and with which confidentiality flag. The server
// sends each one back as it came, so wrapped responses are unwrapped on the way in.
TEST(NetworkIOWrapTest, WrapDecisionsOnPlainSockets) {
  struct Case {
    const char* sName;
    std::uint8_t uKind;
    bool bEncryptData;
    std::uint8_t uSecurityRequired;
    std::uint8_t uConfidentialityRequired;
    bool bWrapped;
    int nConf;
  };
  const Case aCases[] = {
      {"Config never", MESSAGE_KIND_CONFIG, true, 1, 1, false, 0},
      {"Assign never", MESSAGE_KIND_ASSIGN, true, 1, 1, false, 0},
      {"Reassign never", MESSAGE_KIND_REASSIGN, true, 1, 1, false, 0},
      {"AuthMethods never", MESSAGE_KIND_AUTHMETHODS, true, 1, 1, false, 0},
      {"SSO never", MESSAGE_KIND_SSO, true, 1, 1, false, 0},
      {"Connect always", MESSAGE_KIND_CONNECT, false, 0, 0, true, 1},
      {"Reconnect always", MESSAGE_KIND_RECONNECT, false, 0, 0, true, 1},
      {"Start without policy", MESSAGE_KIND_START, false, 0, 0, false, 0},
      {"Start with encryptdata", MESSAGE_KIND_START, true, 0, 0, true, 1},
      {"Start integrity only", MESSAGE_KIND_START, false, 1, 0, true, 0},
      {"Start confidentiality without security", MESSAGE_KIND_START, false, 0, 1, false, 0},
      {"Logoff under policy", MESSAGE_KIND_LOGOFF, false, 1, 1, true, 1},
      {"Abort with encryptdata", MESSAGE_KIND_ABORT, true, 0, 0, true, 1},
  };
  const int nCases = static_cast<int>(std::size(aCases));
  auto server = ProtocolServer::Start(
      R"({"steps": [{"echo": )" + std::to_string(nCases) +
      R"(}, {"recv": "bad token"}, {"send": {"wrapped_token_hex": ")" + std::string(80, '0') +
      R"("}}, {"silence": {"max_ms": 20000}}]})");
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server);
  auto pFake = std::make_shared<FakeSecurity>();
  con->m_pSecurity = pFake;
  con->m_uSecurityLevel = 7;

  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    con->m_params.M_bEncryptData = c.bEncryptData;
    con->m_uSecurityRequired = c.uSecurityRequired;
    con->m_uConfidentialityRequired = c.uConfidentialityRequired;
    std::size_t nWraps = pFake->aWraps.size();
    int nUnwraps = pFake->nUnwraps;
    Bytes abyMsg = requestOfLength(*con, c.uKind, 100);
    NetworkResult r = exchange(*con, abyMsg);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.abyResponseMsg, asResponse(abyMsg));
    auto recv = server->WaitReceived();
    ASSERT_TRUE(recv);
    EXPECT_EQ((*recv)["wrapped"], c.bWrapped);
    EXPECT_EQ((*recv)["kind"], c.uKind);
    if (!c.bWrapped) {
      EXPECT_EQ(pFake->aWraps.size(), nWraps);
      EXPECT_EQ(pFake->nUnwraps, nUnwraps);
      continue;
    }
    ASSERT_EQ(pFake->aWraps.size(), nWraps + 1);
    const FakeSecurity::WrapCall& call = pFake->aWraps.back();
    EXPECT_EQ(call.nConf, c.nConf);
    EXPECT_EQ(call.uQop, 7u);
    EXPECT_EQ(call.abyIn, Bytes(abyMsg.begin() + 24, abyMsg.end()));
    // Bytes 0-23 stay readable; the class gets bit 7 and the length counts the token.
    std::string sHeader = (*recv)["header_hex"];
    EXPECT_EQ(sHeader.substr(0, 6), "0381" + hexOf(ByteSpan(abyMsg).subspan(2, 1)));
    EXPECT_EQ((*recv)["body_length"], 100 + 5 - MESSAGE_HEADER_LENGTH);
    EXPECT_EQ((*recv)["token_hex"],
              "57524150" + hexOf(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(c.nConf)}) +
                  hexOf(ByteSpan(abyMsg).subspan(24)));
    EXPECT_EQ(pFake->nUnwraps, nUnwraps + 1);
  }

  // The security layer's failures: nothing goes out when the wrap fails; a token that does not
  // unwrap fails the receive.
  con->m_params.M_bEncryptData = false;
  con->m_uSecurityRequired = 0;
  NetworkResult bad = exchange(*con, requestOfLength(*con, MESSAGE_KIND_CONFIG, 60));
  ASSERT_TRUE(bad.err);
  EXPECT_THAT(bad.err.Text(), HasSubstr("[Kelvorin Security] [Error 0x90000/0x0]"));
  pFake->bFailWrap = true;
  NetworkResult failed = exchange(*con, requestOfLength(*con, MESSAGE_KIND_CONNECT, 60));
  ASSERT_TRUE(failed.err);
  EXPECT_THAT(failed.err.Text(), HasSubstr("[Kelvorin Security] [Error 0xD0000/0x0]"));
  con->closeSocket(false, IGNORE_ERROR);
  expectCleanRun(*server);
  EXPECT_EQ(server->Events("recv").size(), static_cast<std::size_t>(nCases) + 1);
}

// A message that carries identity-provider tokens goes wrapped with confidentiality on plain TCP,
// whatever the security policy asks; when the security context does not encrypt it, or there is
// none, nothing goes out.
TEST(NetworkIOWrapTest, MessagesWithTokensGoEncryptedOnPlainSockets) {
  struct Case {
    const char* sName;
    std::uint8_t uKind;
    std::uint8_t uSecurityRequired;
    bool bSecurity;        // the connection has a security context
    bool bIntegrityOnly;   // the context applies no confidentiality
    const char* sError;    // empty: the message goes
  };
  const Case aCases[] = {
      {"Start without policy", MESSAGE_KIND_START, 0, true, false, ""},
      {"Continue under an integrity-only policy", MESSAGE_KIND_CONTINUE, 1, true, false, ""},
      {"Start the context does not encrypt", MESSAGE_KIND_START, 0, true, true,
       "Cannot send identity-provider tokens: the security context did not encrypt the Start Request message"},
      {"Start without a security context", MESSAGE_KIND_START, 0, false, false, "no security context"},
  };
  // The server cannot read a wrapped message's request number: each reply names it, that of the
  // message the case draws (one per case, from 1).
  std::string sSteps;
  for (std::size_t i = 0; i < std::size(aCases); ++i) {
    if (*aCases[i].sError != '\0') continue;
    sSteps += R"({"recv": "tokens"}, {"send": {"request": )" + std::to_string(i + 1) +
              R"(, "parcels": [{"success": {}}]}}, )";
  }
  auto server = ProtocolServer::Start(R"({"steps": [)" + sSteps + R"({"expect_closed": {}}]})");
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server);
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    auto pFake = std::make_shared<FakeSecurity>();
    pFake->bIntegrityOnly = c.bIntegrityOnly;
    con->m_pSecurity = c.bSecurity ? pFake : nullptr;
    con->m_uSecurityRequired = c.uSecurityRequired;
    con->m_uConfidentialityRequired = 0;
    Bytes abyMsg = credentialMessage(*con, c.uKind, "", "", "SELECT 1", "access-token").abyMsg;
    NetworkResult r = exchange(*con, abyMsg);
    if (*c.sError != '\0') {
      EXPECT_THAT(r.err.Text(), HasSubstr(c.sError));
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(pFake->aWraps.size(), 1u);
    EXPECT_EQ(pFake->aWraps[0].nConf, 1);
    auto recv = server->WaitReceived();
    ASSERT_TRUE(recv);
    EXPECT_EQ((*recv)["wrapped"], true);
    EXPECT_EQ(std::string((*recv)["token_hex"]).substr(0, 10), "5752415001");
  }
  con->closeSocket(false, IGNORE_ERROR);
  expectCleanRun(*server);
}

// A cancel and a deadline end the wait for the response: error 530 or 531 for an ordinary
// exchange; an abortable request sends the Abort and returns its response, and reports a failed
// abort together with the interruption.
TEST(NetworkIOInterruptTest, CancelAndDeadlineEndTheWait) {
  struct Case {
    const char* sName;
    bool bCancel;
    bool bAbortable;
    const char* sAfterStart;  // the script after the Start message arrived
    std::int64_t nCode;       // the error code; 0 for no error
    const char* sAlsoInError;
  };
  const char* sSilence = R"({"silence": {"max_ms": 20000}})";
  const char* sAbortAnswered =
      R"({"recv": {"label": "abort", "expect": {"kind": 7, "class": 1}}},
         {"send": {"parcels": [{"success": {"activity_count": 3}}]}})";
  const Case aCases[] = {
      {"cancel", true, false, sSilence, 530, nullptr},
      {"deadline", false, false, sSilence, 531, nullptr},
      {"cancel, abortable", true, true, sAbortAnswered, 0, nullptr},
      {"deadline, abortable", false, true, sAbortAnswered, 0, nullptr},
      {"abort answered with a failure", true, true,
       R"({"recv": "abort"}, {"send": {"parcels": [{"failure": {"code": 3110, "text": "aborted"}}]}})",
       3110, "[Error 530]"},
      {"abort unanswered", false, true, R"({"recv": "abort"}, {"close": {}})", 503, "[Error 531]"},
  };
  std::string sScenario = R"({"connections": [)";
  for (const Case& c : aCases) {
    if (&c != aCases) sScenario += ",";
    sScenario += R"({"steps": [{"recv": "start"}, )" + std::string(c.sAfterStart) + "]}";
  }
  auto server = ProtocolServer::Start(sScenario + "]}");
  ASSERT_NE(server, nullptr);
  constexpr milliseconds WAIT_BEFORE_INTERRUPT{150};

  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    auto con = connectionTo(*server);
    Bytes abyStart = startRequest(*con);
    platform::Context ctx;
    platform::CancelFunc cancel;
    Clock::time_point tInterrupt;
    std::thread canceller;
    if (c.bCancel) {
      std::tie(ctx, cancel) = platform::WithCancel(platform::Context::Background());
      tInterrupt = Clock::now() + WAIT_BEFORE_INTERRUPT;
      canceller = std::thread([&] {
        std::this_thread::sleep_until(tInterrupt);
        tInterrupt = Clock::now();
        cancel();
      });
    } else {
      tInterrupt = Clock::now() + WAIT_BEFORE_INTERRUPT;
      std::tie(ctx, cancel) = platform::WithDeadline(platform::Context::Background(), tInterrupt);
    }
    Clock::time_point tStart = Clock::now();
    NetworkResult r = exchange(*con, abyStart, ctx, c.bAbortable);
    Clock::time_point tEnd = Clock::now();
    if (canceller.joinable()) canceller.join();
    auto nWaited = std::chrono::duration_cast<milliseconds>(tEnd - tStart).count();
    auto nAfter = std::chrono::duration_cast<milliseconds>(tEnd - tInterrupt).count();
    std::cout << "[ measured ] " << c.sName << ": waited " << nWaited << " ms, returned " << nAfter
              << " ms after the " << (c.bCancel ? "cancel" : "deadline") << "\n";
    EXPECT_TRUE(tEnd >= tInterrupt) << "returned before the interruption";
    if (!c.bAbortable) {
      EXPECT_LT(nAfter, 500) << "the wait outlived its context";
    }

    EXPECT_EQ(r.bAbortSent, c.bAbortable);
    if (c.nCode == 0) {
      ASSERT_FALSE(r.err) << r.err.Text();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(con->getErrorCode(r.err), c.nCode) << r.err.Text();
      if (c.sAlsoInError) {
        EXPECT_THAT(r.err.Text(), HasSubstr(c.sAlsoInError));
      }
    }
    auto start = server->WaitReceived();
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["kind"], MESSAGE_KIND_START);
    if (c.bAbortable) {
      auto abort = server->WaitReceived();
      ASSERT_TRUE(abort);
      EXPECT_EQ((*abort)["class"], 1);
      EXPECT_EQ((*abort)["kind"], MESSAGE_KIND_ABORT);
      EXPECT_EQ((*abort)["request"], (*start)["request"]);
      EXPECT_EQ((*abort)["nonce"], (*start)["nonce"].get<std::uint64_t>() + 1);
      EXPECT_EQ((*abort)["parcels"],
                Json::parse(R"([{"flavor": 6, "aph": false, "length": 4, "body_hex": ""}])"));
      if (c.nCode == 0) {
        EXPECT_EQ(firstFlavor(r.abyResponseMsg), PCLSUCCESS);
        EXPECT_EQ(getInt(r.abyResponseMsg.data() + MSG_OFFSET_REQUEST_NUMBER),
                  (*start)["request"].get<std::uint32_t>());
      }
    }
    con->closeSocket(false, IGNORE_ERROR);
  }
  expectCleanRun(*server);
}

TEST(NetworkIOInterruptTest, AnEndedContextSendsNothing) {
  auto server = ProtocolServer::Start(R"({"steps": [{"silence": {"max_ms": 20000}}]})");
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server, testParams(LOG_DEBUG));
  auto [ctxCancelled, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  auto [ctxExpired, cancelExpired] =
      platform::WithDeadline(platform::Context::Background(), Clock::now() - milliseconds(1));
  ::testing::internal::CaptureStdout();
  NetworkResult rCancelled = exchange(*con, startRequest(*con), ctxCancelled, true);
  NetworkResult rExpired = exchange(*con, startRequest(*con), ctxExpired, true);
  std::string sOut = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(con->getErrorCode(rCancelled.err), 530);
  EXPECT_EQ(con->getErrorCode(rExpired.err), 531);
  EXPECT_FALSE(rCancelled.bAbortSent || rExpired.bAbortSent);
  EXPECT_THAT(sOut, HasSubstr("Message was interrupted before being sent, context err = "
                              "context canceled"));
  con->closeSocket(false, IGNORE_ERROR);
  expectCleanRun(*server);
  EXPECT_THAT(server->Events("recv"), IsEmpty());
}

// Waits until the kernel holds no unread bytes for the connection's socket (its receive queue in
// /proc/net/tcp), so a test can end a wait once the client has taken what the server sent: a
// cancel that comes earlier may end an earlier stage of the read than the one under test.
void waitUntilTheClientHasRead(const std::string& sLocal) {
  const unsigned uPort = static_cast<unsigned>(std::stoul(sLocal.substr(sLocal.rfind(':') + 1)));
  for (int i = 0; i < 3000; ++i) {  // 60 s at most
    std::FILE* pFile = std::fopen("/proc/net/tcp", "r");
    ASSERT_NE(pFile, nullptr);
    char acLine[512];
    bool bPending = false;
    while (std::fgets(acLine, sizeof acLine, pFile) != nullptr) {
      unsigned uLocalPort = 0, uTx = 0, uRx = 0;
      if (std::sscanf(acLine, " %*u: %*8x:%4x %*8x:%*4x %*2x %8x:%8x", &uLocalPort, &uTx, &uRx) == 3 &&
          uLocalPort == uPort && uRx != 0) {
        bPending = true;
      }
    }
    std::fclose(pFile);
    if (!bPending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "the client never read what the server sent";
}

// A response whose body stops coming after its header: the exchange's context ends the wait for
// the body as it ends the wait for the header. The rest of the message is still due, so the
// connection is given up; an abortable request sends no Abort into the middle of a message.
TEST(NetworkIOInterruptTest, StalledBodyEndsWithTheContext) {
  struct Case {
    const char* sName;
    bool bTls;
    bool bCancel;
    bool bAbortable;
    std::int64_t nCode;
  };
  const Case aCases[] = {
      {"deadline", false, false, false, 531},
      {"cancel", false, true, false, 530},
      {"cancel, abortable", false, true, true, 530},
      {"deadline, TLS", true, false, false, 531},
      {"cancel, TLS", true, true, false, 530},
  };
  // The header announces a body of 200 bytes; 20 of them come.
  kelvorinConnection maker(testParams());
  Bytes abyParcel = makeParcelEx(false, PCLSUCCESS, {ByteSpan(fillBytes(196))});
  Bytes abyReply = maker.makeResponseMessage(MESSAGE_KIND_START, 1, 1, {abyParcel});
  std::string sPartialHex = hexOf(ByteSpan(abyReply).first(MESSAGE_HEADER_LENGTH + 20));
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    Json scenario = {{"steps", Json::array({Json{{"recv", "start"}},
                                            Json{{"send", {{"raw_hex", sPartialHex}}}},
                                            Json{{"silence", {{"max_ms", 60000}}}}})}};
    auto server = ProtocolServer::Start(scenario.dump(), c.bTls);
    ASSERT_NE(server, nullptr);
    auto con = connectionTo(*server);
    NetworkResult r;
    {
      // The deadline ends the body's wait by itself; a cancel comes once the client has read
      // the header and the part of the body that came.
      Interruption interruption(false, *server, "sent");
      platform::Context ctx = interruption.ctx;
      std::thread canceller;
      platform::CancelFunc cancel;
      if (c.bCancel) {
        std::tie(ctx, cancel) = platform::WithCancel(platform::Context::Background());
        canceller = std::thread([&server, sLocal = con->m_socket->LocalAddr(), cancel] {
          server->WaitEvent("sent");
          waitUntilTheClientHasRead(sLocal);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          cancel();
        });
      }
      r = exchange(*con, startRequest(*con), ctx, c.bAbortable);
      if (canceller.joinable()) canceller.join();
    }
    EXPECT_EQ(con->getErrorCode(r.err), c.nCode) << r.err.Text();
    EXPECT_THAT(r.err.Text(), HasSubstr("Lost connection to the Kelvorin Database"));
    EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection));
    EXPECT_FALSE(r.bAbortSent);
    EXPECT_EQ(con->m_socket, nullptr);
    expectCleanRun(*server);
    EXPECT_EQ(server->Events("recv").size(), 1u);
  }
}

// A request that the server stops reading: the write blocks once the socket buffers are full, and
// the exchange's context ends it as it ends the wait for the reply. Part of the message went out,
// so the connection is given up.
TEST(NetworkIOInterruptTest, StalledWriteEndsWithTheContext) {
  struct Case {
    const char* sName;
    bool bTls;
    bool bCancel;
    std::int64_t nCode;
  };
  const Case aCases[] = {
      {"deadline", false, false, 531},
      {"cancel", false, true, 530},
      {"deadline, TLS", true, false, 531},
      {"cancel, TLS", true, true, 530},
  };
  // Far more than the socket buffers of both ends hold.
  constexpr std::size_t REQUEST_LENGTH = std::size_t{40} << 20;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    auto server = ProtocolServer::Start(
        R"({"steps": [{"stop_reading": {"bytes": 52, "timeout_ms": 60000}}, {"close": {}}]})", c.bTls);
    ASSERT_NE(server, nullptr);
    auto con = connectionTo(*server);
    Bytes abyRequest = requestOfLength(*con, MESSAGE_KIND_START, REQUEST_LENGTH);
    NetworkResult r;
    {
      Interruption interruption(c.bCancel, *server, "stopped_reading");
      r = exchange(*con, std::move(abyRequest), interruption.ctx);
    }
    server->Release();
    EXPECT_EQ(con->getErrorCode(r.err), c.nCode) << r.err.Text();
    EXPECT_THAT(r.err.Text(), HasSubstr("Failure sending Start"));
    EXPECT_THAT(r.err.Text(), HasSubstr("Lost connection to the Kelvorin Database"));
    EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection));
    EXPECT_EQ(con->m_socket, nullptr);
    expectCleanRun(*server);
  }
}

// A read that times out part-way through a frame header or a message header keeps what it had
// consumed; the next receive goes on from there and gets the whole message.
TEST(NetworkIOPartialReadTest, TimedOutReadKeepsTheStreamInStep) {
  struct Case {
    const char* sName;
    bool bTls;
    int nFrame;             // the server's frame header size
    int nFirstPiece;        // bytes that arrive before the deadline
    std::int64_t nState;    // m_nFrameBytesToRead after the timeout
    std::size_t nKept;      // header bytes kept after the timeout
  };
  const Case aCases[] = {
      {"after the first two bytes of a 10-byte frame header", true, 10, 2, 8, 0},
      {"inside the extended length", true, 10, 5, 5, 0},
      {"inside the first two frame bytes", true, 2, 1, -1, 1},
      {"inside the message header on TLS", true, 4, 24, 0, 20},
      {"inside the message header on TCP", false, 0, 30, 0, 30},
  };
  std::unique_ptr<ProtocolServer> servers[2];
  for (bool bTls : {false, true}) {
    std::string sScenario = R"({"connections": [)";
    bool bFirst = true;
    for (const Case& c : aCases) {
      if (c.bTls != bTls) continue;
      if (!bFirst) sScenario += ",";
      bFirst = false;
      sScenario += R"({"steps": [{"recv": "start"}, {"send": {"parcels": [{"success": {}}], )"
                   R"("frame": )" + std::to_string(c.nFrame ? c.nFrame : 2) +
                   R"(, "pieces": [)" + std::to_string(c.nFirstPiece) +
                   R"(], "pause": "gate"}}, {"echo": 1}]})";
    }
    servers[bTls] = ProtocolServer::Start(sScenario + "]}", bTls);
    ASSERT_NE(servers[bTls], nullptr);
  }

  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    ProtocolServer& server = *servers[c.bTls];
    auto con = connectionTo(server);
    Bytes abyStart = startRequest(*con);
    NetworkIO nio;
    nio.abyMsgToSend = abyStart;
    ASSERT_FALSE(con->sendMessage(nio));
    ASSERT_TRUE(server.WaitEvent("piece"));
    nio.ctx = platform::WithTimeout(platform::Context::Background(), milliseconds(200)).first;
    NetworkResult timedOut = con->receiveMessage(nio, Error());
    EXPECT_EQ(con->getErrorCode(timedOut.err), 531) << timedOut.err.Text();
    EXPECT_EQ(con->m_nFrameBytesToRead, c.nState);
    EXPECT_EQ(con->m_abyHeaderBytesRead.size(), c.nKept);

    server.Release();
    NetworkIO nioAgain;
    NetworkResult r = con->receiveMessage(nioAgain, Error());
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.abyResponseMsg.size(), MESSAGE_HEADER_LENGTH + 18);
    EXPECT_EQ(firstFlavor(r.abyResponseMsg), PCLSUCCESS);
    EXPECT_EQ(getInt(r.abyResponseMsg.data() + MSG_OFFSET_REQUEST_NUMBER),
              getInt(abyStart.data() + MSG_OFFSET_REQUEST_NUMBER));
    EXPECT_EQ(con->m_nFrameBytesToRead, -1);
    EXPECT_THAT(con->m_abyHeaderBytesRead, IsEmpty());

    Bytes abyNext = startRequest(*con, "SELECT 2");
    NetworkResult next = exchange(*con, abyNext);
    ASSERT_FALSE(next.err) << next.err.Text();
    EXPECT_EQ(next.abyResponseMsg, asResponse(abyNext));
    con->closeSocket(false, IGNORE_ERROR);
  }
  for (auto& pServer : servers) expectCleanRun(*pServer);
}

// The frame state a timed-out read left belongs to the old socket's stream, not the new one's;
// and a read told to skip the frame header reads the message header at once.
TEST(NetworkIOPartialReadTest, NewSocketStartsWithFreshFrameState) {
  auto server = ProtocolServer::Start(R"({"connections": [
      {"steps": [{"recv": "start"},
                 {"send": {"parcels": [{"success": {}}], "frame": 10, "pieces": [2], "pause": "gate"}}]},
      {"steps": [{"echo": 1}, {"recv": "after reconnect"}, {"send": {"no_frame": true}}]}]})",
                                      true);
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server);
  NetworkIO nio;
  nio.abyMsgToSend = startRequest(*con);
  ASSERT_FALSE(con->sendMessage(nio));
  ASSERT_TRUE(server->WaitEvent("piece"));
  nio.ctx = platform::WithTimeout(platform::Context::Background(), milliseconds(200)).first;
  EXPECT_TRUE(con->receiveMessage(nio, Error()).err);
  ASSERT_EQ(con->m_nFrameBytesToRead, 8);
  std::shared_ptr<platform::Socket> pOld = con->m_socket;

  con->adoptSocket(server->Connect());
  EXPECT_EQ(con->m_nFrameBytesToRead, -1);
  Bytes abyMsg = startRequest(*con, "SELECT 2");
  NetworkResult r = exchange(*con, abyMsg);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.abyResponseMsg, asResponse(abyMsg));

  // The first message after a reconnect comes without a frame header.
  NetworkIO nioUnframed;
  nioUnframed.abyMsgToSend = startRequest(*con, "SELECT 3");
  nioUnframed.bSkipFrame = true;
  ASSERT_FALSE(con->sendMessage(nioUnframed));
  NetworkResult unframed = con->receiveMessage(nioUnframed, Error());
  ASSERT_FALSE(unframed.err) << unframed.err.Text();
  EXPECT_EQ(unframed.abyResponseMsg.size(), MESSAGE_HEADER_LENGTH);
  EXPECT_EQ(getInt(unframed.abyResponseMsg.data() + MSG_OFFSET_REQUEST_NUMBER),
            getInt(nioUnframed.abyMsgToSend.data() + MSG_OFFSET_REQUEST_NUMBER));
  EXPECT_EQ(con->m_nFrameBytesToRead, -1);
  con->closeSocket(false, IGNORE_ERROR);
  server->Release();
  pOld->Close();
  EXPECT_TRUE(server->WaitDone());
}

// A connection that ends while the driver waits ends the exchange with the bad-connection error;
// a WebSocket Close frame is such an end, never message data.
TEST(NetworkIOLostConnectionTest, ClosedResetAndCloseFrame) {
  struct Case {
    const char* sName;
    bool bTls;
    const char* sStep;
    const char* sCause;
  };
  const Case aCases[] = {
      {"close frame", true, R"({"ws_close": {"code": 1001, "reason": "going away"}})",
       "WebSocket connection closed by the database with a Close frame, status 1001, "
       "reason \"going away\""},
      {"orderly close", false, R"({"close": {}})", "Caused by EOF"},
      {"reset", false, R"({"reset": {}})", "connection reset"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    auto server = ProtocolServer::Start(
        R"({"steps": [{"recv": "start"}, )" + std::string(c.sStep) + "]}", c.bTls);
    ASSERT_NE(server, nullptr);
    auto con = connectionTo(*server);
    NetworkResult r = exchange(*con, startRequest(*con));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(con->getErrorCode(r.err), 503) << r.err.Text();
    EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection));
    EXPECT_THAT(r.err.Text(), HasSubstr("Lost connection to the Kelvorin Database"));
    EXPECT_THAT(r.err.Text(), HasSubstr(c.sCause));
    EXPECT_EQ(con->m_socket, nullptr);
    EXPECT_TRUE(server->WaitDone());
  }
}

// Responses update the transaction flag only once logged on; Start messages are kept for recovery
// when the session can recover them; the control-data trailer is cut off.
TEST(NetworkIOStateTest, TransactionFlagRecoveryCopyAndTrailer) {
  auto server = ProtocolServer::Start(R"({"steps": [
      {"recv": "1"}, {"send": {"flags": 1}},
      {"recv": "2"}, {"send": {"flags": 1}},
      {"recv": "3"}, {"send": {"flags": 0, "parcels": [{"success": {}}],
                               "control_data": [{"flavor": 196, "hex": "010100000002"}]}},
      {"echo": 2}]})");
  ASSERT_NE(server, nullptr);
  ConParams params = testParams();
  params.M_uRedrive = 2;
  auto con = connectionTo(*server, params);
  con->m_bSessionSupportsRNP = true;

  ASSERT_FALSE(exchange(*con, startRequest(*con)).err);
  EXPECT_FALSE(con->m_bInTransaction);
  con->m_bLoggedOn = true;
  ASSERT_FALSE(exchange(*con, startRequest(*con)).err);
  EXPECT_TRUE(con->m_bInTransaction);
  NetworkResult r = exchange(*con, startRequest(*con));
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(con->m_bInTransaction);
  // 52 + 18 bytes of Success parcel; the header still announces the trailer it came with. The
  // continue context in it belongs to no request here and is passed over.
  EXPECT_EQ(r.abyResponseMsg.size(), MESSAGE_HEADER_LENGTH + 18);
  EXPECT_EQ(getInt(r.abyResponseMsg.data() + MSG_OFFSET_CONTROL_DATA_LENGTH), 26u);

  Bytes abyStart = startRequest(*con);
  ASSERT_FALSE(exchange(*con, abyStart).err);
  EXPECT_EQ(con->m_abyLastSentMsg, abyStart);
  EXPECT_EQ(con->m_nRecoverableNetworkState, 2);
  EXPECT_FALSE(con->m_bReadInProgress);
  ASSERT_FALSE(exchange(*con, requestOfLength(*con, MESSAGE_KIND_CONFIG, 60)).err);
  EXPECT_EQ(con->m_abyLastSentMsg, abyStart);
  con->closeSocket(false, IGNORE_ERROR);
  expectCleanRun(*server);
}

TEST(NetworkIOSocketTest, CloseAbortiveOrOrderlyAndNoSocket) {
  auto server = ProtocolServer::Start(R"({"connections": [
      {"steps": [{"expect_closed": {}}]}, {"steps": [{"expect_closed": {}}]}]})");
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server);
  Error errClose;
  con->closeSocket(true, &errClose);
  EXPECT_FALSE(errClose) << errClose.Text();
  auto closed = server->WaitEvent("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["how"], "reset");

  con->adoptSocket(server->Connect());
  con->closeSocket(false, &errClose);
  con->m_params.M_uLog = LOG_DEBUG;
  ::testing::internal::CaptureStdout();
  con->closeSocket(false, &errClose);
  con->m_params.M_uLog = 0;
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("closeSocket: Socket is already closed " + con->String()));
  closed = server->WaitEvent("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["how"], "eof");

  NetworkResult r = exchange(*con, startRequest(*con));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(con->getErrorCode(r.err), 570);
  EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection));
  EXPECT_THAT(r.err.Text(), HasSubstr("Connection is closed"));
  expectCleanRun(*server);
}

// With DUMP on, messages and frame headers are dumped, and credential and token parcel bodies
// never show.
TEST(NetworkIODumpTest, DumpsHideCredentials) {
  auto server = ProtocolServer::Start(R"({"steps": [{"echo": 1}]})", true);
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server);
  Bytes abyMsg = credentialMessage(*con, MESSAGE_KIND_SSO, std::string(32, 'Q'), std::string(32, 'Z'),
                                   std::string(32, 'V'), std::string(32, 'T'))
                     .abyMsg;
  con->m_params.M_uLog = LOG_TRACE | LOG_DUMP | LOG_TIMING;
  ::testing::internal::CaptureStdout();
  NetworkResult r = exchange(*con, abyMsg);
  std::string sOut = ::testing::internal::GetCapturedStdout();
  con->m_params.M_uLog = 0;
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_THAT(sOut, HasSubstr("Transmit WebSocket frame"));
  EXPECT_THAT(sOut, HasSubstr("Received WebSocket frame"));
  EXPECT_THAT(sOut, HasSubstr("SSO Request message dump = " + std::to_string(abyMsg.size()) +
                              " bytes"));
  EXPECT_THAT(sOut, HasSubstr("SSO Response message dump"));
  EXPECT_THAT(sOut, HasSubstr("VVVVVVVV"));
  EXPECT_THAT(sOut, HasSubstr("> enter sendAndReceive "));
  EXPECT_THAT(sOut, HasSubstr("< leave receiveMessageBody "));
  EXPECT_THAT(sOut, HasSubstr("Receive SSO Response message body took "));
  for (const char* sSecret : {"QQQQ", "ZZZZ", "TTTT", "51 51 51 51", "5a 5a 5a 5a", "54 54 54 54"}) {
    EXPECT_THAT(sOut, Not(HasSubstr(sSecret))) << sSecret;
  }
  con->closeSocket(false, IGNORE_ERROR);
  expectCleanRun(*server);
}

// ---- Control data, acknowledgements and the reconnect -----------------------------------------

namespace reconnect {

// Starts a server for the scenario and waits for nothing: the caller drives the conversation.
constexpr const char* kUser = "guest";
constexpr const char* kPassword = "secret";

Json logonStep(bool bResume) {
  Json args = {{"user", kUser}, {"password", kPassword}, {"session", 4321}};
  if (bResume) args["resume"] = true;
  return Json{{"call", {{"module", "logon_peer"}, {"function", "logon"}, {"args", args}}}};
}

// The first connection: a logon, a request whose answer says in its trailer that the session
// supports the recoverable protocol, and a second request that the connection loses.
Json firstConnection() {
  return Json{{"steps", Json::array({logonStep(false), Json{{"recv", "supported"}},
                                     Json::parse(R"({"send": {"parcels": [{"success": {}}],
                                         "control_data": [{"flavor": 214, "hex": ""}]}})"),
                                     Json{{"recv", "interrupted"}}, Json{{"reset", Json::object()}}})}};
}

// A later connection: the resumed logon, then the database's first message (in no frame on
// TLS) with the given parcels, then the given steps.
Json resumedConnection(bool bTls, const Json& aFirstParcels, const Json& aThen) {
  Json first = {{"send", {{"parcels", aFirstParcels}, {"label", "first"}}}};
  if (bTls) first["send"]["no_frame"] = true;
  Json steps = Json::array({logonStep(true), first});
  for (const Json& step : aThen) steps.push_back(step);
  return Json{{"steps", steps}};
}

ConParams reconnectParams(ProtocolServer& server, bool bTls, std::uint32_t uCount,
                          std::uint32_t uInterval) {
  ConParams params;
  params.M_sHostName = "127.0.0.1";
  params.M_sUserName = kUser;
  params.M_sPassword = kPassword;
  params.M_sSSLMode = bTls ? "REQUIRE" : "DISABLE";
  params.m_nSSLModeLevel = bTls ? 4 : 1;
  params.M_bCop = false;
  // Plain connections go to the database port only; the gateway's HTTPS port is used on TLS.
  params.M_uDbsPort = server.Port();
  if (bTls) params.M_uHTTPSPort = server.Port();
  params.M_uReconnectCount = uCount;
  params.M_uReconnectInterval = uInterval;
  return params;
}

// A connection logged on over the first connection, after the request that tells it the session
// supports the recoverable protocol.
std::unique_ptr<kelvorinConnection> loggedOn(ProtocolServer& server, ConParams params) {
  auto con = std::make_unique<kelvorinConnection>(std::move(params));
  con->m_pSecurity = kelvgss::newDezuvadSecurity(*con);
  platform::Context ctx = platform::Context::Background();
  if (platform::Error err = con->connectToHost(ctx, nullptr)) {
    ADD_FAILURE() << err.Text();
    return nullptr;
  }
  if (platform::Error err = con->logonController(nullptr, &ctx, nullptr)) {
    ADD_FAILURE() << err.Text() << server.OtherOutput();
    return nullptr;
  }
  NetworkResult r = exchange(*con, startRequest(*con, "SELECT 'supported'"));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(con->m_bSessionSupportsRNP);
  EXPECT_TRUE(con->m_bRNPActive);
  return con;
}

// The messages the server read, per connection, by kind name.
std::vector<std::pair<int, std::string>> kindsSeen(ProtocolServer& server) {
  std::vector<std::pair<int, std::string>> a;
  for (const Json& j : server.Events("recv")) a.emplace_back(j["conn"], j["message"]["kind_name"]);
  return a;
}

// The last message of that kind the server read on that connection.
Json receivedOn(ProtocolServer& server, int nConn, const std::string& sKind) {
  Json last;
  for (const Json& j : server.Events("recv")) {
    if (j["conn"] == nConn && j["message"]["kind_name"] == sKind) last = j["message"];
  }
  if (last.is_null()) ADD_FAILURE() << "no " << sKind << " message on connection " << nConn;
  return last.is_null() ? Json::object() : last;
}

}  // namespace reconnect

// A lost connection that cannot be resumed ends at once with 503, closing the socket.
TEST(NetworkIOReconnectTest, LostConnectionWithoutReconnect) {
  struct Case {
    const char* sName;
    bool bLoggedOn;
    std::uint32_t uCount;
    bool bSuppress;
  };
  const Case aCases[] = {
      {"not logged on", false, 3, false},
      {"reconnect off", true, 0, false},
      {"closing", true, 3, true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    auto server = ProtocolServer::Start(R"({"steps": [{"recv": "start"}, {"close": {}}]})");
    ASSERT_NE(server, nullptr);
    ConParams params = testParams();
    params.M_uReconnectCount = c.uCount;
    auto con = connectionTo(*server, params);
    con->m_bLoggedOn = c.bLoggedOn;
    con->m_bSuppressReconnect = c.bSuppress;
    NetworkResult r = exchange(*con, startRequest(*con));
    EXPECT_THAT(r.err.Text(), HasSubstr("[Error 503] Lost connection to the Kelvorin Database"));
    EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection));
    EXPECT_EQ(con->m_nReconnectAttempts, 0);
    EXPECT_EQ(con->m_socket, nullptr);
    expectCleanRun(*server);
    EXPECT_EQ(server->Events("accept").size(), 1u);
  }
}

// The loop: a failed attempt, then a resumed logon whose Config and Reassign carry the nonce the
// connection stood at and whose Reconnect carries its request number; the database knows nothing
// of the interrupted request, so it is sent again with a new nonce and its rows arrive once.
class NetworkIOReconnectLoopTest : public ::testing::TestWithParam<bool> {};

TEST_P(NetworkIOReconnectLoopTest, ResumesTheSessionAndResendsTheUnknownRequest) {
  using namespace reconnect;
  const bool bTls = GetParam();
  Json rows = Json::parse(R"([{"send": {"parcels": [{"success": {"activity_count": 2}},
      {"flavor": 10, "text": "row-1"}, {"flavor": 10, "text": "row-2"}, {"flavor": 12, "hex": ""}]}}])");
  Json then = Json::array({Json{{"recv", "resent"}}});
  for (const Json& step : rows) then.push_back(step);
  Json scenario = {{"connections",
                    Json::array({firstConnection(), Json{{"drop", true}},
                                 resumedConnection(bTls, Json::parse(R"([{"session_status":
                                     {"redrive_ok": 1, "requests": [[1, 3]]}}])"), then)})}};
  auto server = ProtocolServer::Start(scenario.dump(), bTls);
  ASSERT_NE(server, nullptr);
  auto con = loggedOn(*server, reconnectParams(*server, bTls, 3, 1));
  ASSERT_NE(con, nullptr);

  Bytes abyInterrupted = startRequest(*con, "SELECT rows");
  std::uint64_t uNonce = getLong(abyInterrupted.data() + MSG_OFFSET_NONCE);
  std::uint32_t uRequest = getInt(abyInterrupted.data() + MSG_OFFSET_REQUEST_NUMBER);
  NetworkResult r = exchange(*con, abyInterrupted);
  ASSERT_FALSE(r.err) << r.err.Text() << server->OtherOutput();
  EXPECT_EQ(con->m_nReconnectAttempts, 2);
  EXPECT_FALSE(con->m_bReconnectInProgress);
  auto parcels = getParcelHeadersFromCurrent(ByteSpan(r.abyResponseMsg).subspan(MESSAGE_HEADER_LENGTH));
  ASSERT_TRUE(parcels.ok());
  ASSERT_EQ(parcels->size(), 4u);
  EXPECT_EQ(std::string((*parcels)[1].begin() + 4, (*parcels)[1].begin() + 9), "row-1");
  EXPECT_EQ(std::string((*parcels)[2].begin() + 4, (*parcels)[2].begin() + 9), "row-2");

  con->closeSocket(false, IGNORE_ERROR);
  expectCleanRun(*server);
  Json config = receivedOn(*server, 2, "Config");
  Json reassign = receivedOn(*server, 2, "Reassign");
  EXPECT_EQ(config["nonce"], uNonce);
  EXPECT_EQ(reassign["nonce"], uNonce);
  auto connect = server->WaitEvent("connect", 1000, [](const Json& j) { return j["conn"] == 2; });
  ASSERT_TRUE(connect);
  EXPECT_EQ((*connect)["message"]["kind_name"], "Reconnect");
  EXPECT_EQ((*connect)["message"]["request"], uRequest);
  // Sent once before the loss and once after: the same request, a new nonce.
  Json resent = receivedOn(*server, 2, "Start");
  Json original = receivedOn(*server, 0, "Start");
  EXPECT_EQ(resent["request"], uRequest);
  EXPECT_GT(resent["nonce"].get<std::uint64_t>(), uNonce);
  EXPECT_EQ(resent["parcels"], original["parcels"]);
  std::string sResent = resent["header_hex"], sOriginal = original["header_hex"];
  EXPECT_EQ(sResent.substr(0, 48) + sResent.substr(64), sOriginal.substr(0, 48) + sOriginal.substr(64));
  int nStarts = 0;
  for (const auto& [nConn, sKind] : kindsSeen(*server)) nStarts += sKind == "Start" && nConn != 0 ? 1 : 0;
  EXPECT_EQ(nStarts, 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, NetworkIOReconnectLoopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

// The loop ends when its attempts are used up, and at once when the caller's context ends; an
// ended context leads the error with its own code, the reconnect it cut short following it.
TEST(NetworkIOReconnectTest, LoopEndsAfterItsAttemptsOrWithTheCallersContext) {
  using namespace reconnect;
  struct Case {
    const char* sName;
    std::uint32_t uCount;
    std::uint32_t uInterval;
    bool bDeadline;
    const char* sCause;
    std::int64_t nCode;
  };
  const Case aCases[] = {
      {"attempts used up", 2, 1, false, "Lost connection to the Kelvorin Database", 503},
      {"caller's deadline", 5, 30, true, "context deadline exceeded", 531},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    Json scenario = {{"connections", Json::array({firstConnection(), Json{{"drop", true}}})},
                     {"repeat_last", true}};
    auto server = ProtocolServer::Start(scenario.dump());
    ASSERT_NE(server, nullptr);
    auto con = loggedOn(*server, reconnectParams(*server, false, c.uCount, c.uInterval));
    ASSERT_NE(con, nullptr);
    std::optional<platform::Context> ctx;
    platform::CancelFunc cancel;
    if (c.bDeadline) {
      auto timeout = platform::WithTimeout(platform::Context::Background(), std::chrono::milliseconds(1500));
      ctx = timeout.first;
      cancel = timeout.second;
    }
    NetworkResult r = exchange(*con, startRequest(*con), ctx);
    EXPECT_THAT(r.err.Text(), HasSubstr("[Error 503] Unable to reconnect to the Kelvorin Database"));
    EXPECT_THAT(r.err.Text(), HasSubstr(c.sCause));
    EXPECT_EQ(con->getErrorCode(r.err), c.nCode) << r.err.Text();
    EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection));
    if (!c.bDeadline) {
      EXPECT_EQ(con->m_nReconnectAttempts, 2);
    }
    EXPECT_EQ(con->m_socket, nullptr);
    EXPECT_FALSE(con->m_bReconnectInProgress);
    if (cancel) cancel();
  }
}

// A server that resumes the session, reports the interrupted request unknown and resets after
// each resend: every recovery loses the connection again. All of it draws on one budget of
// reconnect_count attempts for the exchange, however often the recovery fails, and the error
// stays short. It runs on a thread with a small stack, as hosts' worker threads may have.
TEST(NetworkIOReconnectTest, RecoveryThatKeepsLosingTheConnectionSharesOneBudget) {
  using namespace reconnect;
  Json unknown = Json::parse(R"([{"session_status": {"redrive_ok": 0, "requests": []}}])");
  Json then = Json::array({Json{{"recv", "resent"}}, Json{{"reset", Json::object()}}});
  Json scenario = {{"connections", Json::array({firstConnection(), resumedConnection(false, unknown, then)})},
                   {"repeat_last", true}};
  auto server = ProtocolServer::Start(scenario.dump());
  ASSERT_NE(server, nullptr);
  auto con = loggedOn(*server, reconnectParams(*server, false, 2, 1));
  ASSERT_NE(con, nullptr);
  Bytes abyRequest = startRequest(*con);
  NetworkResult r;
  runOnSmallStack([&] { r = exchange(*con, abyRequest); });
  EXPECT_THAT(r.err.Text(), HasSubstr("[Error 503] Unable to reconnect to the Kelvorin Database"));
  EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection));
  EXPECT_LT(r.err.Text().size(), 8192u) << r.err.Text();
  EXPECT_EQ(con->m_nReconnectAttempts, 2);
  EXPECT_EQ(con->m_socket, nullptr);
  EXPECT_FALSE(con->m_bReconnectInProgress);
  // The first connection, then one per attempt; each attempt resent the request once. The
  // server reports what it read through a pipe that may lag the driver: wait for the reports.
  auto resent = [&] {
    int n = 0;
    for (const auto& [nConn, sKind] : kindsSeen(*server)) n += sKind == "Start" && nConn != 0 ? 1 : 0;
    return n;
  };
  for (auto until = Clock::now() + std::chrono::minutes(2); resent() < 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(resent(), 2);
  EXPECT_EQ(server->Events("accept").size(), 3u);
}

// What the database's first message after the resumed logon says decides how the interrupted
// message is recovered.
TEST(NetworkIOReconnectTest, FirstMessageDecidesTheRecovery) {
  using namespace reconnect;
  struct Case {
    const char* sName;
    std::uint8_t uKind;          // of the interrupted message
    bool bMultiSegment;          // a second segment of a multi-segment request
    const char* sFirstParcels;   // of the database's first message
    const char* sThen;           // the server's steps after it
    const char* sError;          // empty: the response arrives
    bool bBadConnection;
  };
  const char* kAnswer = R"({"send": {"kind": "Start", "parcels": [{"success": {}}]}})";
  const std::string sElicitThen =
      std::string(R"([{"recv": {"label": "elicit", "expect": {"kind": "ElicitStartResp"}}}, )") + kAnswer + "]";
  const std::string sElicitAgainThen =
      R"([{"recv": {"label": "elicit", "expect": {"kind": "ElicitStartResp"}}},
          {"send": {"kind": "Elicit", "parcels": []}},
          {"recv": {"label": "abort", "expect": {"kind": "Abort"}}},
          {"send": {"parcels": [{"failure": {"code": 2825, "text": "aborted"}}]}}])";
  // The database answers the ElicitStartResp under that message's own kind.
  const std::string sElicitOwnKindThen =
      R"([{"recv": {"label": "elicit", "expect": {"kind": "ElicitStartResp"}}},
          {"send": {"kind": "ElicitStartResp", "parcels": [{"success": {}}]}}])";
  const std::string sResentThen =
      R"([{"recv": {"label": "resent", "expect": {"kind": "Continue", "request": 2}}},
          {"send": {"parcels": [{"success": {}}]}}])";
  const Case aCases[] = {
      {"no session status", MESSAGE_KIND_START, false, R"([{"flavor": 12, "hex": ""}])", "[]",
       "Reconnected to the Kelvorin Database after a communication failure", false},
      {"database error", MESSAGE_KIND_START, false,
       R"([{"failure": {"code": 3110, "text": "The transaction was aborted"}}])", "[]",
       "[Error 3110] The transaction was aborted", false},
      {"unexpected parcel", MESSAGE_KIND_START, false, R"([{"success": {}}])", "[]",
       "contains unexpected parcel", true},
      {"known Start is elicited", MESSAGE_KIND_START, false,
       R"([{"session_status": {"redrive_ok": 1, "requests": [[2, 1]]}}])", sElicitThen.c_str(), "", false},
      {"known Start is elicited, answered under the ElicitStartResp kind", MESSAGE_KIND_START, false,
       R"([{"session_status": {"redrive_ok": 1, "requests": [[2, 1]]}}])", sElicitOwnKindThen.c_str(), "", false},
      {"known Start without elicit is not resent", MESSAGE_KIND_START, false,
       R"([{"session_status": {"redrive_ok": 0, "requests": [[2, 1]]}}])", "[]",
       "Automatic recovery after socket communication failure was not possible for Start Request message",
       false},
      {"unknown Continue is resent", MESSAGE_KIND_CONTINUE, false,
       R"([{"session_status": {"redrive_ok": 0, "requests": []}}])", sResentThen.c_str(), "", false},
      {"known Continue is not resent", MESSAGE_KIND_CONTINUE, false,
       R"([{"session_status": {"redrive_ok": 0, "requests": [[2, 1]]}}])", "[]",
       "was not possible for Continue Request message", false},
      {"second segment is not resent", MESSAGE_KIND_START, true,
       R"([{"session_status": {"redrive_ok": 0, "requests": []}}])", "[]",
       "was not possible for Start Request message", false},
      {"Elicit asked again is aborted", MESSAGE_KIND_ELICIT, false,
       R"([{"session_status": {"redrive_ok": 1, "requests": [[2, 1]]}}])", sElicitAgainThen.c_str(),
       "was not possible for Elicit Request message", false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    Json then = Json::parse(c.sThen);
    // After a recovery that leaves the session usable, the next request works.
    if (!c.bBadConnection) {
      then.push_back(Json{{"recv", "next"}});
      then.push_back(Json::parse(kAnswer));
    }
    Json scenario = {{"connections", Json::array({firstConnection(),
                                                  resumedConnection(false, Json::parse(c.sFirstParcels), then)})}};
    auto server = ProtocolServer::Start(scenario.dump());
    ASSERT_NE(server, nullptr);
    auto con = loggedOn(*server, reconnectParams(*server, false, 2, 1));
    ASSERT_NE(con, nullptr);
    Bytes abyFirst = c.bMultiSegment ? Bytes{0x00, 0x02, 0x00, 0x00} : Bytes{'x'};
    Bytes abyParcel = makeParcelEx(false, c.bMultiSegment ? PCLMULTITSR : PCLREQUEST, {ByteSpan(abyFirst)});
    Bytes abyMsg = con->makeRequestMessage(c.uKind, NEXT_NONCE, NEXT_REQUEST, {abyParcel});
    ASSERT_EQ(getInt(abyMsg.data() + MSG_OFFSET_REQUEST_NUMBER), 2u);
    NetworkResult r = exchange(*con, abyMsg);
    if (*c.sError == '\0') {
      ASSERT_FALSE(r.err) << r.err.Text() << server->OtherOutput();
      EXPECT_EQ(firstFlavor(r.abyResponseMsg), PCLSUCCESS);
    } else {
      EXPECT_THAT(r.err.Text(), HasSubstr(c.sError));
      EXPECT_EQ(r.err.Is(platform::ErrorKind::BadConnection), c.bBadConnection);
    }
    if (!c.bBadConnection) {
      NetworkResult next = exchange(*con, startRequest(*con));
      EXPECT_FALSE(next.err) << next.err.Text();
    }
    con->closeSocket(false, IGNORE_ERROR);
    expectCleanRun(*server);
    if (std::string(c.sThen).find("\"resent\"") != std::string::npos) {
      // The same message with a new nonce.
      Json resent = receivedOn(*server, 1, "Continue");
      Json original = receivedOn(*server, 0, "Continue");
      EXPECT_GT(resent["nonce"].get<std::uint64_t>(), original["nonce"].get<std::uint64_t>());
      EXPECT_EQ(resent["parcels"], original["parcels"]);
      std::string sResent = resent["header_hex"], sOriginal = original["header_hex"];
      EXPECT_EQ(sResent.substr(0, 48) + sResent.substr(64), sOriginal.substr(0, 48) + sOriginal.substr(64));
    }
    if (std::string(c.sThen).find("ElicitStartResp") != std::string::npos) {
      Json elicit = receivedOn(*server, 1, "ElicitStartResp");
      EXPECT_EQ(elicit["length"], 72);
      EXPECT_EQ(elicit["request"], 2);
      EXPECT_EQ(elicit["control_data_length"], 20);
    }
  }
}

// A trailer that asks for an acknowledgement: MessageReceived, then Continue with an empty
// Cancel parcel, before the acknowledged response reaches the caller.
TEST(NetworkIOControlDataTest, AcknowledgementExchange) {
  auto server = ProtocolServer::Start(R"({"steps": [
      {"recv": "start"},
      {"send": {"parcels": [{"success": {"activity_count": 5}}], "control_data": [{"flavor": 202, "hex": ""}]}},
      {"recv": {"label": "ack", "expect": {"kind": "MessageReceived", "class": 2}}},
      {"recv": {"label": "cancel", "expect": {"kind": "Continue", "class": 1}}},
      {"send": {"parcels": [{"success": {}}]}}]})");
  ASSERT_NE(server, nullptr);
  auto con = connectionTo(*server);
  Bytes abyStart = startRequest(*con);
  NetworkResult r = exchange(*con, abyStart);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.abyResponseMsg.size(), MESSAGE_HEADER_LENGTH + 18);
  EXPECT_EQ(firstFlavor(r.abyResponseMsg), PCLSUCCESS);
  con->closeSocket(false, IGNORE_ERROR);
  expectCleanRun(*server);
  std::uint32_t uRequest = getInt(abyStart.data() + MSG_OFFSET_REQUEST_NUMBER);
  auto recvs = server->Events("recv");
  ASSERT_EQ(recvs.size(), 3u);
  EXPECT_EQ(recvs[1]["message"]["length"], 52);
  EXPECT_EQ(recvs[1]["message"]["request"], uRequest);
  EXPECT_EQ(recvs[2]["message"]["request"], uRequest);
  EXPECT_EQ(recvs[2]["message"]["parcels"],
            Json::parse(R"([{"flavor": 7, "aph": false, "length": 4, "body_hex": ""}])"));
}

// A server whose every reply to an acknowledgement asks for another: each is acknowledged in
// turn, on a small stack however long the chain, and a chain that never ends ends with the limit
// of the exchange (request_timeout here), giving the connection up.
TEST(NetworkIOControlDataTest, AcknowledgementChains) {
  struct Case {
    const char* sName;
    int nAcks;  // 0: until the driver gives up
    std::uint32_t uRequestTimeout;
    std::int64_t nCode;  // 0: the acknowledged response arrives
  };
  const Case aCases[] = {
      {"5000 in a row, then none", 5000, 300, 0},
      {"endless", 0, 2, 531},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    Json scenario = {{"steps", Json::array({Json{{"recv", "start"}},
                                            Json{{"call", {{"module", "request_peer"},
                                                           {"function", "ack_chain"},
                                                           {"args", {{"count", c.nAcks}}}}}}})}};
    auto server = ProtocolServer::Start(scenario.dump());
    ASSERT_NE(server, nullptr);
    ConParams params = testParams();
    params.M_uRequestTimeout = c.uRequestTimeout;
    auto con = connectionTo(*server, params);
    Bytes abyStart = startRequest(*con);
    NetworkResult r;
    runOnSmallStack([&] { r = exchange(*con, abyStart); });
    if (c.nCode == 0) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(firstFlavor(r.abyResponseMsg), PCLSUCCESS);
      con->closeSocket(false, IGNORE_ERROR);
    } else {
      EXPECT_EQ(con->getErrorCode(r.err), c.nCode) << r.err.Text();
      EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection));
      EXPECT_EQ(con->m_socket, nullptr);
    }
    expectCleanRun(*server);
    auto acks = server->Events("acks");
    ASSERT_EQ(acks.size(), 1u);
    if (c.nAcks != 0) {
      EXPECT_EQ(acks[0]["count"], c.nAcks);
    } else {
      EXPECT_GT(acks[0]["count"].get<int>(), 1);
    }
  }
}

// Session facts, the continue context and the security policy from a trailer; the policy
// changes whether the next request is wrapped.
TEST(NetworkIOControlDataTest, TrailerActions) {
  auto server = ProtocolServer::Start(R"({"steps": [
      {"recv": "start"},
      {"send": {"parcels": [{"success": {}}], "control_data": [
          {"flavor": 214, "hex": ""}, {"flavor": 204, "hex": ""}, {"flavor": 201, "hex": ""},
          {"flavor": 196, "hex": "c0ffee"}, {"flavor": 206, "hex": "010000000002"}]}},
      {"echo": 1}]})");
  ASSERT_NE(server, nullptr);
  ConParams params = testParams();
  params.M_uRedrive = 3;
  auto con = connectionTo(*server, params);
  auto pSecurity = std::make_shared<FakeSecurity>();
  con->m_pSecurity = pSecurity;
  Bytes abyContext;
  NetworkIO nio;
  nio.abyMsgToSend = startRequest(*con);
  nio.pabyContinueContext = &abyContext;
  NetworkResult r = con->sendAndReceive(nio);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(abyContext, (Bytes{0xc0, 0xff, 0xee}));
  EXPECT_TRUE(con->m_bRNPActive);
  EXPECT_TRUE(con->m_bRedriveActive);
  EXPECT_EQ(con->m_uSecurityRequired, 1);
  EXPECT_EQ(con->m_uSecurityLevel, 2u);

  NetworkResult wrapped = exchange(*con, startRequest(*con));
  ASSERT_FALSE(wrapped.err) << wrapped.err.Text();
  ASSERT_EQ(pSecurity->aWraps.size(), 1u);
  EXPECT_EQ(pSecurity->aWraps[0].nConf, 0);
  EXPECT_EQ(pSecurity->aWraps[0].uQop, 2u);
  con->closeSocket(false, IGNORE_ERROR);
  expectCleanRun(*server);
  EXPECT_EQ(server->Events("recv").at(1)["message"]["wrapped"], true);
}

// Trailers that cannot be walked are malformed messages.
TEST(NetworkIOControlDataTest, MalformedTrailersAreRefused) {
  struct Case {
    const char* sName;
    std::uint32_t uTrailer;  // header bytes 40-43
    Bytes abyBody;
  };
  const Case aCases[] = {
      // The trailer would reach back into the header.
      {"trailer longer than the body", 8, {0x00, 0xc5, 0x00, 0x04}},
      {"start parcel without its length", 4, {0x00, 0xc5, 0x00, 0x04}},
      {"parcel running past the trailer", 4, {0x00, 0xc4, 0x00, 0x09}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    // The reply of the connection's first request, request number 1.
    Bytes abyMsg = newMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 0, 0, 1, 191, c.abyBody.size());
    std::copy(c.abyBody.begin(), c.abyBody.end(), abyMsg.begin() + MESSAGE_HEADER_LENGTH);
    setControlDataLength(abyMsg.data(), c.uTrailer);
    Json scenario = {{"steps", Json::array({Json{{"recv", "start"}},
                                            Json{{"send", {{"raw_hex", hexOf(abyMsg)}}}},
                                            Json{{"expect_closed", Json::object()}}})}};
    auto server = ProtocolServer::Start(scenario.dump());
    ASSERT_NE(server, nullptr);
    auto con = connectionTo(*server);
    NetworkResult r = exchange(*con, startRequest(*con));
    EXPECT_TRUE(r.err.Is(platform::ErrorKind::InternalFailure)) << r.err.Text();
    EXPECT_TRUE(r.abyResponseMsg.empty());
    con->closeSocket(false, IGNORE_ERROR);
    EXPECT_TRUE(server->WaitDone());
  }
}

// ---- Replies that answer something else -----------------------------------------------------

// A reply is the one that carries the request number of the message it answers, under whatever
// kind the database sends it. One of another request ends the exchange with an error and gives
// the connection up: it is never handed to the caller, and nothing after it is read as the answer
// to a later message. A Logoff drops what earlier requests left in the stream on its way to its
// answer.
TEST(NetworkIOReplyTest, ReplyIsMatchedByItsRequestNumberAlone) {
  struct Case {
    const char* sName;
    std::uint8_t uClass, uKind;  // of the message sent (request number 7)
    const char* sReplies;        // the "send" steps that answer it (a JSON array)
    bool bAccepted;
  };
  const Case aCases[] = {
      {"Start, reply of another request", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
       R"([{"request": 6, "parcels": [{"success": {}}]}])", false},
      {"Start, an Abort reply of the same request", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
       R"([{"kind": "Abort", "parcels": [{"success": {}}]}])", true},
      {"Start, a Continue reply", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
       R"([{"kind": "Continue", "parcels": [{"success": {}}]}])", true},
      {"Start, an Elicit of the same request", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
       R"([{"kind": "Elicit", "parcels": [{"flavor": 150, "hex": "00000001"}]}])", true},
      {"Continue, reply of another request", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONTINUE,
       R"([{"request": 8, "parcels": [{"success": {}}]}])", false},
      {"Continue, a Start reply", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONTINUE,
       R"([{"kind": "Start", "parcels": [{"success": {}}]}])", true},
      {"Elicit answer, the final Start reply", MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_ELICIT,
       R"([{"kind": "Start", "parcels": [{"success": {}}]}])", true},
      {"Elicit answer, reply of another request", MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_ELICIT,
       R"([{"request": 70, "parcels": [{"success": {}}]}])", false},
      {"Logoff, a Start reply", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_LOGOFF,
       R"([{"kind": "Start", "parcels": [{"success": {}}]}])", true},
      {"Logoff, a leftover of an earlier request before its answer", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_LOGOFF,
       R"([{"kind": "Start", "request": 6, "parcels": [{"success": {}}]}, {"parcels": [{"success": {}}]}])", true},
      {"Logoff, a leftover of a later request", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_LOGOFF,
       R"([{"kind": "Start", "request": 8, "parcels": [{"success": {}}]}])", false},
      {"Abort, a Start reply of the same request", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_ABORT,
       R"([{"kind": "Start", "parcels": [{"success": {}}]}])", true},
      {"Abort, a Start reply of another request", MESSAGE_CLASS_REQUEST, MESSAGE_KIND_ABORT,
       R"([{"kind": "Start", "request": 6, "parcels": [{"success": {}}]}])", false},
  };
  for (bool bTls : {false, true}) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(std::string(c.sName) + (bTls ? ", TLS" : ""));
      Json steps = Json::array({Json{{"recv", "sent"}}});
      for (const Json& reply : Json::parse(c.sReplies)) steps.push_back(Json{{"send", reply}});
      steps.push_back(Json{{"expect_closed", Json::object()}});
      Json scenario = {{"steps", steps}};
      auto server = ProtocolServer::Start(scenario.dump(), bTls);
      ASSERT_NE(server, nullptr);
      auto con = connectionTo(*server);
      Bytes abyParcel = makeParcelEx(false, PCLREQUEST, {textBytes("x")});
      NetworkResult r = exchange(*con, con->makeMessage(c.uClass, c.uKind, NEXT_NONCE, 7, {abyParcel}));
      if (c.bAccepted) {
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(getInt(r.abyResponseMsg.data() + MSG_OFFSET_REQUEST_NUMBER), 7u);
        EXPECT_NE(con->m_socket, nullptr);
        con->closeSocket(false, IGNORE_ERROR);
      } else {
        EXPECT_EQ(con->getErrorCode(r.err), 503) << r.err.Text();
        EXPECT_THAT(r.err.Text(), HasSubstr("the connection is out of step with the Kelvorin Database"));
        EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection));
        EXPECT_TRUE(r.abyResponseMsg.empty());
        EXPECT_EQ(con->m_socket, nullptr);
      }
      expectCleanRun(*server);
    }
  }
}

// The replies that are read apart from their message: the reply to an acknowledgement, and the
// reply of a send-only request that a later receive-only request reads.
TEST(NetworkIOReplyTest, RepliesReadApartFromTheirMessageAreChecked) {
  // An acknowledgement whose reply is that of another request.
  {
    auto server = ProtocolServer::Start(R"({"steps": [
        {"recv": "start"},
        {"send": {"parcels": [{"success": {}}], "control_data": [{"flavor": 202, "hex": ""}]}},
        {"recv": "ack"}, {"recv": "cancel"},
        {"send": {"request": 99, "parcels": [{"success": {}}]}},
        {"expect_closed": {}}]})");
    ASSERT_NE(server, nullptr);
    auto con = connectionTo(*server);
    NetworkResult r = exchange(*con, startRequest(*con));
    EXPECT_EQ(con->getErrorCode(r.err), 503) << r.err.Text();
    EXPECT_THAT(r.err.Text(), HasSubstr("out of step"));
    EXPECT_EQ(con->m_socket, nullptr);
    expectCleanRun(*server);
  }
  // Two send-only requests, read later in order: the replies must come in that order.
  for (bool bInOrder : {true, false}) {
    SCOPED_TRACE(bInOrder ? "in order" : "out of order");
    // Out of order, the first reply read is the wrong one and the driver closes at once: the
    // server sends no second one into a closed connection.
    Json steps = Json::array({Json{{"recv", "first"}}, Json{{"recv", "second"}},
                              Json{{"send", {{"request", bInOrder ? 1 : 2}, {"parcels", Json::array()}}}}});
    if (bInOrder) steps.push_back(Json{{"send", {{"request", 2}, {"parcels", Json::array()}}}});
    steps.push_back(Json{{"expect_closed", Json::object()}});
    Json scenario = {{"steps", steps}};
    auto server = ProtocolServer::Start(scenario.dump());
    ASSERT_NE(server, nullptr);
    auto con = connectionTo(*server);
    for (int i = 0; i < 2; ++i) {
      NetworkIO nio;
      nio.abyMsgToSend = startRequest(*con);
      nio.bReplyLater = true;
      ASSERT_FALSE(con->sendMessage(nio));
    }
    for (std::uint32_t uRequest : {1u, 2u}) {
      NetworkIO nio;
      nio.bReplyLater = true;
      NetworkResult r = con->receiveMessage(nio, Error());
      if (bInOrder) {
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(getInt(r.abyResponseMsg.data() + MSG_OFFSET_REQUEST_NUMBER), uRequest);
      } else {
        EXPECT_THAT(r.err.Text(), HasSubstr("out of step"));
        break;
      }
    }
    con->closeSocket(false, IGNORE_ERROR);
    expectCleanRun(*server);
  }
}

// After the Abort of an interrupted request, the first message of that request, whatever its
// kind, is the Abort's result: the request's own reply when the two crossed on the wire, else
// the Abort's answer. What that request sends later (the Abort's answer after a crossed reply) is
// a leftover: the next exchange reads past it whole and gets its own reply. A message of another
// request gives the connection up.
TEST(NetworkIOReplyTest, FirstMessageAfterTheAbortEndsTheRequest) {
  struct Case {
    const char* sName;
    bool bCancel;
    const char* sAfterAbort;  // the server's steps once the Abort arrived, before the next request
    std::uint32_t uActivity;  // of the result's Success parcel; 0: the result is a database error
    std::int64_t nCode;       // 0: the connection is kept
  };
  const char* kHeld = R"({"send": {"kind": "Start", "parcels": [{"success": {"activity_count": 1}}]}})";
  const std::string sCrossed = std::string(kHeld) + R"(, {"send": {"parcels": [{"success": {"activity_count": 2}}]}})";
  const std::string sCrossedUnderStart =
      std::string(kHeld) + R"(, {"send": {"kind": "Start", "parcels": [{"success": {"activity_count": 2}}]}})";
  const std::string sTwice = std::string(kHeld) + ", " + kHeld;
  const char* kOnceUnderStart = R"({"send": {"kind": "Start", "parcels": [{"failure": {"code": 2646, "text": "Request aborted by user"}}]}})";
  const char* kOther = R"({"send": {"kind": "Start", "request": 5, "parcels": [{"success": {"activity_count": 1}}]}})";
  const Case aCases[] = {
      {"crossed, deadline", false, sCrossed.c_str(), 1, 0},
      {"crossed, cancel", true, sCrossed.c_str(), 1, 0},
      {"crossed, every reply under Start", true, sCrossedUnderStart.c_str(), 1, 0},
      {"the reply twice", true, sTwice.c_str(), 1, 0},
      {"the reply only, the Abort unanswered", false, kHeld, 1, 0},
      {"the Abort answered once, as a failure under Start", false, kOnceUnderStart, 0, 0},
      {"a message of another request", true, kOther, 0, 503},
  };
  for (bool bTls : {false, true}) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(std::string(c.sName) + (bTls ? ", TLS" : ""));
      std::string sSteps = std::string(R"({"steps": [{"recv": "start"}, {"recv": {"label": "abort", "expect": {"kind": "Abort"}}}, )") +
                           c.sAfterAbort;
      if (c.nCode == 0) sSteps += R"(, {"recv": "next"}, {"send": {"parcels": [{"success": {"activity_count": 3}}]}})";
      auto server = ProtocolServer::Start(sSteps + "]}", bTls);
      ASSERT_NE(server, nullptr);
      ConParams params = testParams();
      params.M_uRequestTimeout = 2;  // the Abort's limit
      auto con = connectionTo(*server, params);
      NetworkResult r;
      {
        Interruption interruption(c.bCancel, *server, "recv");
        r = exchange(*con, startRequest(*con), interruption.ctx, true);
      }
      EXPECT_TRUE(r.bAbortSent);
      if (c.nCode != 0) {
        EXPECT_EQ(con->getErrorCode(r.err), c.nCode) << r.err.Text();
        EXPECT_TRUE(r.err.Is(platform::ErrorKind::BadConnection)) << r.err.Text();
        EXPECT_EQ(con->m_socket, nullptr);
        expectCleanRun(*server);
        continue;
      }
      if (c.uActivity != 0) {
        ASSERT_FALSE(r.err) << r.err.Text();
        EXPECT_EQ(getInt(r.abyResponseMsg.data() + MESSAGE_HEADER_LENGTH + 6), c.uActivity);
      } else {
        // The database's error, with the interruption after it.
        EXPECT_THAT(r.err.Text(), HasSubstr("[Error 2646] Request aborted by user"));
        EXPECT_THAT(r.err.Text(), HasSubstr(c.bCancel ? "[Error 530]" : "[Error 531]"));
        EXPECT_FALSE(r.err.Is(platform::ErrorKind::BadConnection)) << r.err.Text();
      }
      // The stream is in step: the next exchange gets its own reply.
      NetworkResult next = exchange(*con, startRequest(*con));
      ASSERT_FALSE(next.err) << next.err.Text();
      EXPECT_EQ(getInt(next.abyResponseMsg.data() + MSG_OFFSET_REQUEST_NUMBER), 2u);
      EXPECT_EQ(getInt(next.abyResponseMsg.data() + MESSAGE_HEADER_LENGTH + 6), 3u);
      con->closeSocket(false, IGNORE_ERROR);
      expectCleanRun(*server);
    }
  }
}

}  // namespace
}  // namespace kelvorinsql
