/*
 * Checks a connection's own state and its field encoders without a server: connections are built
 * straight from parameters, and no test here opens a socket. Where a result depends on session
 * state, the test writes the public members itself and then asks the connection, so the order of
 * assignments and expectations within a test matters. The byte-field tests call static functions
 * and need no connection, while the logging test reads back what the connection prints to standard
 * output.
 */
#include "core/KelvorinConnection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Leaves the other parameters at their defaults, so a test that needs one sets it on the returned
// copy before building the connection. A log value of 0 keeps debug and trace output off.
ConParams paramsFor(std::string sHost, std::uint64_t uLog = 0) {
  ConParams params;
  params.M_sHostName = std::move(sHost);
  params.M_uLog = uLog;
  return params;
}

TEST(KelvorinConnectionTest, CreationValuesAndTextForm) {
  kelvorinConnection con1(paramsFor("db1"));
  kelvorinConnection con2(paramsFor("db2"));
  // Ids are successive values of one counter, in lower-case hexadecimal.
  EXPECT_EQ(std::stoull(con2.m_sConnectionID, nullptr, 16),
            std::stoull(con1.m_sConnectionID, nullptr, 16) + 1);
  EXPECT_THAT(con1.m_sConnectionID, MatchesRegex("[0-9a-f]+"));
  EXPECT_TRUE(con1.m_bAutoCommit);
  EXPECT_EQ(con1.m_nFrameBytesToRead, -1);
  ASSERT_NE(con1.m_config, nullptr);
  ASSERT_NE(con1.m_gtwConfig, nullptr);
  EXPECT_EQ(con1.m_socket, nullptr);
  EXPECT_EQ(con1.m_uCryptoNonce.load(), 0u);
  EXPECT_EQ(con1.m_uSecurityLevel, 0u);
  ASSERT_NE(con1.m_setTokenFinders, nullptr);
  // Adding the same name twice must leave one entry, and the second connection's set must stay
  // empty, which shows that the set is not shared between connections.
  con1.m_setTokenFinders->Add("finder");
  con1.m_setTokenFinders->Add("finder");
  EXPECT_EQ(con1.m_setTokenFinders->ToSlice(), std::vector<std::string>{"finder"});
  EXPECT_EQ(con2.m_setTokenFinders->Len(), 0u);

  con1.m_uSessionNumber = 4711;
  char acAddress[32];
  std::snprintf(acAddress, sizeof acAddress, "%p", static_cast<const void*>(&con1));
  // The expected address is formatted with %p from the object itself, because it differs from run
  // to run. The regular expression on the next line pins the overall shape, including the 0x
  // prefix.
  EXPECT_EQ(con1.String(), versionNumber() + " con=" + acAddress + " host=db1 sess=4711");
  EXPECT_THAT(con1.String(), MatchesRegex("[0-9.]+ con=0x[0-9a-f]+ host=db1 sess=4711"));
  EXPECT_EQ(con1.sessionNumber(), 4711u);
}

TEST(KelvorinConnectionTest, DeferredLobTokens) {
  kelvorinConnection con(paramsFor("db"));
  EXPECT_EQ(con.registerDeferredLob({1, 2, 3}), 1);
  auto taken = con.unRegisterDeferredLob(1);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken.value(), (std::vector<std::uint8_t>{1, 2, 3}));
  // Tokens are never reused, whatever was taken back.
  EXPECT_EQ(con.registerDeferredLob({}), 2);
  auto empty = con.unRegisterDeferredLob(2);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());

  // A token taken already, or never issued, is an error and changes nothing.
  EXPECT_EQ(con.registerDeferredLob({9}), 3);
  // At this point 1 and 2 have been taken back and 99, 0 and -1 were never issued, while 3 is
  // still registered. Its bytes must survive all five failures, which the last expectation of the
  // test checks.
  for (std::int32_t nToken : {1, 2, 99, 0, -1}) {
    auto missing = con.unRegisterDeferredLob(nToken);
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.err().Text(), HasSubstr("[Kelvorin SQL Driver]"));
    EXPECT_THAT(missing.err().Text(), HasSubstr("token " + std::to_string(nToken)));
  }
  EXPECT_EQ(con.unRegisterDeferredLob(3).value(), std::vector<std::uint8_t>{9});
}

TEST(KelvorinConnectionTest, DeferredLobTokensFromManyThreads) {
  kelvorinConnection con(paramsFor("db"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&con, t] {
      for (int i = 0; i < 100; ++i) {
        std::int32_t nToken = con.registerDeferredLob({static_cast<std::uint8_t>(t)});
        // Each thread stores its own index as the payload, so a token handed to two threads at
        // once could surface as a wrong byte or as a missing entry.
        EXPECT_EQ(con.unRegisterDeferredLob(nToken).value(),
                  std::vector<std::uint8_t>{static_cast<std::uint8_t>(t)});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 100 registrations each use up tokens 1 to 400, so the next is 401. A lost or
  // doubled increment would change this number. The joins must come first, or the count would
  // still be moving.
  EXPECT_EQ(con.registerDeferredLob({}), 401);
}

TEST(KelvorinConnectionTest, ModesFromParametersAndSession) {
  struct Mode {
    const char* sTMode;
    const char* sSemantics;
    bool bAnsi;
  };
  // An explicit ANSI or KELV wins over the server's default: the first two rows pair each with the
  // opposite semantics. DEFAULT follows the configuration, where "A" gives ANSI mode and "T" or an
  // empty value does not.
  for (const Mode& m : {Mode{"ANSI", "T", true}, Mode{"KELV", "A", false},
                        Mode{"DEFAULT", "A", true}, Mode{"DEFAULT", "T", false},
                        Mode{"DEFAULT", "", false}}) {
    ConParams params = paramsFor("db");
    params.M_sTMode = m.sTMode;
    kelvorinConnection con(std::move(params));
    auto cfg = std::make_shared<config>();
    cfg->M_sDefaultTransactionSemantics = m.sSemantics;
    con.m_config = cfg;
    EXPECT_EQ(con.isAnsiMode(), m.bAnsi) << m.sTMode << " " << m.sSemantics;
  }

  kelvorinConnection con(paramsFor("db"));
  EXPECT_FALSE(con.isRNPActive());
  EXPECT_FALSE(con.isRedriveActive());
  con.m_bSessionSupportsRNP = true;
  con.m_bSessionSupportsRedrive = true;
  con.m_bSessionShouldUseRedrive = true;
  EXPECT_TRUE(con.isRNPActive());
  EXPECT_TRUE(con.isRedriveActive());
  // The session flags stay on from here, so only the parameter changes the answers: 2 turns
  // redrive off but keeps RNP, and 1 turns RNP off as well.
  con.m_params.M_uRedrive = 2;
  EXPECT_TRUE(con.isRNPActive());
  EXPECT_FALSE(con.isRedriveActive());
  con.m_params.M_uRedrive = 1;
  EXPECT_FALSE(con.isRNPActive());
}

TEST(KelvorinConnectionTest, CharacterFields) {
  EXPECT_EQ(kelvorinConnection::serializeChar("ab"), (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(kelvorinConnection::serializeVarchar("ab").value(),
            (std::vector<std::uint8_t>{0, 2, 'a', 'b'}));
  EXPECT_EQ(kelvorinConnection::serializeVarchar(std::string(300, 'x')).value().size(), 302u);
  // 300 is 0x012C, so a first byte of 1 shows that the two-byte count is written high byte first.
  // The total of 302 is those two bytes plus the text.
  EXPECT_EQ(kelvorinConnection::serializeVarchar(std::string(300, 'x')).value()[0], 1);
  // The count has 16 bits and reaches 65535 at most, so 65536 is the shortest length that must be
  // refused.
  EXPECT_FALSE(kelvorinConnection::serializeVarchar(std::string(65536, 'x')).ok());

  // "ab" then a two-byte character: width 3 keeps only "ab" and pads one blank.
  EXPECT_EQ(kelvorinConnection::fixedWidthInSessionCharset("ab\xC3\xA9", 3),
            (std::vector<std::uint8_t>{'a', 'b', ' '}));
  EXPECT_EQ(kelvorinConnection::fixedWidthInSessionCharset("a", 4),
            (std::vector<std::uint8_t>{'a', ' ', ' ', ' '}));

  // Nine bytes: count 3 with "abc", count 1 with "z", and a single zero that is too short to be a
  // count.
  const std::vector<std::uint8_t> aby{0, 3, 'a', 'b', 'c', 0, 1, 'z', 0};
  // The fixed-length reader takes the first two bytes as they are, without treating them as a
  // count. The expected string is given an explicit length because a plain literal would end at
  // the zero byte.
  EXPECT_EQ(kelvorinConnection::deserializeChar(2, aby).value(), std::string("\0\3", 2));
  EXPECT_FALSE(kelvorinConnection::deserializeChar(10, aby).ok());
  EXPECT_EQ(kelvorinConnection::deserializeVarchar(aby).value(), "abc");
  std::span<const std::uint8_t> view = aby;
  // Consuming moves the caller's view past the field: 9 bytes become 4 after "abc" and 1 after
  // "z". The plain deserializer above takes the same bytes but leaves its input where it was.
  EXPECT_EQ(kelvorinConnection::consumeVarchar(view).value(), "abc");
  EXPECT_EQ(kelvorinConnection::consumeVarchar(view).value(), "z");
  EXPECT_EQ(view.size(), 1u);
  // A field that runs past the bytes, or a count cut short, fails and leaves the view alone.
  EXPECT_FALSE(kelvorinConnection::consumeVarchar(view).ok());
  EXPECT_EQ(view.size(), 1u);
  // The count promises five bytes and one follows. The view must still hold all three bytes
  // afterwards, so the count may not be consumed before the length has been checked.
  const std::vector<std::uint8_t> abyShort{0, 5, 'a'};
  std::span<const std::uint8_t> shortView = abyShort;
  EXPECT_FALSE(kelvorinConnection::consumeVarchar(shortView).ok());
  EXPECT_EQ(shortView.size(), 3u);
}

TEST(KelvorinConnectionTest, SecurityLayerLinesAndLogBits) {
  kelvorinConnection quiet(paramsFor("db", 0));
  EXPECT_FALSE(quiet.HasDebugLog());
  EXPECT_FALSE(quiet.HasTraceLog());
  // The value 3 switches on debug and trace together but not timing, so the three answers are
  // independent of one another.
  kelvorinConnection con(paramsFor("db", 3));
  EXPECT_TRUE(con.HasDebugLog());
  EXPECT_TRUE(con.HasTraceLog());
  EXPECT_FALSE(con.HasTimingLog());
  ::testing::internal::CaptureStdout();
  con.DebugLog("mechanism chosen");
  con.TraceLog("> enter something");
  std::string sOut = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(sOut, HasSubstr(" KELVGSS-DEBUG "));
  EXPECT_THAT(sOut, HasSubstr(" mechanism chosen\n"));
  EXPECT_THAT(sOut, HasSubstr(" KELVGSS-TRACE "));
  EXPECT_THAT(sOut, HasSubstr(" > enter something\n"));
}

}  // namespace
}  // namespace kelvorinsql
