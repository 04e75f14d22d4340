/*
 * Checks how a connection builds request and response messages and how it interprets the parcels
 * that come back. The helper functions assemble parcels field by field, and the tests pass them
 * straight to the connection's methods or wrap them in a message first. Counters, session number
 * and logon values live in the connection, so the order of calls inside a test matters, while each
 * test starts with a new one. Malformed input must give an internal failure, whereas errors
 * reported by the database become ordinary errors with a code. Several results carry a value next
 * to the error, which the tests read even after a failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/KelvorinConnection.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

ConParams paramsWithLog(std::uint64_t uLog) {
  ConParams params;
  params.M_sHostName = "db";
  params.M_uLog = uLog;
  return params;
}

// Stack frames and causes follow on later lines, so the first line can be compared exactly.
std::string firstLine(const platform::Error& err) {
  return err.Text().substr(0, err.Text().find('\n'));
}

// Tells a parcel that could not be parsed from an error that the database reported in a
// well-formed one.
bool isInternalFailure(const platform::Error& err) {
  return err.Is(platform::ErrorKind::InternalFailure);
}

// Reads the session number at the time of the call, so a test that sets the number must do so
// before it compares.
std::string prefix(const kelvorinConnection& con) {
  return "[Version " + versionNumber() + "] [Session " + std::to_string(con.m_uSessionNumber) +
         "] ";
}

// The body is four 16-bit fields followed by the text: statement, a field no test reads back, code
// and text length. The text therefore starts 8 bytes into the body.
Bytes errorParcel(std::uint16_t uFlavor, std::uint16_t uStatement, std::uint16_t uCode,
                  std::string_view sMessage) {
  Bytes abyBody;
  appendShort(abyBody, uStatement);
  appendShort(abyBody, 0xEEEE);
  appendShort(abyBody, uCode);
  appendShort(abyBody, static_cast<std::uint16_t>(sMessage.size()));
  abyBody.insert(abyBody.end(), sMessage.begin(), sMessage.end());
  return makeParcelEx(false, uFlavor, {abyBody});
}

// The fields before the warning text take 14 bytes (2+4+2+2+2+2), the smallest valid body. The
// distinct bytes of the activity count would expose a wrong byte order.
Bytes successParcel(std::uint16_t uWarningCode, std::string_view sWarning) {
  Bytes abyBody;
  appendShort(abyBody, 7);         // statement number
  appendInt(abyBody, 0x01020304);  // activity count
  appendShort(abyBody, uWarningCode);
  appendShort(abyBody, 3);   // field count
  appendShort(abyBody, 11);  // activity type
  appendShort(abyBody, static_cast<std::uint16_t>(sWarning.size()));
  abyBody.insert(abyBody.end(), sWarning.begin(), sWarning.end());
  return makeParcelEx(false, PCLSUCCESS, {abyBody});
}

// An extension is a 2-byte type, a 4-byte length and the data. The length does not include the 6
// header bytes, and a reader needs it to step over types it does not know.
Bytes statusExtension(std::uint16_t uType, const Bytes& abyData) {
  Bytes aby;
  appendShort(aby, uType);
  appendInt(aby, static_cast<std::uint32_t>(abyData.size()));
  appendBytes(aby, abyData);
  return aby;
}

// Type 1 data holds 8 fixed bytes (code, component, text length) and then the text. Together with
// the extension header, the text starts at offset 14.
Bytes warningExtension(std::uint16_t uCode, std::string_view sText) {
  Bytes abyData;
  appendShort(abyData, uCode);
  appendShort(abyData, 99);  // component id
  appendInt(abyData, static_cast<std::uint32_t>(sText.size()));
  abyData.insert(abyData.end(), sText.begin(), sText.end());
  return statusExtension(1, abyData);
}

// The fixed part of the body is 28 bytes (4+4+2+2+8+4+4), and the extensions follow with no count
// or end mark, so the parcel length tells where they stop.
Bytes statusParcel(std::uint8_t uStatus, std::uint32_t uStatement,
                   const std::vector<Bytes>& aabyExtensions = {}) {
  Bytes abyBody = {uStatus, 1, 0, 0};
  appendInt(abyBody, uStatement);
  appendShort(abyBody, 3807);                // error code, logged only
  appendShort(abyBody, 42);                  // activity type
  // Both 32-bit halves are non-zero and different, so cutting the value to 32 bits or swapping the
  // halves would show.
  appendLong(abyBody, 0x0000000100000002u);  // activity count
  appendInt(abyBody, 5);                     // field count
  appendInt(abyBody, 0);
  for (const Bytes& aby : aabyExtensions) appendBytes(abyBody, aby);
  return makeParcelEx(false, PCLSTMTSTATUS, {abyBody});
}

// Logging is off here. The trace test makes its own connection.
class ConnectionMessages : public ::testing::Test {
 protected:
  kelvorinConnection con{paramsWithLog(0)};
};

TEST_F(ConnectionMessages, CountersGiveNextValuesAndTheAbortNamesTheGivenRequest) {
  // Four different bytes make the byte order visible when the number is read back at offset 20.
  con.m_uSessionNumber = 0x0A0B0C0D;
  con.m_uCurrentRequestNumber = 40;
  const Bytes abyParcel = makeParcelEx(false, PCLREQUEST, {Bytes{'x'}});
  Bytes aby1 = con.makeRequestMessage(MESSAGE_KIND_START, kelvorinConnection::NEXT_NONCE,
                                      kelvorinConnection::NEXT_REQUEST_NUMBER, {abyParcel});
  Bytes aby2 = con.makeRequestMessage(MESSAGE_KIND_START, kelvorinConnection::NEXT_NONCE,
                                      kelvorinConnection::NEXT_REQUEST_NUMBER, {abyParcel});
  // The counter is raised before use: it stood at 40, so the two messages get 41 and 42. The nonce
  // at offset 24 runs separately and starts with 1.
  EXPECT_EQ(getInt(&aby1[32]), 41u);
  EXPECT_EQ(getInt(&aby2[32]), 42u);
  EXPECT_EQ(getLong(&aby1[24]), 1u);
  EXPECT_EQ(getLong(&aby2[24]), 2u);
  EXPECT_EQ(getInt(&aby1[20]), 0x0A0B0C0Du);
  EXPECT_EQ(aby1[37], 191);
  EXPECT_EQ(aby1[1], MESSAGE_CLASS_REQUEST);
  // The message header is 52 bytes, and the parcel follows it unchanged.
  EXPECT_EQ(Bytes(aby1.begin() + 52, aby1.end()), abyParcel);

  // An earlier request than the last one issued, as when requests were sent without waiting.
  Bytes abyAbort = con.makeAsynchronousAbortMessage(false, 41);
  // The counter already stands at 42, yet the abort carries the 41 it was given. It still takes a
  // fresh nonce, the third.
  EXPECT_EQ(getInt(&abyAbort[32]), 41u);
  EXPECT_EQ(getLong(&abyAbort[24]), 3u);
  EXPECT_EQ(abyAbort[2], MESSAGE_KIND_ABORT);
  // The abort is a bare parcel header: flavor 6 and a length of 4 that counts the header itself.
  // Passing true selects flavor 40.
  EXPECT_EQ(Bytes(abyAbort.begin() + 52, abyAbort.end()), (Bytes{0x00, 6, 0x00, 0x04}));
  Bytes abyUCAbort = con.makeAsynchronousAbortMessage(true, 42);
  EXPECT_EQ(Bytes(abyUCAbort.begin() + 52, abyUCAbort.end()), (Bytes{0x00, 40, 0x00, 0x04}));

  // Given values are used unchanged and leave the counters alone.
  Bytes abyGiven = con.makeResponseMessage(MESSAGE_KIND_ELICIT, 77, 0, {});
  EXPECT_EQ(abyGiven[1], MESSAGE_CLASS_RESPONSE);
  EXPECT_EQ(getLong(&abyGiven[24]), 77u);
  // Zero is an ordinary given value here and does not ask for the next number.
  EXPECT_EQ(getInt(&abyGiven[32]), 0u);
  EXPECT_EQ(con.m_uCurrentRequestNumber.load(), 42u);
  // Two requests and two aborts took four nonces. The response with its given 77 took none.
  EXPECT_EQ(con.m_uCryptoNonce.load(), 4u);
}

// Four threads build 500 messages each on one connection. A nonce or request number handed out
// twice would make the sets smaller than 2000.
TEST_F(ConnectionMessages, ConcurrentBuildersNeverShareANonce) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 500;
  struct Stamp {
    std::uint64_t uNonce;
    std::uint32_t uRequestNumber;
  };
  // Sized before the threads start and never resized while they run. Each thread appends to its
  // own inner vector, so no lock is needed.
  std::vector<std::vector<Stamp>> aaStamps(THREADS);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < THREADS; ++t) {
    // The index is captured by value because the loop goes on changing t while the thread runs.
    aThreads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        Bytes aby = con.makeRequestMessage(MESSAGE_KIND_CONTINUE, kelvorinConnection::NEXT_NONCE,
                                           kelvorinConnection::NEXT_REQUEST_NUMBER, {});
        // Reads the numbers from the finished message, so what is checked is what would be sent
        // and not the counters.
        aaStamps[t].push_back({getLong(&aby[24]), getInt(&aby[32])});
      }
    });
  }
  // The stamps may be read only after the join, when no thread writes to them any more.
  for (auto& thread : aThreads) thread.join();
  std::set<std::uint64_t> setNonces;
  std::set<std::uint32_t> setRequests;
  for (const auto& aStamps : aaStamps) {
    for (const Stamp& stamp : aStamps) {
      setNonces.insert(stamp.uNonce);
      setRequests.insert(stamp.uRequestNumber);
    }
  }
  EXPECT_EQ(setNonces.size(), std::size_t{THREADS * PER_THREAD});
  EXPECT_EQ(setRequests.size(), std::size_t{THREADS * PER_THREAD});
}

TEST_F(ConnectionMessages, TraceLinesOfMakeMessage) {
  kelvorinConnection conTrace(paramsWithLog(LOG_TRACE));
  conTrace.m_uCurrentRequestNumber = 6;
  testing::internal::CaptureStdout();
  conTrace.makeAsynchronousAbortMessage(false, 6);
  std::string sOut = testing::internal::GetCapturedStdout();
  // The request number and length are in the leave line alone. 56 is the 52-byte header plus the
  // 4-byte abort parcel.
  EXPECT_THAT(sOut, HasSubstr("> enter makeMessage " + conTrace.String() + " Abort Request\n"));
  EXPECT_THAT(sOut, HasSubstr("< leave makeMessage " + conTrace.String() +
                              " req=6 Abort Request len=56\n"));
}

TEST_F(ConnectionMessages, ErrorParcels) {
  auto details = con.retrieveErrorParcelDetails(errorParcel(PCLFAILURE, 2, 3807, "no table"));
  ASSERT_TRUE(details.ok());
  EXPECT_EQ(details->uStatementNumber, 2);
  EXPECT_EQ(details->uErrorCode, 3807);
  EXPECT_EQ(details->sErrorMsg, "no table");

  // These codes arrive in an error parcel but come back as a successful result that carries a
  // warning.
  for (std::uint16_t uCode : {3187, 3514, 3747}) {
    auto warning = con.processErrorParcel(platform::Error(), errorParcel(PCLERROR, 1, uCode, "w"));
    ASSERT_TRUE(warning.ok()) << uCode;
    EXPECT_EQ(warning->uWarningCode, uCode);
    EXPECT_EQ(warning->sRawWarningMsg, "w");
    EXPECT_EQ(warning->sWarningMsg,
              "[Kelvorin Database] [Warning " + std::to_string(uCode) + "] w");
  }
  // Without a message the warning keeps its code and is still reported.
  auto empty = con.processErrorParcel(platform::Error(), errorParcel(PCLERROR, 1, 3747, ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->uWarningCode, 3747);
  EXPECT_EQ(empty->sRawWarningMsg, "");
  EXPECT_EQ(empty->sWarningMsg, "[Kelvorin Database] [Warning 3747] ");

  con.m_uSessionNumber = 12;
  // The earlier error passed in is kept as the cause of the new one, so neither message is lost.
  auto error = con.processErrorParcel(platform::Error::New("earlier failure"),
                                      errorParcel(PCLERROR, 1, 3807, "Object 'x' does not exist."));
  ASSERT_FALSE(error.ok());
  EXPECT_FALSE(isInternalFailure(error.err()));
  EXPECT_EQ(firstLine(error.err()),
            prefix(con) + "[Kelvorin Database] [Error 3807] Object 'x' does not exist.");
  EXPECT_THAT(error.err().Text(), HasSubstr("\nCaused by earlier failure"));
  // The value stays readable next to the error, and its warning fields are left empty.
  EXPECT_EQ(error->uWarningCode, 0);
  EXPECT_EQ(error->sWarningMsg, "");
}

TEST_F(ConnectionMessages, MalformedErrorParcelsAreInternalFailures) {
  Bytes abyCutMessage = errorParcel(PCLERROR, 1, 3747, "abc");
  // Byte 3 is the low byte of the parcel length. The text still claims 3 characters, but one of
  // them now lies outside the parcel.
  abyCutMessage[3] -= 1;  // the parcel ends inside the message
  // The cuts fall inside the code, inside the text length, inside the text, and inside the parcel
  // header itself.
  const Bytes aabyCases[] = {
      makeParcelEx(false, PCLERROR, {Bytes{0, 1, 0, 0, 0x0E}}),
      makeParcelEx(false, PCLERROR, {Bytes{0, 1, 0, 0, 0x0E, 0xDF, 0}}),
      abyCutMessage,
      Bytes{0x00, 49},
  };
  for (const Bytes& aby : aabyCases) {
    // Both methods must refuse the same input, since either may be called with a raw parcel.
    EXPECT_TRUE(isInternalFailure(con.processErrorParcel(platform::Error(), aby).err()));
    EXPECT_TRUE(isInternalFailure(con.retrieveErrorParcelDetails(aby).err()));
  }
}

TEST_F(ConnectionMessages, SuccessParcel) {
  Bytes abyParcel = successParcel(2, "Warning text");
  abyParcel.push_back(0x99);  // a view may run on past its parcel
  auto outcome = con.processSuccessParcel(abyParcel);
  ASSERT_TRUE(outcome.ok()) << outcome.err().Text();
  EXPECT_EQ(outcome->uStatementNumber, 7u);
  EXPECT_EQ(outcome->uActivityCount, 0x01020304u);
  EXPECT_EQ(outcome->uWarningCode, 2);
  EXPECT_EQ(outcome->uActivityType, 11);
  EXPECT_EQ(outcome->sRawWarningMsg, "Warning text");
  EXPECT_EQ(outcome->sWarningMsg, "[Kelvorin Database] [Warning 2] Warning text");
  // Code 0 means no warning, so the formatted text stays empty instead of reading "[Warning 0]".
  EXPECT_EQ(con.processSuccessParcel(successParcel(0, ""))->sWarningMsg, "");

  Bytes abyCut = successParcel(2, "xy");
  abyCut[3] -= 1;
  EXPECT_TRUE(isInternalFailure(con.processSuccessParcel(abyCut).err()));
  // 13 bytes are one short of the fixed fields.
  EXPECT_TRUE(isInternalFailure(
      con.processSuccessParcel(makeParcelEx(false, PCLSUCCESS, {Bytes(13, 0)})).err()));
}

TEST_F(ConnectionMessages, StatementStatusWarnings) {
  // Mixes the cases of the extension walk: a warning, a type to skip, a warning without text, and
  // a rest too short for the 6-byte header, which is ignored and not treated as malformed.
  auto outcome = con.processStatementStatusParcel(
      statusParcel(0, 9,
                   {warningExtension(1, "a"), statusExtension(2, {1, 2, 3}),
                    warningExtension(2, ""), Bytes{0, 1, 0, 0, 0}}));  // five stray bytes
  ASSERT_TRUE(outcome.ok()) << outcome.err().Text();
  EXPECT_EQ(outcome->uStatementNumber, 9u);
  EXPECT_EQ(outcome->uActivityType, 42);
  EXPECT_EQ(outcome->uActivityCount, 0x0000000100000002u);
  // The second warning replaces the code, but having no text it leaves both messages from the
  // first, so code 2 stands beside the text of warning 1.
  EXPECT_EQ(outcome->uWarningCode, 2);
  EXPECT_EQ(outcome->sRawWarningMsg, "a");
  EXPECT_EQ(outcome->sWarningMsg, "[Kelvorin Database] [Warning 1] a");

  auto two = con.processStatementStatusParcel(
      statusParcel(0, 9, {warningExtension(1, "a"), warningExtension(3, "b")}));
  ASSERT_TRUE(two.ok());
  // The raw text keeps the last warning, while the formatted text collects them in order, one per
  // line.
  EXPECT_EQ(two->sRawWarningMsg, "b");
  EXPECT_EQ(two->sWarningMsg,
            "[Kelvorin Database] [Warning 1] a\n[Kelvorin Database] [Warning 3] b");
}

TEST_F(ConnectionMessages, FailedStatementStatus) {
  auto outcome = con.processStatementStatusParcel(statusParcel(4, 3, {warningExtension(1, "a")}));
  ASSERT_FALSE(outcome.ok());
  // A status byte other than 0 is an error, numbered 549 by the driver. The code 3807 inside the
  // parcel does not appear in the message.
  EXPECT_EQ(firstLine(outcome.err()),
            prefix(con) +
                "[Kelvorin SQL Driver] [Error 549] The Kelvorin Database reported "
                "non-successful status code 4 for statement 3");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->uStatementNumber, 3u);
  EXPECT_EQ(outcome->uActivityType, 42);
  EXPECT_EQ(outcome->uWarningCode, 0);  // extensions are not read
  EXPECT_EQ(outcome->sWarningMsg, "");
}

TEST_F(ConnectionMessages, MalformedStatementStatus) {
  Bytes abyLongText = warningExtension(1, "abc");
  // Offset 13 is the low byte of the text length: 6 header bytes, 2 for the code, 2 for the
  // component, then the 4-byte length. It changes from 3 to 4.
  abyLongText[13] = 4;  // the text claims more than the extension holds
  // In order: a fixed part one byte short of 28, a second extension that claims 9 bytes but has 1,
  // a text longer than its extension, and warning data one byte short of its 8 fixed bytes.
  const Bytes aabyCases[] = {
      makeParcelEx(false, PCLSTMTSTATUS, {Bytes(27, 0)}),
      statusParcel(0, 1, {statusExtension(2, {1, 2, 3}), Bytes{0, 2, 0, 0, 0, 9, 1}}),
      statusParcel(0, 1, {abyLongText}),
      statusParcel(0, 1, {statusExtension(1, {0, 1, 0, 2, 0, 0, 0})}),
  };
  for (const Bytes& aby : aabyCases) {
    EXPECT_TRUE(isInternalFailure(con.processStatementStatusParcel(aby).err()));
  }
}

TEST_F(ConnectionMessages, SuccessOrErrorOfAWholeResponse) {
  // Wraps one parcel in a complete Start Response, since the method under test reads the message
  // header as well.
  auto response = [&](const Bytes& abyParcel) {
    return makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_START, 0, 0, 0, 191, {abyParcel});
  };
  EXPECT_FALSE(con.processMessageSuccessOrError(response(successParcel(0, "")), true));
  EXPECT_FALSE(con.processMessageSuccessOrError(response(statusParcel(0, 1)), true));

  // The second argument decides about unexpected parcels, not about failures: a failure parcel is
  // reported with false too.
  platform::Error errFailure = con.processMessageSuccessOrError(
      response(errorParcel(PCLFAILURE, 1, 2631, "deadlock")), false);
  EXPECT_EQ(firstLine(errFailure), prefix(con) + "[Kelvorin Database] [Error 2631] deadlock");
  platform::Error errError =
      con.processMessageSuccessOrError(response(errorParcel(PCLERROR, 1, 8017, "bad logon")), true);
  EXPECT_EQ(firstLine(errError), prefix(con) + "[Kelvorin Database] [Error 8017] bad logon");

  platform::Error errStatus = con.processMessageSuccessOrError(response(statusParcel(4, 3)), false);
  EXPECT_THAT(firstLine(errStatus), HasSubstr("[Error 549] "));

  Bytes abyEnd = response(makeParcelEx(false, PCLENDREQUEST, {}));
  EXPECT_EQ(firstLine(con.processMessageSuccessOrError(abyEnd, true)),
            prefix(con) +
                "[Kelvorin SQL Driver] Start Response message contains unexpected parcel "
                "PCLENDREQUEST 12");
  // The same message is accepted when unexpected parcels are allowed.
  EXPECT_FALSE(con.processMessageSuccessOrError(abyEnd, false));
  Bytes abyUnknown = response(makeParcelEx(true, 228, {}));
  EXPECT_THAT(firstLine(con.processMessageSuccessOrError(abyUnknown, true)),
              HasSubstr("unexpected parcel unknown 228"));

  // 53 bytes are the message header and one byte of a parcel header, too little to read a flavor.
  EXPECT_TRUE(
      isInternalFailure(con.processMessageSuccessOrError(ByteSpan(abyEnd).first(53), true)));
  Bytes abyCutSuccess = response(successParcel(0, ""));
  // The parcel length now claims one byte more than the message has. This is refused even with
  // false, because tolerance covers the kind of parcel and not its form.
  abyCutSuccess.pop_back();
  EXPECT_TRUE(isInternalFailure(con.processMessageSuccessOrError(abyCutSuccess, false)));
  Bytes abyCutFailure = response(errorParcel(PCLFAILURE, 1, 2631, "deadlock"));
  abyCutFailure.pop_back();
  EXPECT_TRUE(isInternalFailure(con.processMessageSuccessOrError(abyCutFailure, false)));
}

TEST_F(ConnectionMessages, LogonSequenceNumberAndSecurityPolicy) {
  EXPECT_FALSE(con.processLSNParcel(makeParcelEx(false, PCLLSN, {Bytes{0, 0, 1, 2}})));
  // The four bytes 0, 0, 1, 2 read high byte first give 1 * 256 + 2 = 258.
  EXPECT_EQ(con.m_uLogonSequenceNumber, 258u);
  EXPECT_TRUE(
      isInternalFailure(con.processLSNParcel(makeParcelEx(false, PCLLSN, {Bytes{9, 9, 9}}))));
  // A parcel that is too short must leave the stored number as it was.
  EXPECT_EQ(con.m_uLogonSequenceNumber, 258u);

  EXPECT_FALSE(con.processSecurityPolicyParcel(
      makeParcelEx(false, PCLSECURITYPOLICY, {Bytes{1, 2, 0, 0, 0, 3}})));
  EXPECT_EQ(con.m_uSecurityRequired, 1);
  EXPECT_EQ(con.m_uConfidentialityRequired, 2);
  EXPECT_EQ(con.m_uSecurityLevel, 3u);
  EXPECT_TRUE(isInternalFailure(con.processSecurityPolicyParcel(
      makeParcelEx(false, PCLSECURITYPOLICY, {Bytes{7, 7, 0, 0, 0}}))));
  // The short parcel began with 7, so the old 1 shows that nothing is stored before the length is
  // known to suffice.
  EXPECT_EQ(con.m_uSecurityRequired, 1);
}

// Control data, recoverable protocol and redrive add one level each, in this order, and count only
// if both the gateway and the database offer them. The first case has redrive on both sides but no
// recoverable protocol at the gateway, so it stops at level 1.
TEST_F(ConnectionMessages, RedriveLevelCountsUntilTheFirstMissingOffer) {
  struct {
    bool bGtwControl, bGtwRNP, bGtwRedrive;
    std::uint8_t uControl, uRNP, uRedrive;
    std::uint32_t uLevel;
  } aCases[] = {
      {true, false, true, 1, 1, 1, 1}, {true, true, true, 1, 1, 1, 3},
      {true, true, true, 1, 1, 0, 2},  {false, true, true, 1, 1, 1, 0},
      {true, true, true, 0, 1, 1, 0},
  };
  for (const auto& tc : aCases) {
    auto g = std::make_shared<gtwConfig>();
    g->M_bControlData = tc.bGtwControl;
    g->M_bRecoverableProtocol = tc.bGtwRNP;
    g->M_bRedrive = tc.bGtwRedrive;
    auto c = std::make_shared<config>();
    c->M_uControlDataSupport = tc.uControl;
    c->M_uRNPSupport = tc.uRNP;
    c->M_uRedriveSupport = tc.uRedrive;
    // Both configurations are replaced in each round, so no offer carries over from the previous
    // case.
    con.m_gtwConfig = g;
    con.m_config = c;
    EXPECT_EQ(con.databaseCapableOfRedriveLevel(), tc.uLevel);
  }
}

TEST_F(ConnectionMessages, WarningsAndErrorsThatTradePlaces) {
  for (std::uint16_t u : {3187, 3514, 3747})
    EXPECT_TRUE(kelvorinConnection::errorIsReallyWarning(u));
  for (std::uint16_t u : {3186, 3807, 5526})
    EXPECT_FALSE(kelvorinConnection::errorIsReallyWarning(u));
  for (std::uint16_t u : {5526, 5603, 7980}) {
    platform::Error err = con.makeWarningIsReallyError(u, "raw text", "formatted text");
    // The new error is built from the raw text. The formatted warning appears as its cause, so the
    // original wording stays visible.
    EXPECT_EQ(firstLine(err),
              prefix(con) + "[Kelvorin Database] [Error " + std::to_string(u) + "] raw text");
    EXPECT_THAT(err.Text(), HasSubstr("\nCaused by formatted text"));
    // The code can be recovered from the finished error, which callers need when they only hold
    // the error.
    EXPECT_EQ(con.getErrorCode(err), u);
  }
  // An empty formatted text adds no cause, so no blank "Caused by" line appears.
  EXPECT_THAT(con.makeWarningIsReallyError(7980, "raw", "").Text(),
              ::testing::Not(HasSubstr("Caused by")));
  // Other codes, 0 included, give an empty error, which tests as false. A caller can therefore
  // pass any warning code without checking it first.
  EXPECT_FALSE(con.makeWarningIsReallyError(3747, "raw", "formatted"));
  EXPECT_FALSE(con.makeWarningIsReallyError(0, "", ""));
}

}  // namespace
}  // namespace kelvorinsql
