/*
 * Checks which SQL texts count as creating a procedure, and how such a text reaches the server in
 * numbered pieces. A scripted server records an event for each piece, for the reassembled text and
 * for a requested file, and the tests compare these events with the expected cuts, parcel order
 * and checksum. The other cases stop the sending early, by a refusal or a cancel, and look at the
 * error and at how many pieces had arrived.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::sql::NamedValue;

// The arguments select how the server departs from plain success: fail_piece, gate_piece or file.
// An empty object accepts everything.
std::string scenario(const Json& jArgs) { return kvtest::requestPeerScenario("create_procedure", jArgs); }

// A procedure text of exactly nLength bytes.
std::string procedureText(std::size_t nLength, std::string_view sInsertAt = "", std::size_t nAt = 0) {
  // The opening takes 27 bytes and the ending 4, so nLength must be at least 31 for both to
  // survive.
  std::string s = "CREATE PROCEDURE p() BEGIN ";
  s.resize(nLength - 4, 'x');
  s += " END";
  // Overwrites bytes instead of inserting them, so the length stays nLength as long as the
  // replaced range lies within the text.
  if (!sInsertAt.empty()) s.replace(nAt, sInsertAt.size(), sInsertAt);
  return s;
}

class CreateProcedureTest : public kvtest::ServerSessionTest {
 protected:
  // The connection is closed and checked before the events are read.
  std::vector<Json> finish() {
    closeAndCheck();
    return m_server->Events("tsr_piece");
  }
};

TEST(CreateProcedureRecognition, WordsAtTheStartOfTheText) {
  kelvorinConnection con{ConParams()};
  auto stmt = std::make_shared<kelvorinStatement>(&con, "x");
  const std::pair<const char*, bool> aCases[] = {
      {"CREATE PROCEDURE p() BEGIN END", true},
      {"create  \n procedure\tp", true},
      {"REPLACE PROCEDURE db.p (IN a INTEGER) BEGIN END", true},
      {" CREATE PROCEDURE p", false},  // the first word is then empty
      {"CREATE PROCEDURE", false},
      {"CREATE PROCEDURE\n", true},  // three pieces, the third empty
      {"CREATE MACRO m AS (SELECT 1;)", false},
      {"CREATEPROCEDURE p", false},
  };
  for (const auto& [sText, bExpected] : aCases) {
    KelvorinRows rows(stmt, false);
    // The text is set directly, so recognition is tested without sending a request. The
    // statement's own text plays no part.
    rows.m_sNativeSQL = sText;
    EXPECT_EQ(rows.isCreateProcedure(), bExpected) << sText;
  }
}

// The text is cut into pieces below 999501 bytes at character boundaries; every piece is one
// Start request with the piece parcel first; the first also carries the options (request
// processing 'E') and the stored-procedure options; the server puts back the whole text.
TEST_F(CreateProcedureTest, TextsTravelInPieces) {
  const std::string sTwoByte = "\xC3\xA9";  // é
  struct Case {
    const char* sName;
    std::string sText;
    std::vector<std::size_t> anPieces;
    bool bAph;
  };
  // A text over 999500 bytes is cut at 999496, which leaves 5 bytes of 999501. With a two-byte
  // character at 999495 the cut would fall inside it, so the first piece grows to 999497 and
  // 999600 - 999497 = 103 remain.
  const Case aCases[] = {
      {"one piece of 999500 bytes", procedureText(999500), {999500}, true},
      {"999501 bytes: two pieces", procedureText(999501), {999496, 5}, true},
      {"a character across the cut", procedureText(999600, sTwoByte, 999495), {999497, 103}, true},
      {"65531 bytes: short piece header", procedureText(65531), {65531}, false},
      {"65532 bytes: long piece header", procedureText(65532), {65532}, true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sName);
    ConParams params;
    // Only the 65531-byte case has "short" in its name, so that one runs with the option on and
    // the others with it off. Renaming a case can change this.
    params.M_bSaveSPL = std::string(c.sName).find("short") != std::string::npos;
    open(scenario(Json::object()), params);
    platform::Error err = exec(c.sText);
    EXPECT_FALSE(err) << err.Text();
    auto pieces = finish();
    ASSERT_EQ(pieces.size(), c.anPieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE(i);
      const Json& p = pieces[i];
      EXPECT_EQ(p["number"], i + 1);
      EXPECT_EQ(p["last"], i + 1 == pieces.size() ? 1 : 0);
      EXPECT_EQ(p["text_length"], c.anPieces[i]);
      EXPECT_EQ(p["aph"], c.bAph);
      EXPECT_EQ(p["response_size"], 1000000);
      if (i == 0) {
        EXPECT_EQ(p["order"], Json::parse("[128, 85, 69, 129, 153]"));
        EXPECT_EQ(p["sp_options_hex"], params.M_bSaveSPL ? "4e59" : "4e4e");
      } else {
        // Later requests lack parcels 85 and 129, which only the first one carries.
        EXPECT_EQ(p["order"], Json::parse("[128, 69, 153]"));
      }
    }
    // The next piece starts with a whole character.
    if (c.anPieces.size() == 2 && c.anPieces[0] == 999497) {
      // Two x bytes, then both bytes of the character, which therefore ends the first piece whole.
      EXPECT_EQ(pieces[0]["text_tail_hex"], "7878c3a9");
    }
    auto done = m_server->Events("tsr_done");
    ASSERT_EQ(done.size(), 1u);
    // The checksum shows bytes lost, repeated or swapped at a cut, which the piece lengths alone
    // might not.
    EXPECT_EQ(done[0]["sha256"], kvtest::sha256Hex(c.sText));
    auto starts = m_server->Events("recv");
    EXPECT_TRUE(starts.empty());  // the pieces are read quietly
  }
}

TEST_F(CreateProcedureTest, FailuresCancellationAndFiles) {
  {
    SCOPED_TRACE("the server refuses piece 2: piece 3 is not sent");
    kelvorinConnection& con = open(scenario({{"fail_piece", 2}}));
    // Long enough for three pieces: 2 * 999496 = 1998992, which leaves 501008 for the third.
    platform::Error err = exec(procedureText(2500000));
    EXPECT_EQ(con.getErrorCode(err), 3510);
    EXPECT_EQ(finish().size(), 2u);
  }
  {
    // The cancel ends the wait for piece 2's reply; that reply is still due, so the connection
    // is given up rather than left out of step, and piece 3 is not sent.
    SCOPED_TRACE("cancelled while piece 2 of 3 waits for its reply");
    kelvorinConnection& con = open(scenario({{"gate_piece", 2}}));
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    // The cancel waits for the server's gate event, so it cannot come before piece 2 has arrived.
    std::thread canceller([this, cancel = cancel] {
      if (m_server->WaitEvent("gate")) cancel();
    });
    platform::Error err = exec(procedureText(2500000), {}, ctx);
    canceller.join();
    // The reply is released only after exec has returned, so it cannot overtake the cancel.
    m_server->Release();
    EXPECT_EQ(con.getErrorCode(err), 530) << err.Text();
    EXPECT_TRUE(err.Is(platform::ErrorKind::BadConnection));
    EXPECT_EQ(con.m_socket, nullptr);
    // The connection has already been given up, so this waits for the server to end instead of
    // calling finish.
    EXPECT_TRUE(m_server->WaitDone());
    EXPECT_EQ(m_server->Events("tsr_piece").size(), 2u);
  }
  {
    SCOPED_TRACE("cancelled before the first piece: nothing is sent");
    // The script's single step expects the connection to close, so a request sent here would not
    // match it.
    kelvorinConnection& con = open(R"({"steps": [{"expect_closed": {}}]})");
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel();
    EXPECT_EQ(con.getErrorCode(exec(procedureText(100), {}, ctx)), 530);
    EXPECT_TRUE(finish().empty());
  }
  {
    SCOPED_TRACE("the last piece's response elicits a file the text names");
    std::string sDir = (std::filesystem::temp_directory_path() / "kv-tsr-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable string. sDir then holds
    // the real name.
    ASSERT_NE(::mkdtemp(sDir.data()), nullptr);
    const std::string sPath = sDir + "/p.spl";
    // The temporary stream is destroyed at the end of this statement, so the nine bytes are on
    // file before the request asks for them.
    std::ofstream(sPath) << "BEGIN END";
    open(scenario({{"file", sPath}}));
    platform::Error err = exec("CREATE PROCEDURE p() EXTERNAL NAME '" + sPath + "'");
    EXPECT_FALSE(err) << err.Text();
    finish();
    auto files = m_server->Events("elicit_file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["length"], 9);
    std::filesystem::remove_all(sDir);
  }
}

}  // namespace
}  // namespace kelvorinsql
