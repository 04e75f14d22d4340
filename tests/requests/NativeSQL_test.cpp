/*
 * Checks the translation of SQL text with brace escapes into native SQL, and the marks that driver
 * escape functions leave on the request and the connection. The fixture holds one unconnected
 * connection with fixed settings; its translate step builds a new statement and rows object, runs
 * toNativeSQL and returns the error with the rows, so a test can read the text, the flags and the
 * message even after a failure. Request flags therefore start afresh with each translation, while
 * changes to the connection or its configuration last until the test ends. Fake services stand in
 * for token lookup, web calls and bulk-job facts and must be uninstalled after use. The last tests
 * call the helper functions directly, without the fixture.
 */
#include "requests/NativeSQL.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"
#include "base/Log.h"
#include "base/StringUtil.h"

namespace kelvorinsql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The message of a driver error: the text between the product tag (and code tag) and the first
// frame line.
std::string messageOf(const platform::Error& err) {
  // For example "[Kelvorin SQL Driver] [Error 550] text" followed by a frame line gives "text".
  // The code number is lost here, so tests that care about it ask getErrorCode separately. A text
  // without the product tag comes back whole, which makes a foreign error show up in full in a
  // failed comparison.
  std::string s = err.Text();
  const std::string sTag = "[Kelvorin SQL Driver] ";
  auto iTag = s.find(sTag);
  if (iTag == std::string::npos) return s;
  s.erase(0, iTag + sTag.size());
  if (s.starts_with("[Error ")) s.erase(0, s.find("] ") + 2);
  return s.substr(0, s.find("\n at "));
}

// A connection with a fixed configuration, parameters and maps; nothing is connected.
class NativeSQLTest : public ::testing::Test {
 protected:
  // The connection is built from makeParams before this body runs; the body then fills in what a
  // logon would otherwise supply. Several tests expect exactly these values in the output, such as
  // 24 for the AMP count, 4711 for the session, 99 for the logon sequence, 7 for the host and -3
  // for dhke, so a change here must be made there too.
  NativeSQLTest() : m_con(makeParams()) {
    auto pConfig = std::make_shared<config>();
    pConfig->M_uAMPCount = 24;
    pConfig->M_sDatabaseVersion = "17.20.03.01";
    pConfig->M_uDatabaseVersionNumber = 172003;
    pConfig->M_sDefaultTransactionSemantics = "T";
    pConfig->M_uAGKRSupport = 1;
    // The fixture and the connection share one configuration object. The fixture's pointer is to a
    // const object, so later changes have to go through setConfig, which replaces both pointers
    // together.
    m_pConfig = pConfig;
    m_con.m_config = pConfig;
    m_con.m_uSessionNumber = 4711;
    m_con.m_uLogonSequenceNumber = 99;
    m_con.m_bLoggedOn = true;
    m_con.m_uHostID = 7;
    m_con.m_nDHKE = -3;
  }

  // Static because the constructor calls it in its initializer list, before the fixture object is
  // complete. The log level 0 is also the value that kelvorin_getloglevel is expected to return.
  static ConParams makeParams() {
    ConParams params;
    params.M_sHostName = "db.example";
    params.M_uLog = 0;
    return params;
  }

  void setConfig(const std::function<void(config&)>& change) {
    // Copies the current configuration, changes the copy and then swaps it in, so the object in
    // use is never edited. Because the copy starts from m_pConfig, successive calls add up: a
    // second change keeps the first one.
    auto pConfig = std::make_shared<config>(*m_pConfig);
    change(*pConfig);
    m_pConfig = pConfig;
    m_con.m_config = pConfig;
  }

  // The rows stay available when err is set, because several tests check what a failed translation
  // did or did not store.
  struct Outcome {
    platform::Error err;
    std::shared_ptr<KelvorinRows> rows;
    // Gives an empty string on success, so comparing it with an expected message also fails when
    // no error occurred.
    std::string message() const { return err ? messageOf(err) : std::string(); }
  };

  // Each call makes its own statement and rows, so no request flag carries over from an earlier
  // text. The connection is shared, and a text such as {fn kelvorin_autocommit_off} changes it for
  // the calls that follow.
  Outcome translate(std::string sText) {
    auto stmt = std::make_shared<kelvorinStatement>(&m_con, std::move(sText));
    Outcome o;
    o.rows = std::make_shared<KelvorinRows>(stmt, true);
    o.err = toNativeSQL(*o.rows);
    return o;
  }

  // The native SQL of a text that must translate without error.
  std::string native(const std::string& sText) {
    Outcome o = translate(sText);
    // A non-fatal check: on an error the test is marked as failed with the input and the full
    // error text, and the caller still gets whatever native SQL the rows hold.
    EXPECT_FALSE(o.err) << sText << ": " << o.err.Text();
    return o.rows->m_sNativeSQL;
  }

  // The fixture's own handle on the configuration in force; setConfig reads it as the base of the
  // next copy.
  std::shared_ptr<const config> m_pConfig;
  kelvorinConnection m_con;
};

struct TextCase {
  std::string sInput;
  std::string sExpected;
};

// The translation comes in as a function because native is a protected member of the fixture: a
// lambda written inside a test body may call it, this free function may not.
void expectTranslations(NativeSQLTest* pTest, const std::vector<TextCase>& aCases,
                        const std::function<std::string(const std::string&)>& translate) {
  (void)pTest;
  for (const TextCase& c : aCases) {
    // Non-fatal, so one wrong row does not hide the rows after it; the input is printed to tell
    // them apart.
    EXPECT_EQ(translate(c.sInput), c.sExpected) << "input: " << c.sInput;
  }
}

// White space at both ends of the text is dropped, and outside the protected regions a line feed
// is replaced one for one by a carriage return. That is why "a\r\nb" becomes "a\r\rb": the
// carriage return is copied and the line feed turns into a second one.
TEST_F(NativeSQLTest, LexerCopiesTextAndRewritesLineEnds) {
  // The rows with quotes show that a brace inside a string neither opens nor closes a block: in
  // {fn UCASE('}')} the quoted brace belongs to the argument and the next one ends the block. A
  // doubled quote, as in 'it''s', does not end the string.
  expectTranslations(
      this,
      {
          {"select 1", "select 1"},
          {" \t select 1 \r\n", "select 1"},
          {"a\nb", "a\rb"},
          {"a\r\nb", "a\r\rb"},
          // Quoted strings, block comments and pass-through regions keep their line ends and
          // their braces.
          {"'a\nb{x}'", "'a\nb{x}'"},
          {"\"n\n{\"", "\"n\n{\""},
          {"/* {x}\n */ y\nz", "/* {x}\n */ y\rz"},
          {"@BEGIN_PASS_THRU {x}\n) @END_PASS_THRU\n{fn UCASE(a)}",
           "@BEGIN_PASS_THRU {x}\n) @END_PASS_THRU\rUPPER(a)"},
          // A line comment ends at the line end, which becomes CR; a brace in it is text.
          {"-- c {x\nselect {fn LCASE(a)}", "-- c {x\rselect LOWER(a)"},
          {"'it''s' {fn UCASE('}')}", "'it''s' UPPER('}')"},
          // UTF-8 characters and bytes of no valid sequence are copied unchanged.
          {"select '\xC3\xA9' \xFF\xFE x", "select '\xC3\xA9' \xFF\xFE x"},
      },
      [&](const std::string& s) { return native(s); });
}

// Malformed escapes must fail and not reach the native SQL. For an unknown escape the message
// quotes the text from its brace to the end of the input, so "select {fnx} from t" reports "{fnx}
// from t" and leaves out "select".
TEST_F(NativeSQLTest, LexerErrors) {
  struct Case {
    std::string sInput;
    std::string sMessage;
  };
  // Parentheses are checked per block: an unclosed one, an extra closing one and a second pair
  // side by side each have their own message. A block that is still open at the end of the text
  // reports the missing brace, whether it is a function or a date literal.
  const std::vector<Case> aCases = {
      {"select {fn}", "Unrecognized escape syntax {fn}"},
      {"select {fnx} from t", "Unrecognized escape syntax {fnx} from t"},
      // Lower-case markers are no markers: the brace is an escape again.
      {"@begin_pass_thru {x} @end_pass_thru", "Unrecognized escape syntax {x} @end_pass_thru"},
      {"select 1 }", "Unexpected escape syntax character }"},
      {"{fn f(a}", "Too many open parentheses inside escape syntax"},
      {"{oj (a) join (b)}", "Too many pairs of parentheses inside escape syntax"},
      {"{fn f(a))}", "Too many close parentheses inside escape syntax"},
      {"{fn UCASE(a)", "Missing escape syntax character }"},
      {"{d '2024-01-31'", "Missing escape syntax character }"},
  };
  for (const Case& c : aCases) {
    Outcome o = translate(c.sInput);
    // Fatal, because the checks below make sense only for a real error.
    ASSERT_TRUE(o.err) << c.sInput;
    EXPECT_EQ(o.message(), c.sMessage) << c.sInput;
    // Code 0 means that the error carries no number of its own. The message comparison cannot show
    // this, since messageOf cuts the code tag off.
    EXPECT_EQ(m_con.getErrorCode(o.err), 0) << c.sInput;
  }
}

// Keywords match in either case and may be followed by a tab. A call without an argument list gets
// empty parentheses and loses its trailing semicolons, so {CALL p;;} becomes p() behind the word
// call, while a given list such as (?, ?) is kept. The oj braces vanish and leave the join text
// alone.
TEST_F(NativeSQLTest, EscapeClauses) {
  expectTranslations(
      this,
      {
          {"{d '2024-01-31'}", "date '2024-01-31'"},
          {"{D\t'2024-01-31'}", "date '2024-01-31'"},
          {"{t '10:00:00'}", "time '10:00:00'"},
          {"{ts '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'"},
          {"select * from {oj t1 LEFT OUTER JOIN t2 ON t1.a = t2.a}",
           "select * from t1 LEFT OUTER JOIN t2 ON t1.a = t2.a"},
          {"{call p}", "call p()"},
          {"{call p;}", "call p()"},
          {"{CALL p;;}", "call p()"},
          {"{call {fn p;}}", "call p()"},
          {"{call p(?, ?)}", "call p(?, ?)"},
          {"where a like 'x!%' {escape '!'}", "where a like 'x!%' escape '!'"},
          // Inner blocks are replaced first; the outer block's separators stay valid.
          {"{fn CONCAT({fn UCASE(a)}, b)}", "(UPPER(a) || b)"},
          {"{fn CONCAT(a, {fn LCASE({fn UCASE(b)})})}", "(a || LOWER(UPPER(b)))"},
          {"{fn YEAR({d '2024-01-31'})}", "EXTRACT(YEAR FROM date '2024-01-31')"},
      },
      [&](const std::string& s) { return native(s); });
}

// When a rule matches, the arguments are trimmed and put into the rule's pattern, sometimes in
// another order: LOCATE('a', s) becomes INDEX(s,'a') and ATAN2(y, x) becomes ATAN2(x,y). Text
// behind the closing parenthesis is dropped, as the stray x after SUBSTRING shows. Without a rule
// the block is copied as written, so the blank in LEFTPAD(s, 3) survives.
TEST_F(NativeSQLTest, StandardFunctions) {
  // Some results are easier to check with numbers. RAND ignores its seed and divides an integer
  // from 0 to 999999999 by 1000000000, so it lies from 0 up to but not including 1. DIFFERENCE
  // subtracts the edit distance of the two sound codes from 4, so equal codes give 4.
  // TIMESTAMPDIFF(unit, a, b) is b minus a. CONVERT drops an SQL_ prefix, maps known type names
  // and keeps a length such as (20).
  expectTranslations(
      this,
      {
          {"{fn ATAN2(y, x)}", "ATAN2(x,y)"},
          {"{fn CHAR(65)}", "CHR(65)"},
          {"{fn CONCAT(a, b)}", "(a || b)"},
          {"{fn COT(x)}", "(1 / TAN(x))"},
          {"{fn CURDATE()}", "CURRENT_DATE"},
          {"{fn CURTIME}", "CURRENT_TIME(0)"},
          {"{fn DAYOFMONTH(d)}", "EXTRACT(DAY FROM d)"},
          {"{fn DIFFERENCE(a, b)}", "(4 - EDITDISTANCE(SOUNDEX(a),SOUNDEX(b)))"},
          {"{fn HOUR(t)}", "EXTRACT(HOUR FROM t)"},
          {"{fn IFNULL(a, 0)}", "COALESCE(a,0)"},
          {"{fn INSERT(s, 1, 2, 'x')}", "SYSJDBC.ESCINSERT(s,1,2,'x')"},
          {"{fn LCASE(s)}", "LOWER(s)"},
          {"{fn LEFT(s, 3)}", "SUBSTRING(s FROM 1 FOR 3)"},
          {"{fn LENGTH(s)}", "CHARACTER_LENGTH(s)"},
          {"{fn LOCATE('a', s)}", "INDEX(s,'a')"},
          {"{fn LOG10(x)}", "LOG(x)"},
          {"{fn LOG(x)}", "LN(x)"},
          {"{fn LTRIM(s)}", "TRIM(LEADING FROM s)"},
          {"{fn MINUTE(t)}", "EXTRACT(MINUTE FROM t)"},
          {"{fn MOD(a, b)}", "(a MOD b)"},
          {"{fn MONTH(d)}", "EXTRACT(MONTH FROM d)"},
          {"{fn NOW()}", "CURRENT_TIMESTAMP(0)"},
          {"{fn NOW}", "CURRENT_TIMESTAMP(0)"},
          {"{fn PI()}", "3.14159265358979323"},
          {"{fn RAND(5)}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
          {"{fn RAND()}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
          {"{fn REPEAT(s, 3)}", "SYSJDBC.ESCREPEAT(s,3)"},
          {"{fn REPLACE(s, 'a', 'b')}", "OREPLACE(s,'a','b')"},
          {"{fn RTRIM(s)}", "TRIM(TRAILING FROM s)"},
          {"{fn SECOND(t)}", "EXTRACT(SECOND FROM t)"},
          {"{fn SPACE(4)}", "RPAD('', 4)"},
          {"{fn SUBSTRING(s, 1, 2)}", "SUBSTRING(s FROM 1 FOR 2)"},
          {"{fn SUBSTRING(s, 1, 2) x}", "SUBSTRING(s FROM 1 FOR 2)"},
          {"{fn TRUNCATE(x, 2)}", "TRUNC(x,2)"},
          {"{fn UCASE(name)}", "UPPER(name)"},
          {"{fn ucase (name)}", "UPPER(name)"},
          {"{fn WEEK(d)}", "EXTRACT(WEEK FROM d)"},
          {"{fn YEAR(d)}", "EXTRACT(YEAR FROM d)"},
          {"{fn CONVERT(x, SQL_DOUBLE)}", "CAST(x AS DOUBLE PRECISION)"},
          {"{fn CONVERT(x, longvarbinary)}", "CAST(x AS VARBYTE(64000))"},
          {"{fn CONVERT(x, SQL_LONGVARCHAR)}", "CAST(x AS LONG VARCHAR)"},
          {"{fn CONVERT(x, NUMERIC)}", "CAST(x AS NUMBER)"},
          {"{fn CONVERT(x, SQL_TINYINT)}", "CAST(x AS BYTEINT)"},
          {"{fn CONVERT(x, binary(10))}", "CAST(x AS BYTE(10))"},
          {"{fn CONVERT(x, varbinary(10))}", "CAST(x AS VARBYTE(10))"},
          {"{fn CONVERT(x, sql_varchar(20))}", "CAST(x AS VARCHAR(20))"},
          {"{fn CONVERT(x, timestamp(6))}", "CAST(x AS TIMESTAMP(6))"},
          {"{fn CONVERT(x, DOUBLEX)}", "CAST(x AS DOUBLEX)"},
          {"{fn TIMESTAMPADD(SQL_TSI_MONTH, 2, ts)}", "ADD_MONTHS(ts,2)"},
          {"{fn TIMESTAMPADD(sql_tsi_hour, 2, ts)}", "((ts) + (2) * INTERVAL '1' HOUR)"},
          {"{fn TIMESTAMPADD(DAY, 5, ts)}", "((ts) + (5) * INTERVAL '1' DAY)"},
          {"{fn TIMESTAMPDIFF(SQL_TSI_DAY, a, b)}", "CAST((((b) - (a)) DAY) AS INTEGER)"},
          // Inner blocks in the arguments: white space at their ends is trimmed, a type or unit
          // text is upper-cased with what the inner blocks made of it, also when it is long.
          {"{fn LCASE( {fn f(x) } )}", "LOWER(f(x))"},
          {"{fn CONVERT(x, {fn LCASE(t)})}", "CAST(x AS LOWER(T))"},
          {"{fn CONVERT(x, sql_varbinary({fn lcase(y)}, 'a type text longer than the short ones'))}",
           "CAST(x AS VARBYTE(LOWER(Y), 'A TYPE TEXT LONGER THAN THE SHORT ONES'))"},
          {"{fn CONVERT(x, {fn sql_binary(1)} and more text so that the type text is long)}",
           "CAST(x AS BYTE(1) AND MORE TEXT SO THAT THE TYPE TEXT IS LONG)"},
          {"{fn TIMESTAMPADD(sql_tsi_{fn f(x)} and a unit text longer than the short ones, 2, ts)}",
           "((ts) + (2) * INTERVAL '1' F(X) AND A UNIT TEXT LONGER THAN THE SHORT ONES)"},
          {"{fn TIMESTAMPDIFF({fn ucase(sql_tsi_day)}, a, b)}",
           "CAST((((b) - (a)) UPPER(SQL_TSI_DAY)) AS INTEGER)"},
          // No rule: the block is passed through as written.
          {"{fn ABS(-1)}", "ABS(-1)"},
          // Whole names only: a function whose name begins with a rule's name is not that rule.
          {"{fn CHAR_LENGTH(s)}", "CHAR_LENGTH(s)"},
          {"{fn MONTHNAME(d)}", "MONTHNAME(d)"},
          {"{fn LEFTPAD(s, 3)}", "LEFTPAD(s, 3)"},
          {"{fn UCASEX(a)}", "UCASEX(a)"},
          {"{fn LOGX(a)}", "LOGX(a)"},
      },
      [&](const std::string& s) { return native(s); });
}

TEST_F(NativeSQLTest, RightDependsOnServerVersion) {
  // The limit lies exactly between the two versions tried: 150999 still needs the SYSJDBC
  // function, while from 151000 the block passes through unchanged. The blank after the comma
  // tells the two apart, since a rewritten block loses it and a passed-through one keeps it.
  setConfig([](config& c) { c.M_uDatabaseVersionNumber = 150999; });
  EXPECT_EQ(native("{fn RIGHT(s, 2)}"), "SYSJDBC.ESCRIGHT(s,2)");
  setConfig([](config& c) { c.M_uDatabaseVersionNumber = 151000; });
  EXPECT_EQ(native("{fn RIGHT(s, 2)}"), "RIGHT(s, 2)");
}

// Arguments are counted by their separators, and empty parentheses count as none. The message
// repeats the name as written up to the parenthesis, so "ucase ()" leaves two blanks before
// "expected". RAND is also accepted with no argument, as StandardFunctions shows, though its
// message speaks of 1.
TEST_F(NativeSQLTest, ArgumentCountErrors) {
  struct Case {
    std::string sInput;
    std::string sMessage;
  };
  const std::vector<Case> aCases = {
      {"{fn NOW(1)}", "Escape function NOW expected 0 argument(s) but 1 argument(s) were provided"},
      {"{fn RAND(1, 2)}",
       "Escape function RAND expected 1 argument(s) but 2 argument(s) were provided"},
      {"{fn CONCAT(a, b, c)}",
       "Escape function CONCAT expected 2 argument(s) but 3 argument(s) were provided"},
      {"{fn ucase ()}",
       "Escape function ucase  expected 1 argument(s) but 0 argument(s) were provided"},
      {"{fn kelvorin_sessions()}",
       "Escape function kelvorin_sessions expected 1 argument(s) but 0 argument(s) were provided"},
      {"{fn kelvorin_web_service(GET)}",
       "Escape function kelvorin_web_service expected 2 argument(s) but 1 argument(s) were "
       "provided"},
  };
  for (const Case& c : aCases) {
    Outcome o = translate(c.sInput);
    // Fatal, because without an error the comparison below would only show an empty message.
    ASSERT_TRUE(o.err) << c.sInput;
    EXPECT_EQ(o.message(), c.sMessage) << c.sInput;
  }
}

// One driver escape function: text, native SQL, and what it leaves on the request or connection.
struct DriverCase {
  std::string sInput;
  std::string sExpected;
  // Left empty in rows where the text alone tells the result; the loop tests for that before
  // calling it, since calling an empty std::function throws.
  std::function<void(const KelvorinRows&, const kelvorinConnection&)> check;
};

// Blocks take effect from left to right, so a later switch overrides an earlier one in the same
// text. A function that only sets something is replaced by nothing, and one that reports a value
// is replaced by that value, as in "SELECT 4711".
TEST_F(NativeSQLTest, DriverEscapeFunctions) {
  // The expected program name is read at run time from the link to the running executable, because
  // it depends on where the test is built.
  const std::string sProgram = [] {
    char ac[4096];
    ssize_t n = ::readlink("/proc/self/exe", ac, sizeof ac);
    // readlink does not write a terminating zero, so the string is made from the returned length.
    // If the link cannot be read, "-" is expected.
    return n > 0 ? std::string(ac, static_cast<std::size_t>(n)) : std::string("-");
  }();
  using R = const KelvorinRows&;
  using C = const kelvorinConnection&;
  // The off-then-on pairs are needed where a switch starts out on: "on" alone would pass even if
  // it did nothing. The large numbers are the top of their ranges, 4294967295 for 32 bits and
  // 18446744073709551615 for 64 bits; DriverEscapeFunctionErrors tries the next number up.
  const std::vector<DriverCase> aCases = {
      {"{fn kelvorin_amp_count}", "24", {}},
      {"{fn kelvorin_array_transform_off}x", "x", [](R r, C) { EXPECT_FALSE(r.m_bUseArrayTransform); }},
      {"{fn kelvorin_array_transform_off}{fn kelvorin_array_transform_on}", "",
       [](R r, C) { EXPECT_TRUE(r.m_bUseArrayTransform); }},
      {"{fn kelvorin_autocommit_off}{fn kelvorin_autocommit}", "false",
       [](R, C c) { EXPECT_FALSE(c.m_bAutoCommit); }},
      {"{fn kelvorin_autocommit_on}{fn KELVORIN_AUTOCOMMIT}", "true",
       [](R, C c) { EXPECT_TRUE(c.m_bAutoCommit); }},
      {"{fn kelvorin_bypass_tx_commands}BT", "BT", [](R r, C) { EXPECT_TRUE(r.m_bBypassTxCommands); }},
      {"{fn kelvorin_connected}", "true", {}},
      {"{fn kelvorin_database_version}", "17.20.03.01", {}},
      {"{fn kelvorin_driver_version}", versionNumber(), {}},
      {"{fn kelvorin_error_table_1_suffix( _e1 )}", "",
       [](R r, C) { EXPECT_EQ(r.m_sErrorTable1Suffix, "_e1"); }},
      {"{fn kelvorin_error_table_2_suffix(_e2)}", "",
       [](R r, C) { EXPECT_EQ(r.m_sErrorTable2Suffix, "_e2"); }},
      {"{fn kelvorin_error_table_database(\"db\")}", "",
       [](R r, C) { EXPECT_EQ(r.m_sErrorTableDatabase, "\"db\""); }},
      {"{fn kelvorin_failfast}", "", [](R r, C) { EXPECT_TRUE(r.m_bFailFast); }},
      {"{fn kelvorin_fake_result_sets}", "", [](R r, C) { EXPECT_TRUE(r.m_bFakeResultSets); }},
      {"{fn kelvorin_fake_result_sets}{fn kelvorin_fake_result_sets_off}", "",
       [](R r, C) { EXPECT_FALSE(r.m_bFakeResultSets); }},
      {"{fn kelvorin_getloglevel}", "0", {}},
      {"{fn kelvorin_runtime_version}", nemRuntimeText(), {}},
      {"{fn kelvorin_govern_off}", "", [](R r, C) { EXPECT_FALSE(r.m_bIsGoverned); }},
      {"{fn kelvorin_govern_off}{fn kelvorin_govern_on}", "",
       [](R r, C) { EXPECT_TRUE(r.m_bIsGoverned); }},
      {"{fn kelvorin_manage_error_tables_off}", "",
       [](R r, C) { EXPECT_FALSE(r.m_bManageErrorTables); }},
      {"{fn kelvorin_manage_error_tables_off}{fn kelvorin_manage_error_tables_on}", "",
       [](R r, C) { EXPECT_TRUE(r.m_bManageErrorTables); }},
      {"{fn kelvorin_nativesql}select 1", "select 1", [](R r, C) { EXPECT_TRUE(r.m_bNoExecute); }},
      {"{fn kelvorin_posixlt_on}", "", [](R r, C) { EXPECT_TRUE(r.m_bPOSIXlt); }},
      {"{fn kelvorin_posixlt_on}{fn kelvorin_posixlt_off}", "",
       [](R r, C) { EXPECT_FALSE(r.m_bPOSIXlt); }},
      {"{fn kelvorin_program_name}", sProgram, {}},
      {"{fn kelvorin_require_rapidpull}", "", [](R r, C) { EXPECT_TRUE(r.m_bRequireRapidpull); }},
      {"{fn kelvorin_require_rapidstow}", "", [](R r, C) { EXPECT_TRUE(r.m_bRequireRapidstow); }},
      {"{fn kelvorin_send_run_startup_parcel}", "",
       [](R r, C) { EXPECT_TRUE(r.m_bSendRunStartupParcel); }},
      {"SELECT {fn kelvorin_session_number}", "SELECT 4711", {}},
      {"{fn kelvorin_try_rapidpull}", "", [](R r, C) { EXPECT_TRUE(r.m_bTryRapidpull); }},
      {"{fn kelvorin_try_rapidstow}", "", [](R r, C) { EXPECT_TRUE(r.m_bTryRapidstow); }},
      {"{fn kelvorin_udt_transforms_off}", "", [](R r, C) { EXPECT_FALSE(r.m_bUseUDTTransforms); }},
      {"{fn kelvorin_udt_transforms_off}{fn kelvorin_udt_transforms_on}", "",
       [](R r, C) { EXPECT_TRUE(r.m_bUseUDTTransforms); }},
      {"{fn kelvorin_untrusted}", "", [](R r, C) { EXPECT_TRUE(r.m_bUntrusted); }},
      {"{fn KELVORIN_VALUES_ON}", "", [](R r, C) { EXPECT_TRUE(r.m_bKelvorinValues); }},
      {"{fn KELVORIN_VALUES_ON}{fn kelvorin_values_off}", "",
       [](R r, C) { EXPECT_FALSE(r.m_bKelvorinValues); }},
      {"{fn kelvorin_error_query_count(5)}", "", [](R r, C) { EXPECT_EQ(r.m_uErrorQueryCount, 5u); }},
      {"{fn kelvorin_error_query_interval(250)}", "",
       [](R r, C) { EXPECT_EQ(r.m_uErrorQueryInterval, 250u); }},
      {"{fn kelvorin_read_csv(/tmp/in.csv)}INSERT INTO t VALUES (?)", "INSERT INTO t VALUES (?)",
       [](R r, C) { EXPECT_EQ(r.m_sCSVPathName, "/tmp/in.csv"); }},
      {"{fn kelvorin_nativesql}{fn kelvorin_write_csv(/nonexistent/dir/out.csv)}", "",
       [](R r, C) {
         // A translate-only request writes no file.
         EXPECT_EQ(r.m_sExportPathName, "");
         // The directory does not exist, yet the translation succeeds, because kelvorin_nativesql
         // comes first. ChecksAfterTranslation shows a similar path without it failing with code
         // 548.
         EXPECT_EQ(r.m_nFileExporterType, 0);
       }},
      {"{fn kelvorin_field_sep(';')}{fn kelvorin_field_quote('''')}", "",
       [](R r, C) {
         // The quotes around the argument are removed, and a doubled quote inside them stands for
         // one: '''' is stored as a single quote character.
         EXPECT_EQ(r.m_sFieldSeparator, ";");
         EXPECT_EQ(r.m_sFieldQuote, "'");
       }},
      {"{fn kelvorin_sessions(4294967295)}", "",
       [](R r, C) { EXPECT_EQ(r.m_uSessions, 4294967295u); }},
      {"{fn kelvorin_rollback}", "ABORT", [](R r, C) { EXPECT_TRUE(r.m_bBypassTxCommands); }},
      {"{fn kelvorin_request_timeout(30)}", "", [](R r, C) { EXPECT_EQ(r.m_uRequestTimeout, 30u); }},
      {"{fn kelvorin_rows_handle(18446744073709551615)}select 1", "select 1",
       [](R r, C) { EXPECT_EQ(r.m_uRowsHandle, 18446744073709551615u); }},
      {"{fn kelvorin_rpo(E)}", "", [](R r, C) { EXPECT_EQ(r.m_byRPO, 'E'); }},
      {"{fn kelvorin_lobselect(S)}", "", [](R r, C) { EXPECT_EQ(r.m_byLOBSelect, 'S'); }},
      {"{fn kelvorin_clobtranslate(U)}", "", [](R r, C) { EXPECT_EQ(r.m_byCLOBTranslate, 'U'); }},
      {"{fn kelvorin_agkr(R)}", "", [](R r, C) { EXPECT_EQ(r.m_byAGKR, 'R'); }},
      {"{fn kelvorin_parameter(1, INTEGER)}", "",
       [](R r, C) { EXPECT_EQ(r.m_mapParameterDataTypes.at(1).m_uCookedDataType, 496); }},
      {"{fn kelvorin_socket_info}",
       "socket orig=db.example local=<nil> remote=<nil> connectattempts=0 connectfailures=0 "
       "reconnectattempts=0 tokencachestatus= tokenreusecount= recoverable=false redrive=false",
       {}},
      // Whole names only: a longer name is no driver escape function and passes through.
      {"{fn kelvorin_autocommit_offx}", "kelvorin_autocommit_offx",
       [](R, C c) { EXPECT_TRUE(c.m_bAutoCommit); }},
  };
  for (const DriverCase& c : aCases) {
    // The connection outlives each row, and some rows switch autocommit off. Without this reset
    // the last row, which expects an unchanged true, would depend on the rows before it.
    m_con.m_bAutoCommit = true;
    Outcome o = translate(c.sInput);
    // Fatal, so that the member checks below do not run on a request that stopped halfway.
    ASSERT_FALSE(o.err) << c.sInput << ": " << o.err.Text();
    EXPECT_EQ(o.rows->m_sNativeSQL, c.sExpected) << c.sInput;
    if (c.check) {
      // The check functions do not print their input themselves; the trace adds it to a failure
      // inside them.
      SCOPED_TRACE(c.sInput);
      c.check(*o.rows, m_con);
    }
  }
}

// Both functions derive the mode in the same way. With DEFAULT the server's semantics decide, A
// for ANSI and T for KELV; an explicit ANSI or KELV wins over the server. The comparison is
// case-sensitive: "ansi" is neither DEFAULT nor ANSI and ends up as KELV even with semantics A.
TEST_F(NativeSQLTest, RollbackAndTransactionModeFollowTheSessionMode) {
  struct Case {
    std::string sTMode;
    std::string sSemantics;
    std::string sRollback;
    std::string sMode;
  };
  for (const Case& c : std::vector<Case>{{"DEFAULT", "A", "ROLLBACK", "ANSI"},
                                         {"DEFAULT", "T", "ABORT", "KELV"},
                                         {"ANSI", "T", "ROLLBACK", "ANSI"},
                                         {"KELV", "A", "ABORT", "KELV"},
                                         {"ansi", "A", "ABORT", "KELV"}}) {
    // The requested mode is a connection parameter and is set directly; the server's side lives in
    // the shared configuration and needs setConfig. Both must be in place before the texts are
    // translated.
    m_con.m_params.M_sTMode = c.sTMode;
    setConfig([&](config& cfg) { cfg.M_sDefaultTransactionSemantics = c.sSemantics; });
    EXPECT_EQ(native("{fn kelvorin_rollback}"), c.sRollback) << c.sTMode << c.sSemantics;
    EXPECT_EQ(native("{fn kelvorin_provide(transaction_mode)}"), c.sMode)
        << c.sTMode << c.sSemantics;
  }
}

TEST_F(NativeSQLTest, AutocommitChangesStayWhenTheRequestFails) {
  // The first two blocks have taken effect by the time kelvorin_rpo rejects its two-letter
  // argument. The connection is not put back, so autocommit stays off, and the no-execute flag
  // stays on the failed request.
  Outcome o = translate("{fn kelvorin_nativesql}{fn kelvorin_autocommit_off}{fn kelvorin_rpo(EE)}");
  ASSERT_TRUE(o.err);
  EXPECT_FALSE(m_con.m_bAutoCommit);
  EXPECT_TRUE(o.rows->m_bNoExecute);
  // The mode is read when the request object is made: the switch counts from the next request,
  // while kelvorin_commit makes this one a commit request.
  m_con.m_bAutoCommit = true;
  // The order of these three lines matters. The first request is made while autocommit is on and
  // switches it off, so it is still a commit request; the second is made with autocommit off and
  // is not; the third becomes one only through kelvorin_commit.
  EXPECT_TRUE(translate("{fn kelvorin_autocommit_off}").rows->m_bCommitRequest);
  EXPECT_FALSE(translate("select 1").rows->m_bCommitRequest);
  EXPECT_TRUE(translate("{fn kelvorin_commit}").rows->m_bCommitRequest);
}

// Checks of an argument's value report the function name in upper case, while a wrong number of
// arguments repeats the name as written. The number check comes first: kelvorin_field_sep(,) is
// refused for having two arguments before any delimiter is looked at.
TEST_F(NativeSQLTest, DriverEscapeFunctionErrors) {
  struct Case {
    std::string sInput;
    std::string sMessage;
    std::string sCause;  // a text the error's cause shows, if any
  };
  // Numbers must be bare digits within the range of their field: -1 and '5' are invalid syntax,
  // while 4294967296 and 18446744073709551616 are one past the 32-bit and 64-bit limits and out of
  // range. The one-letter options take a bare letter, so a quoted 'E' or the two-letter IS is
  // refused.
  const std::vector<Case> aCases = {
      {"{fn kelvorin_error_query_count(x)}",
       "Escape function KELVORIN_ERROR_QUERY_COUNT requires numeric argument", "invalid syntax"},
      {"{fn kelvorin_error_query_interval(-1)}",
       "Escape function KELVORIN_ERROR_QUERY_INTERVAL requires numeric argument", "invalid syntax"},
      {"{fn kelvorin_sessions(-1)}", "Escape function KELVORIN_SESSIONS requires numeric argument",
       "invalid syntax"},
      {"{fn kelvorin_sessions(4294967296)}",
       "Escape function KELVORIN_SESSIONS requires numeric argument", "out of range"},
      {"{fn kelvorin_request_timeout('5')}",
       "Escape function KELVORIN_REQUEST_TIMEOUT requires numeric argument", "invalid syntax"},
      {"{fn kelvorin_rows_handle(18446744073709551616)}",
       "Escape function KELVORIN_ROWS_HANDLE requires numeric argument", "out of range"},
      // An unquoted comma splits the argument list.
      {"{fn kelvorin_field_sep(,)}",
       "Escape function kelvorin_field_sep expected 1 argument(s) but 2 argument(s) were provided",
       ""},
      {"{fn kelvorin_field_sep(;)}", "Escape function KELVORIN_FIELD_SEP has invalid argument ;",
       ""},
      {"{fn kelvorin_field_quote('ab')}",
       "Escape function KELVORIN_FIELD_QUOTE has invalid argument 'ab'", ""},
      {"{fn kelvorin_set_file_exporter(SELECT * FROM t)}",
       "Escape function KELVORIN_SET_FILE_EXPORTER is unable to retrieve the RapidpullManager "
       "associated with the query 'SELECT * FROM t'",
       ""},
      {"{fn kelvorin_rpo('E')}", "Invalid argument 'E' for escape function KELVORIN_RPO", ""},
      {"{fn kelvorin_lobselect(IS)}", "Invalid argument IS for escape function KELVORIN_LOBSELECT",
       ""},
      {"{fn kelvorin_clobtranslate(\"L\")}",
       "Invalid argument \"L\" for escape function KELVORIN_CLOBTRANSLATE", ""},
      {"{fn kelvorin_agkr(no)}", "Invalid argument no for escape function KELVORIN_AGKR", ""},
      {"{fn kelvorin_provide(bogus)}", "Unrecognized argument bogus for escape function "
                                       "KELVORIN_PROVIDE", ""},
      {"{fn kelvorin_web_service(GET, /items)}",
       "kelvorin_web_service is only available in token mode", ""},
      {"{fn kelvorin_nativesql}{fn kelvorin_provide(token)}",
       "kelvorin_provide(token) is only available in token mode", ""},
  };
  for (const Case& c : aCases) {
    Outcome o = translate(c.sInput);
    ASSERT_TRUE(o.err) << c.sInput;
    EXPECT_EQ(o.message(), c.sMessage) << c.sInput;
    EXPECT_EQ(m_con.getErrorCode(o.err), 0) << c.sInput;
    // Only the number rows carry a second error underneath. Its text is matched in part, so the
    // rest of its wording may change.
    if (!c.sCause.empty()) {
      EXPECT_THAT(o.err.Text(), HasSubstr("\nCaused by ")) << c.sInput;
      EXPECT_THAT(o.err.Text(), HasSubstr(c.sCause)) << c.sInput;
    }
  }
  // A rejected number or byte is not stored; a rejected delimiter is.
  Outcome o = translate("{fn kelvorin_rpo(EE)}");
  // 'B' is the value of a request on which no such option was set; the rejected EE has not changed
  // it.
  EXPECT_EQ(o.rows->m_byRPO, 'B');
  // Here the text is stored before it is judged: the unquoted ; is refused as an argument but
  // remains on the request.
  o = translate("{fn kelvorin_field_sep(;)}");
  EXPECT_EQ(o.rows->m_sFieldSeparator, ";");
}

TEST_F(NativeSQLTest, ProvideKeywords) {
  auto pGtw = std::make_shared<gtwConfig>();
  pGtw->M_sIdentityProviderURL = "https://idp/<a>&b";
  m_con.m_gtwConfig = pGtw;
  m_con.m_sConnectionID = "2a";
  m_con.m_sConnectedHostName = "db1.example";
  m_con.m_bRNPActive = true;
  // Has to be set before the texts are translated, because a new request takes its governed state
  // from here; the governed row expects "false".
  m_con.m_params.M_bGovern = false;
  setConfig([](config& c) {
    c.M_uCheckWorkloadSupport = 1;
    c.M_uQJWMFailFastSupport = 1;
  });
  // Keywords match in either case, as HOST_ID shows. As nothing is connected, addresses and ports
  // read "none", and the remote address joins the connected host name with that word:
  // db1.example/none. The original host name comes from the parameters and stays db.example.
  const std::vector<TextCase> aCases = {
      {"{fn kelvorin_provide(dhke)}", "-3"},
      {"{fn kelvorin_provide(HOST_ID)}", "7"},
      {"{fn kelvorin_provide(governed)}", "false"},
      {"{fn kelvorin_provide(local_port)}", "none"},
      {"{fn kelvorin_provide(rnp_active)}", "true"},
      {"{fn kelvorin_provide(lob_support)}", "false"},
      {"{fn kelvorin_provide(remote_port)}", "none"},
      {"{fn kelvorin_provide(sip_support)}", "false"},
      {"{fn kelvorin_provide(connection_id)}", "2a"},
      {"{fn kelvorin_provide(local_address)}", "none"},
      {"{fn kelvorin_provide(redrive_active)}", "false"},
      {"{fn kelvorin_provide(remote_address)}", "db1.example/none"},
      {"{fn kelvorin_provide(java_charset_name)}", "UTF8"},
      {"{fn kelvorin_provide(original_hostname)}", "db.example"},
      {"{fn kelvorin_provide(default_connection)}", "false"},
      {"{fn kelvorin_provide(uses_check_workload)}", "true"},
      {"{fn kelvorin_provide(session_charset_code)}", "191"},
      {"{fn kelvorin_provide(session_charset_name)}", "UTF8"},
  };
  for (const TextCase& c : aCases) EXPECT_EQ(native(c.sInput), c.sExpected) << c.sInput;

  std::string sGtw = native("{fn kelvorin_provide(gateway_config)}");
  EXPECT_THAT(sGtw, HasSubstr("https://idp/\\u003ca\\u003e\\u0026b"));
  // The text is compact JSON; no value in this configuration contains a blank either, so one blank
  // would mean added formatting.
  EXPECT_THAT(sGtw, Not(HasSubstr(" ")));
  // Compares only the number of top-level members.
  EXPECT_EQ(nlohmann::json::parse(sGtw).size(), nlohmann::json::parse(pGtw->toJSON()).size());
  std::string sConfig = native("{fn kelvorin_provide(config_response)}");
  // Both sides are parsed first, so member order and white space do not count, only names and
  // values.
  EXPECT_EQ(nlohmann::json::parse(sConfig), nlohmann::json::parse(m_pConfig->toJSON()));

  // One text sets all the request-scope switches. kelvorin_rpo(E) stands before the refresh
  // keyword so that the return to 'B' checked below proves that the keyword resets it; otherwise
  // 'B' could simply be the starting value.
  Outcome o = translate("{fn kelvorin_provide(request_scope_send_only)}"
                        "{fn kelvorin_provide(request_scope_receive_only)}"
                        "{fn kelvorin_rpo(E)}{fn kelvorin_provide(request_scope_refresh_rsmd)}"
                        "{fn kelvorin_provide(request_scope_column_name_off)}"
                        "{fn kelvorin_provide(request_scope_lob_support_off)}"
                        "{fn kelvorin_provide(request_scope_sip_support_off)}");
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.rows->m_sNativeSQL, "");
  // Send-only and receive-only do not exclude each other; both flags stay set on the same request.
  EXPECT_TRUE(o.rows->m_bSendOnly);
  EXPECT_TRUE(o.rows->m_bReceiveOnly);
  EXPECT_EQ(o.rows->m_byRPO, 'B');
  EXPECT_FALSE(o.rows->m_bColumnName);
  EXPECT_FALSE(o.rows->m_bUseLOB);
  // The single sip_support_off keyword clears two flags, the wish to receive and the wish to send.
  EXPECT_FALSE(o.rows->m_bWantSIP);
  EXPECT_FALSE(o.rows->m_bSendSIP);
}

// Token services that hand out a fixed token and record web-service calls.
class FakeTokenServices : public EscapeServices {
 public:
  platform::Result<std::string> webService(KelvorinRows&, std::string_view sMethod,
                                           std::string_view sURL,
                                           std::string_view sBody) override {
    // The three parts are joined by single blanks, so a call without a body leaves a trailing one:
    // "GET /items ". The tests rely on this to see that the body arrived empty.
    m_sCall = catV(sMethod, " ", sURL, " ", sBody);
    ++m_nCalls;
    return std::string(R"({"code":200,"message":"OK","body":null})");
  }
  platform::Result<std::string> provideToken(KelvorinRows&) override {
    ++m_nCalls;
    // The leading eyJ is what the tests search for in logs and error texts to prove that the token
    // did not leak there.
    return std::string("eyJ.secret.token");
  }
  std::string m_sCall;
  // Counts web calls and token lookups together, so 0 shows that neither service ran.
  int m_nCalls = 0;
};

class NativeSQLTokenTest : public NativeSQLTest {
 protected:
  void SetUp() override {
    // Without token mode the functions fail before any service is asked.
    m_con.m_params.M_bTokenMode = true;
    m_pServices = std::make_shared<FakeTokenServices>();
    // The services are installed for the whole process and not for one connection, so they would
    // serve later tests too if they were left in place.
    setEscapeServices(m_pServices);
  }
  // GoogleTest also runs this after a fatal failure in the test body, so the fake is removed in
  // that case as well.
  void TearDown() override { setEscapeServices(nullptr); }
  std::shared_ptr<FakeTokenServices> m_pServices;
};

TEST_F(NativeSQLTokenTest, TokenOnlyComesBackToTheApplication) {
  Outcome o = translate("{fn kelvorin_nativesql}{fn kelvorin_provide(token)}");
  ASSERT_FALSE(o.err) << o.err.Text();
  // The application gets the real token back, while the form meant for the log shows only the
  // mask.
  EXPECT_EQ(o.rows->m_sNativeSQL, "eyJ.secret.token");
  EXPECT_EQ(nativeSQLForLog(*o.rows), SECRET_MASK);

  // Sent as request text the token would reach the database: refused, and not kept.
  for (const char* pcText : {"SELECT {fn kelvorin_provide(token)}",
                             "{fn kelvorin_provide(token)}{fn kelvorin_nativesq}"}) {
    // The second text ends in kelvorin_nativesq, one letter short. It is another name and does not
    // count as the switch, so the token is refused there too.
    o = translate(pcText);
    ASSERT_TRUE(o.err) << pcText;
    EXPECT_EQ(o.message(), "Escape function kelvorin_nativesql is required with escape function "
                           "kelvorin_provide(token)");
    EXPECT_THAT(o.err.Text(), Not(HasSubstr("eyJ")));
    EXPECT_EQ(o.rows->m_sNativeSQL, "");
  }
  // Other texts are shown as they are.
  o = translate("{fn kelvorin_nativesql}{fn kelvorin_session_number}");
  // The mask depends on what the text contains and not on kelvorin_nativesql alone: a session
  // number is shown as it is.
  EXPECT_EQ(nativeSQLForLog(*o.rows), "4711");
}

TEST_F(NativeSQLTokenTest, TokenIsMaskedInTheBlockDebugLine) {
  // The block line is written only at debug level, so the level is raised before the text is
  // translated and set back to 0 after the output has been captured.
  m_con.m_params.M_uLog = LOG_DEBUG;
  ::testing::internal::CaptureStdout();
  Outcome o = translate("{fn kelvorin_nativesql}{fn CONCAT({fn kelvorin_provide(token)}, x)}");
  std::string sLog = ::testing::internal::GetCapturedStdout();
  m_con.m_params.M_uLog = 0;
  ASSERT_FALSE(o.err) << o.err.Text();
  // Masking touches only the log line; the result still holds the token itself.
  EXPECT_EQ(o.rows->m_sNativeSQL, "(eyJ.secret.token || x)");
  // Both arguments are masked although only the first is the token and the second is a plain x.
  // The unused a3 and a4 stay empty.
  EXPECT_THAT(sLog, HasSubstr("processEscapeBlock: abyFuncName=CONCAT nActualArgCount=2 "
                              "a1=******** a2=******** a3= a4="));
  EXPECT_THAT(sLog, Not(HasSubstr("eyJ")));

  // The token as a block's name text.
  ::testing::internal::CaptureStdout();
  m_con.m_params.M_uLog = LOG_DEBUG;
  // Here the inner block's result stands where a function name is expected. No rule has that name,
  // so the text passes through, and the name must be masked in the log just as an argument is.
  o = translate("{fn kelvorin_nativesql}{fn {fn kelvorin_provide(token)}}");
  sLog = ::testing::internal::GetCapturedStdout();
  m_con.m_params.M_uLog = 0;
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.rows->m_sNativeSQL, "eyJ.secret.token");
  EXPECT_THAT(sLog, Not(HasSubstr("eyJ")));
}

TEST_F(NativeSQLTokenTest, WebServiceArguments) {
  EXPECT_EQ(native("{fn kelvorin_nativesql}{fn kelvorin_web_service(POST, /items, base64:e30)}"),
            R"({"code":200,"message":"OK","body":null})");
  // The body is handed over as written, with its base64: prefix still on it.
  EXPECT_EQ(m_pServices->m_sCall, "POST /items base64:e30");
  // The body may be left out, and kelvorin_nativesql may follow the block that needs it.
  native("{fn kelvorin_web_service(GET, /items)}{fn kelvorin_nativesql}");
  EXPECT_EQ(m_pServices->m_sCall, "GET /items ");
  // The reply of the service never travels to the database as request text.
  Outcome o = translate("SELECT {fn kelvorin_web_service(GET, /items)}");
  EXPECT_EQ(o.message(), "Escape function kelvorin_nativesql is required with escape function "
                         "kelvorin_web_service");
  // The refused request keeps no text, not even the harmless SELECT in front of the block.
  EXPECT_EQ(o.rows->m_sNativeSQL, "");
}

// Without kelvorin_nativesql anywhere in the text, no service is called and no token looked up;
// with it, before or after the block, the calls run in the order of their blocks, and their
// texts take their places, nested ones included.
TEST_F(NativeSQLTokenTest, ServicesRunOnlyWhenTheTextComesBack) {
  for (const char* pcText : {"SELECT {fn kelvorin_provide(token)}", "SELECT {fn kelvorin_web_service(GET, /a)}",
                             "{fn kelvorin_web_service(GET, /a)}{fn kelvorin_provide(token)}"}) {
    Outcome o = translate(pcText);
    EXPECT_TRUE(o.err) << pcText;
    // Checked after each text, and the counter is never reset, so a single early call would fail
    // the following rows as well.
    EXPECT_EQ(m_pServices->m_nCalls, 0) << pcText;
    EXPECT_EQ(o.rows->m_sNativeSQL, "");
  }
  // The web-service block stands first and so runs first; both replies then become the arguments
  // of the surrounding CONCAT. The switch comes at the very end, so the whole text must have been
  // looked at before a service is called.
  EXPECT_EQ(native("{fn CONCAT({fn kelvorin_web_service(GET, /a)}, {fn kelvorin_provide(token)})}"
                   "{fn kelvorin_nativesql}"),
            R"(({"code":200,"message":"OK","body":null} || eyJ.secret.token))");
  // Exactly one call for each block; a block evaluated twice would push the count higher.
  EXPECT_EQ(m_pServices->m_nCalls, 2);
  // Outside token mode the token-mode texts come first, still without a call.
  m_con.m_params.M_bTokenMode = false;
  // These texts break two rules, no token mode and no kelvorin_nativesql. The token-mode message
  // is the one reported.
  EXPECT_EQ(translate("SELECT {fn kelvorin_web_service(GET, /a)}").message(),
            "kelvorin_web_service is only available in token mode");
  EXPECT_EQ(translate("SELECT {fn kelvorin_provide(token)}").message(),
            "kelvorin_provide(token) is only available in token mode");
  EXPECT_EQ(m_pServices->m_nCalls, 2);
}

TEST_F(NativeSQLTest, DefaultTokenServicesOutsideAndInsideTokenMode) {
  // No fake is installed here, so the driver's own services answer. The empty third argument
  // passes the argument count, so the mode is what decides the error.
  EXPECT_EQ(translate("{fn kelvorin_nativesql}{fn kelvorin_web_service(GET, /x, )}").message(),
            "kelvorin_web_service is only available in token mode");
  EXPECT_EQ(translate("{fn kelvorin_nativesql}{fn kelvorin_provide(token)}").message(),
            "kelvorin_provide(token) is only available in token mode");
  m_con.m_params.M_bTokenMode = true;
  // Without token finders the token is empty.
  EXPECT_EQ(native("{fn kelvorin_nativesql}{fn kelvorin_provide(token)}"), "");
}

// Deeply nested blocks: work grows with the text, not with its square. Blocks that no rule
// matches stay as written; replaced ones are rewritten at every level.
// A hundred thousand nested blocks translate: each block's translation takes over its inner
// ones instead of copying them (copying made the work grow with the square of the depth, so
// that this test would not end).
TEST_F(NativeSQLTest, DeepNestingTranslates) {
  // Deep enough that quadratic work or one stack frame for each level would show; the first case
  // alone is an input of about 800,000 characters.
  constexpr std::size_t DEPTH = 100000;
  struct Case {
    const char* pcOpen;
    const char* pcClose;
    const char* pcOpenOut;       // the outermost block's translation
    const char* pcOpenOutInner;  // the others' (upper-cased by the blocks around them)
    const char* pcCloseOut;
  } aCases[] = {
      {"{fn f(", ")}", "f(", "f(", ")"},
      {"{fn ", "}", "", "", ""},  // no arguments: the whole block is the name text
      {"{fn lcase( ", " ) }", "LOWER(", "LOWER(", ")"},
      {"{fn convert(x, ", ")}", "CAST(x AS ", "CAST(X AS ", ")"},
  };
  for (const Case& c : aCases) {
    std::string sIn, sOut;
    for (std::size_t i = 0; i < DEPTH; ++i) sIn += c.pcOpen;
    sIn += "v";
    for (std::size_t i = 0; i < DEPTH; ++i) sIn += c.pcClose;
    // The outermost block comes first and is the only one whose opening text has not been
    // upper-cased by a block around it. At depth 2 the convert case reads CAST(x AS CAST(X AS V)):
    // the inner result is the outer type text and is upper-cased as a whole, its x included.
    for (std::size_t i = 0; i < DEPTH; ++i) sOut += i == 0 ? c.pcOpenOut : c.pcOpenOutInner;
    // The two opening texts differ only in the convert case, where the innermost v has been
    // upper-cased too.
    sOut += std::string(c.pcOpenOut) == c.pcOpenOutInner ? "v" : "V";
    for (std::size_t i = 0; i < DEPTH; ++i) sOut += c.pcCloseOut;
    Outcome o = translate(sIn);
    ASSERT_FALSE(o.err) << c.pcOpen << ": " << o.err.Text().substr(0, 300);
    // Compared as a plain truth value, so that a mismatch does not print two texts of several
    // hundred thousand characters.
    EXPECT_TRUE(o.rows->m_sNativeSQL == sOut) << c.pcOpen;
  }
}

TEST_F(NativeSQLTest, TypedParameters) {
  struct Case {
    std::string sIndex;
    std::string sType;
    // The key under which the record is stored, after the index has been read as a number: "+2" is
    // stored under 2, and "-1" stays negative.
    int nKey;
    // The values stand in the order type code, interval digits, byte count, precision, scale.
    // VARCHAR(100) thus has 100 in the third place, and DECIMAL(18,2) has 18 and 2 in the last
    // two.
    escParamDataTypeMetadata md;
  };
  // Missing digits get defaults that depend on the type: TIMESTAMP has scale 6, INTERVAL DAY TO
  // SECOND has 2 interval digits and scale 6, and a bare DECIMAL has zeros. For time types the
  // number in parentheses goes to the scale, not to the precision. NUMBER(10,2) records neither of
  // its numbers, and the zone turns TIMESTAMP's code 764 into 772.
  const std::vector<Case> aCases = {
      {"1", "VARCHAR(100)", 1, {448, 0, 100, 0, 0}},
      {"2", "DECIMAL(18,2)", 2, {484, 0, 0, 18, 2}},
      {"2", "DECIMAL", 2, {484, 0, 0, 0, 0}},
      {"3", "TIMESTAMP(3) WITH TIME ZONE", 3, {772, 0, 0, 0, 3}},
      {"3", "TIMESTAMP", 3, {764, 0, 0, 0, 6}},
      {"4", "INTERVAL DAY(4) TO SECOND(3)", 4, {800, 4, 0, 0, 3}},
      {"4", "INTERVAL DAY TO SECOND", 4, {800, 2, 0, 0, 6}},
      {"5", "INTERVAL SECOND(3,2)", 5, {824, 3, 0, 0, 2}},
      {"5", "INTERVAL SECOND", 5, {824, 2, 0, 0, 6}},
      {"6", "PERIOD (TIMESTAMP(2))", 6, {844, 0, 0, 0, 2}},
      {"6", "PERIOD(DATE)", 6, {832, 0, 0, 0, 0}},
      {"7", "INTERVAL YEAR(3) TO MONTH", 7, {780, 3, 0, 0, 0}},
      {"7", "INTERVAL HOUR", 7, {804, 2, 0, 0, 0}},
      {"8", "NUMBER(10,2)", 8, {604, 0, 0, 0, 0}},
      {"8", "LONG VARCHAR", 8, {456, 0, 0, 0, 0}},
      {"9", "CHAR(5)", 9, {452, 0, 5, 0, 0}},
      {"9", "BYTE", 9, {692, 0, 0, 0, 0}},
      {"10", "JSON(8000)", 10, {880, 0, 8000, 0, 0}},
      {"10", "DATASET STORAGE FORMAT CSV(64000)", 10, {516, 0, 64000, 0, 0}},
      {"11", "CLOB AS LOCATOR", 11, {424, 0, 0, 0, 0}},
      {"11", "LOCATOR(JSON)", 11, {884, 0, 0, 0, 0}},
      {"12", "TIME(0)", 12, {760, 0, 0, 0, 0}},
      {"-1", "INTEGER", -1, {496, 0, 0, 0, 0}},
      {"+2", "BIGINT", 2, {600, 0, 0, 0, 0}},
      {"13", "VARBYTE(18446744073709551615)", 13, {688, 0, 18446744073709551615u, 0, 0}},
  };
  for (const Case& c : aCases) {
    Outcome o = translate("{fn kelvorin_parameter(" + c.sIndex + ", " + c.sType + ")}");
    ASSERT_FALSE(o.err) << c.sType << ": " << o.err.Text();
    // One call stores one record; at() below would throw if it were filed under another key.
    ASSERT_EQ(o.rows->m_mapParameterDataTypes.size(), 1u) << c.sType;
    const escParamDataTypeMetadata& md = o.rows->m_mapParameterDataTypes.at(c.nKey);
    EXPECT_EQ(md.m_uCookedDataType, c.md.m_uCookedDataType) << c.sType;
    EXPECT_EQ(md.m_uIntervalDigits, c.md.m_uIntervalDigits) << c.sType;
    EXPECT_EQ(md.m_uByteCount, c.md.m_uByteCount) << c.sType;
    EXPECT_EQ(md.m_uPrecision, c.md.m_uPrecision) << c.sType;
    EXPECT_EQ(md.m_uScale, c.md.m_uScale) << c.sType;
  }
  // A later call for the same index replaces the earlier record.
  Outcome o = translate("{fn kelvorin_parameter(1, VARCHAR(10))}{fn kelvorin_parameter(1, CHAR(3))}");
  ASSERT_FALSE(o.err);
  // The whole record is compared, so the length 10 of the first call must be gone and not merely
  // hidden behind the new type code.
  EXPECT_EQ(o.rows->m_mapParameterDataTypes.at(1), (escParamDataTypeMetadata{452, 0, 3, 0, 0}));

  // Unlike function names, type names are matched in upper case only. The message gives the type
  // without its length and repeats the parameter index.
  o = translate("{fn kelvorin_parameter(7, varchar(10))}");
  EXPECT_EQ(o.message(),
            "Invalid data type 'varchar' (parameter index 7) for escape function "
            "KELVORIN_PARAMETER");
  // A length beyond 64 bits is refused, never wrapped into some other byte count.
  const std::pair<const char*, const char*> aTooLong[] = {
      {"CHAR(99999999999999999999999)",
       "Parameter 3 SQL data type CHAR 452 length 99999999999999999999999 is too large"},
      {"VARCHAR(18446744073709551616)",
       "Parameter 3 SQL data type VARCHAR 448 length 18446744073709551616 is too large"},
      {"JSON(000000000000000000000000000000000000000000000000000000012)", nullptr},
  };
  // A null message marks a length that must be accepted. The long run of zeros ending in 12 has
  // far more digits than a 64-bit number needs, but its value is 12, so the limit applies to the
  // value and not to the digits. 18446744073709551616 is the first value refused.
  for (const auto& [pcType, pcMessage] : aTooLong) {
    o = translate(std::string("{fn kelvorin_parameter(3, ") + pcType + ")}");
    if (pcMessage == nullptr) {
      ASSERT_FALSE(o.err) << o.err.Text();
      EXPECT_EQ(o.rows->m_mapParameterDataTypes.at(3).m_uByteCount, 12u);
    } else {
      EXPECT_EQ(o.message(), pcMessage);
    }
  }
  // An index is an optional single sign followed by digits. That rules out letters, an empty text,
  // a fraction and two signs, and 99999999999 is too large for a 32-bit int. The offending text is
  // repeated in the message as it was given.
  for (const char* pcIndex : {"x", "", "1.5", "+-1", "99999999999"}) {
    o = translate(std::string("{fn kelvorin_parameter(") + pcIndex + ", INTEGER)}");
    EXPECT_EQ(o.message(), std::string("Invalid parameter index ") + pcIndex +
                               " for escape function KELVORIN_PARAMETER")
        << pcIndex;
    // The conversion error stays attached, so the reason is not lost behind the driver's own
    // message.
    EXPECT_THAT(o.err.Text(), HasSubstr("\nCaused by ")) << pcIndex;
  }
}

// Each block in these texts is accepted by itself; the faults show only when the marks left by the
// whole text are compared, such as a field quote and separator that are both ; or two information
// requests at once. This is also where error codes other than 0 appear, 550 and 548.
TEST_F(NativeSQLTest, ChecksAfterTranslation) {
  struct Case {
    std::string sInput;
    std::int64_t nCode;
    std::string sMessage;
  };
  const std::vector<Case> aCases = {
      {"{fn kelvorin_agkr(R)}{fn kelvorin_try_rapidstow}", 0,
       "Auto-Generated Key Retrieval (AGKR) cannot be used with Rapidstow"},
      {"{fn kelvorin_agkr(R)}{fn kelvorin_require_rapidpull}", 0,
       "Auto-Generated Key Retrieval (AGKR) cannot be used with Rapidpull"},
      {"{fn kelvorin_field_sep(';')}{fn kelvorin_field_quote(';')}", 550,
       "Different values must be specified for the field quote and field separator characters, "
       "but the same value ; was used"},
      {"{fn kelvorin_write_csv(/nonexistent-dir/out.csv)}", 548,
       "Escape function KELVORIN_WRITE_CSV specifies an inaccessible file "
       "/nonexistent-dir/out.csv"},
      {"{fn kelvorin_logon_sequence_number}", 0,
       "Escape function kelvorin_nativesql is required with escape function "
       "kelvorin_logon_sequence_number"},
      {"{fn kelvorin_nativesql}{fn kelvorin_logon_sequence_number}{fn kelvorin_get_errors}", 0,
       "Escape functions kelvorin_logon_sequence_number and kelvorin_get_errors cannot be used "
       "together"},
      {"{fn kelvorin_nativesql}{fn kelvorin_logon_sequence_number}{fn kelvorin_get_warnings}", 0,
       "Escape functions kelvorin_logon_sequence_number and kelvorin_get_warnings cannot be used "
       "together"},
      {"{fn kelvorin_get_errors}", 0,
       "Escape function kelvorin_nativesql is required with escape function kelvorin_get_errors"},
      {"{fn kelvorin_nativesql}{fn kelvorin_get_errors}{fn kelvorin_get_warnings}", 0,
       "Escape functions kelvorin_get_errors and kelvorin_get_warnings cannot be used together"},
      {"{fn kelvorin_get_warnings}", 0,
       "Escape function kelvorin_nativesql is required with escape function "
       "kelvorin_get_warnings"},
  };
  for (const Case& c : aCases) {
    Outcome o = translate(c.sInput);
    ASSERT_TRUE(o.err) << c.sInput;
    EXPECT_EQ(o.message(), c.sMessage) << c.sInput;
    EXPECT_EQ(m_con.getErrorCode(o.err), c.nCode) << c.sInput;
  }
  // The fixture's value 1 lets the same block through in DriverEscapeFunctions, so this refusal
  // comes from the configuration value 2 alone.
  setConfig([](config& cfg) { cfg.M_uAGKRSupport = 2; });
  EXPECT_EQ(translate("{fn kelvorin_agkr(R)}").message(),
            "Database does not support Auto-Generated Key Retrieval (AGKR)");
}

TEST_F(NativeSQLTest, WriteCsvCreatesTheFileWithoutTruncating) {
  // A writable array and not a pointer to a literal, because mkstemp replaces the X characters in
  // place with the name it chose.
  char acPath[] = "/tmp/nativesql-csv-XXXXXX";
  int fd = ::mkstemp(acPath);
  ASSERT_GE(fd, 0);
  // Four known bytes, so that the length read back at the end tells whether the file was left as
  // it was.
  ASSERT_EQ(::write(fd, "kept", 4), 4);
  ::close(fd);
  Outcome o = translate(std::string("{fn kelvorin_write_csv(") + acPath + ")}SELECT 1");
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.rows->m_sExportPathName, acPath);
  // The exporter type 1 is stored together with the path; a translate-only request keeps 0 and an
  // empty path instead.
  EXPECT_EQ(o.rows->m_nFileExporterType, 1);
  std::FILE* pf = std::fopen(acPath, "r");
  ASSERT_NE(pf, nullptr);
  char ac[8] = {};
  // The buffer holds 8 bytes, so a result of 4 shows both that the old content is still there and
  // that nothing was added to it.
  EXPECT_EQ(std::fread(ac, 1, sizeof ac, pf), 4u);
  std::fclose(pf);
  ::unlink(acPath);
}

TEST_F(NativeSQLTest, InformationTexts) {
  // The trailing blank is part of the key. In the matching text below it remains between the
  // statement and the last escape block once that block has been replaced by nothing; a trimmed
  // key would not be found.
  m_con.m_mapRequestToErrors["INSERT INTO t VALUES (?) "] = {"row 1 failed", "row 3 failed"};
  struct Case {
    std::string sInput;
    std::string sExpected;
  };
  // The logon sequence function alone gives the session's own number, 99 from the fixture; with a
  // statement beside it, it asks about that statement's bulk job. Several errors are joined by
  // line feeds with none at the end, and a statement with nothing filed gives an empty text and no
  // error.
  for (const Case& c : std::vector<Case>{
           {"{fn kelvorin_nativesql}{fn kelvorin_logon_sequence_number}", "99"},
           // No bulk job is filed for the text: empty.
           {"{fn kelvorin_nativesql}{fn kelvorin_logon_sequence_number}SELECT 1", ""},
           // Errors are looked up under the untrimmed native SQL.
           {"{fn kelvorin_nativesql}{fn kelvorin_get_errors}INSERT INTO t VALUES (?) {fn "
            "kelvorin_nativesql}",
            "row 1 failed\nrow 3 failed"},
           {"{fn kelvorin_nativesql}{fn kelvorin_get_errors}SELECT 1", ""},
           {"{fn kelvorin_nativesql}{fn kelvorin_get_warnings}SELECT 1", ""},
       }) {
    EXPECT_EQ(native(c.sInput), c.sExpected) << c.sInput;
  }
}

// Bulk-job facts from installed services: the control session's number and the warnings.
class FakeJobServices : public EscapeServices {
 public:
  // Returns the same facts for whichever manager is asked about; the test edits m_facts between
  // translations to change the answer.
  std::optional<BulkJobFacts> bulkJobFacts(const bulkManager&) override { return m_facts; }
  void takeFileExporter(KelvorinRows& rows, const bulkManager&) override {
    // Leaves a visible mark on the request, and the counter shows how often the exporter was
    // handed over.
    rows.m_nFileExporterType = 1;
    ++m_nTaken;
  }
  BulkJobFacts m_facts;
  int m_nTaken = 0;
};

TEST_F(NativeSQLTest, InformationTextsOfBulkJobs) {
  auto pServices = std::make_shared<FakeJobServices>();
  setEscapeServices(pServices);
  m_con.m_mapRequestToManager["SELECT * FROM t"] = std::shared_ptr<rapidpullManager>();
  // 1234 is the control session's number and differs from the fixture's 99, so the result shows
  // which of the two was used.
  pServices->m_facts = {true, true, 1234, {"w1", "w2"}};
  // The blank in front of SELECT does not prevent the match with the key "SELECT * FROM t": this
  // lookup uses the trimmed text, unlike the one for errors in InformationTexts.
  EXPECT_EQ(native("{fn kelvorin_nativesql}{fn kelvorin_logon_sequence_number} SELECT * FROM t"),
            "1234");
  EXPECT_EQ(native("{fn kelvorin_nativesql}{fn kelvorin_get_warnings}SELECT * FROM t"), "w1\nw2");
  EXPECT_EQ(native("{fn kelvorin_set_file_exporter(SELECT * FROM t)}"), "");
  EXPECT_EQ(pServices->m_nTaken, 1);
  // The job is still filed and its number is still 1234, but without a connection the number is
  // not reported.
  pServices->m_facts.bConnected = false;
  EXPECT_EQ(native("{fn kelvorin_nativesql}{fn kelvorin_logon_sequence_number}SELECT * FROM t"),
            "");
  // This fixture has no TearDown that removes services, so the test does it itself before the next
  // one starts.
  setEscapeServices(nullptr);
}

TEST_F(NativeSQLTest, ExportSessionKeepsTextAndCopiesTheRawBlockRequest) {
  // In an export session the blanks at both ends are kept, while the line feed still becomes a
  // carriage return.
  m_con.m_params.M_sPartition = "export";
  EXPECT_EQ(native("  select 1 \n"), "  select 1 \r");
  // Once the request is send-only, a tail as long as the raw block request is copied as is.
  const std::string sRaw = "{'\"\n(";
  // The length is the only thing that marks the raw tail: the last 5 bytes here, a brace, two
  // quotes, a line feed and a parenthesis. Read as SQL they would be an unfinished escape, and
  // their line feed would be changed; copied raw, they must come out byte for byte.
  m_con.m_nRapidpullReqMsgLen = static_cast<std::int64_t>(sRaw.size());
  EXPECT_EQ(native("{fn kelvorin_provide(REQUEST_SCOPE_SEND_ONLY)}" + sRaw), sRaw);
  // Not send-only: the same bytes are an escape and fail.
  EXPECT_TRUE(translate("x" + sRaw).err);
}

// A delimiter is one character between two equal quotes, where the quote itself may be written
// once or doubled: ''' and '''' both give '. It is one character and not one byte, so a two-byte
// letter passes. Carriage return, line feed and U+FFFD are refused.
TEST(NativeSQLHelpersTest, ValidateFieldDelimiter) {
  struct Case {
    std::string sInput;
    bool bValid;
    std::string sValue;
  };
  // A refused input does not always come back unchanged. If it was one unit between quotes, the
  // value without the quotes is returned, as with the single byte FF; if the form itself is wrong,
  // the input comes back whole. The surrogate's three bytes count as three bad units and so keep
  // their quotes.
  for (const Case& c : std::vector<Case>{
           {"','", true, ","},
           {"\";\"", true, ";"},
           {"'''", true, "'"},
           {"''''", true, "'"},
           {"\"\"\"\"", true, "\""},
           {"'\xC3\xA9'", true, "\xC3\xA9"},
           {",", false, ","},
           {"',' ", false, "',' "},
           {"','x", false, "','x"},
           {"\",'", false, "\",'"},
           {"'\r'", false, "\r"},
           {"'\n'", false, "\n"},
           {"'\xEF\xBF\xBD'", false, "\xEF\xBF\xBD"},
           {"'\xED\xA0\x80'", false, "'\xED\xA0\x80'"},  // a surrogate: no valid sequence
           {"'\xFF'", false, "\xFF"},
           {"", false, ""},
       }) {
    auto [bValid, sValue] = validateFieldDelimiter(c.sInput);
    EXPECT_EQ(bValid, c.bValid) << c.sInput;
    EXPECT_EQ(sValue, c.sValue) << c.sInput;
  }
}

TEST(NativeSQLHelpersTest, ParseParameterTypeBaseTypes) {
  // The base type is the name with its numbers taken out and the rest joined again, so words
  // behind the parentheses survive, as in WITH TIME ZONE. A blank in front of PERIOD's parenthesis
  // is dropped, and the inner type keeps its name but loses its own number.
  EXPECT_EQ(parseEscapeParameterMetadata("TIMESTAMP(3) WITH TIME ZONE").sBaseType,
            "TIMESTAMP WITH TIME ZONE");
  EXPECT_EQ(parseEscapeParameterMetadata("PERIOD (TIME(2))").sBaseType, "PERIOD(TIME)");
  EXPECT_EQ(parseEscapeParameterMetadata("DECIMAL(18, 2)").sBaseType, "DECIMAL");
  // Precision keeps the low 8 bits.
  EXPECT_EQ(parseEscapeParameterMetadata("DECIMAL(300,2)").uPrecision, 300 % 256);
  // A number behind an unknown type name is not taken as a length.
  EXPECT_EQ(parseEscapeParameterMetadata("UNKNOWN(5)").uByteCount, 0u);
}

TEST(NativeSQLHelpersTest, SafeMarshal) {
  DetachedErrorSource src;
  // The ordered type keeps members as they were inserted, so b comes before a in the output; the
  // plain json type would sort them.
  nlohmann::ordered_json j = {{"b", "<x> & y"}, {"a", 1}, {"n", nullptr}};
  EXPECT_EQ(safeMarshal(src, j), R"({"b":"\u003cx\u003e \u0026 y","a":1,"n":null})");
  // Bytes that are no UTF-8 become U+FFFD, in values and keys, and the rest of the document
  // stays: one bad column title must not blank the whole metadata.
  nlohmann::ordered_json jBad = {{"title", "a\xFF" "b"}, {"k\xC3", {"\xE2\x82x", 2}}, {"ok", "\xC3\xA9"}};
  // Each bad byte gets its own replacement: the cut-off pair E2 82 turns into two U+FFFD, and the
  // x behind it is kept. The valid two-byte letter in the last member is untouched. The literals
  // are split before b because a hex escape would otherwise take that letter as one more digit.
  EXPECT_EQ(safeMarshal(src, jBad),
            "{\"title\":\"a\xEF\xBF\xBD" "b\",\"k\xEF\xBF\xBD\":[\"\xEF\xBF\xBD\xEF\xBF\xBDx\",2],"
            "\"ok\":\"\xC3\xA9\"}");
  // The same holds for a document that is a bare string and not an object.
  EXPECT_EQ(safeMarshal(src, nlohmann::ordered_json("\xFF")), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kelvorinsql
