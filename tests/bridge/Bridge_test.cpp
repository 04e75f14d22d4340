/*
 * Exercises the C-callable entry points (nem, jsnem, rnem and rustnem forms) and the helpers
 * beneath them: text marshalling, JSON writing, error recovery, handle registries and trace
 * output. A typical test passes raw output pointers to an entry point, compares what comes back
 * and then releases it, because returned texts and buffers belong to the caller. The rnem forms
 * take their arguments by address and give a text back as a count and an address, which the tests
 * turn back into a char pointer. Outputs often start at odd values such as 77 or -1, to show
 * whether a call wrote them or left them alone. The rows registry and the handle counters are
 * shared by the whole process, so a test that files rows also removes them.
 */
#include "bridge/Bridge.h"
#include "bridge/Registry.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <set>
#include <thread>

#include "bridge/kelvorinsql.h"
#include "base/ErrorUtil.h"
#include "base/StringUtil.h"
#include "core/ConParams.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace bridge {
namespace {

// Takes ownership of pc: the text is copied before the free, and the caller's pointer is dangling
// afterwards. A null pointer reads as "<null>", so comparing with that word tells a missing text
// from an empty one; free accepts null.
std::string takeText(char* pc) {
  std::string s = pc != nullptr ? pc : "<null>";
  std::free(pc);
  return s;
}

TEST(Bridge, MarshalOutputString) {
  // Neither start value is an expected result, so a call that left its outputs untouched for the
  // null text would fail.
  std::int32_t n = -1;
  std::uint64_t u = 99;
  marshalOutputString(nullptr, &n, &u);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(u, 0u);
  char* pc = copyToCString("abc");
  marshalOutputString(pc, &n, &u);
  // The count includes the terminator: three characters of "abc" plus one give 4. A count of 0 is
  // thus left for "no text", since even an empty text counts 1.
  EXPECT_EQ(n, 4);
  EXPECT_EQ(u, reinterpret_cast<std::uintptr_t>(pc));
  std::free(pc);
}

TEST(Bridge, JsonMarshal) {
  struct Case {
    const char* pcInput;
    bool bEscapeHTML;
    const char* pcOutput;
  };
  // Object members come out in byte order of their keys, so "B" precedes "a". The input
  // 9007199254740993 is 2^53 + 1, which no double holds; it reads as 9007199254740992. U+2028
  // stays escaped even with HTML escaping off, while é is written as its own bytes.
  const Case aCases[] = {
      {R"({"b":"1","a":"2","B":"3"})", false, R"({"B":"3","a":"2","b":"1"})"},
      {R"({"x":"<a&b>"})", false, R"({"x":"<a&b>"})"},
      {R"({"x":"<a&b>"})", true, R"({"x":"\u003ca\u0026b\u003e"})"},
      {R"({"n":[1, 1.5, -2.5, 1e21, 1e-7, 123456789012, 0.000001]})", false,
       R"({"n":[1,1.5,-2.5,1e+21,1e-7,123456789012,0.000001]})"},
      // At 2^53 and above: the shortest digits that read back as the same double.
      {R"({"n":[123456789012345678901, 9007199254740993, 18446744073709551615, -1.5e20, 0.1]})",
       false,
       R"({"n":[123456789012345680000,9007199254740992,18446744073709552000,-150000000000000000000,0.1]})"},
      {R"({"s":"q\"b\\n\n\t\u0001\u2028é"})", false, R"({"s":"q\"b\\n\n\t\u0001\u2028é"})"},
      {R"({"o":{"z":null,"y":true,"x":false}})", false, R"({"o":{"x":false,"y":true,"z":null}})"},
      {R"([])", false, R"([])"},
      {R"("")", false, R"("")"},
  };
  for (const Case& c : aCases) {
    auto r = jsonMarshal(nlohmann::json::parse(c.pcInput), c.bEscapeHTML);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.pcOutput) << c.pcInput;
  }
  // Invalid UTF-8 in a text becomes the replacement character instead of invalid JSON.
  auto r = jsonMarshal(nlohmann::json("a\xff"), false);
  // The bad byte is written as the six-character escape, not as the three raw bytes of U+FFFD.
  EXPECT_EQ(*r, R"("a\ufffd")");

  // Strings are checked several bytes at a time: every byte that needs its escape is found at
  // every position of a word, and long texts are written a piece at a time with sequences across
  // the pieces' ends; the same through the writer into a bounded buffer.
  struct Special {
    // These are std::string and not char pointers because one input is a single zero byte, which
    // would end a C string at once.
    std::string sIn, sOut;
  };
  // Bytes that must pass through unchanged are here too: 0x7f, the two bytes of é, and "<", which
  // is escaped only when HTML escaping is asked for.
  const Special aSpecials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"},
                               {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"},
                               {"\xe2\x80\xa8", "\\u2028"}, {"<", "<"}};
  for (const Special& sp : aSpecials) {
    // Lengths 0 to 15 put the special text at different places in and around an 8-byte word. With
    // 4095 bytes before it, the three bytes of U+2028 occupy offsets 4095 to 4097 and so straddle
    // offset 4096.
    for (std::size_t nBefore : {0, 1, 5, 7, 8, 9, 15, 4095, 4094}) {
      const std::string sIn = std::string(nBefore, 'a') + sp.sIn + std::string(9, 'z');
      const std::string sOut = "\"" + std::string(nBefore, 'a') + sp.sOut + std::string(9, 'z') + "\"";
      // The leading "x" shows that appendJSONString adds to the text it is given and does not
      // replace it.
      std::string s = "x";
      appendJSONString(s, sIn, false);
      EXPECT_EQ(s, "x" + sOut) << nBefore;
      // The bound is computed from the input length alone, so it has to cover the two quotes and
      // the longest escape: a zero byte grows from one byte to six. The writer gets no buffer
      // size, and its returned end pointer is the only measure of what it wrote.
      std::string sBuffer(jsonStringBound(sIn.size()), '#');
      const char* pEnd = writeJSONString(sBuffer.data(), sIn, false);
      EXPECT_EQ(std::string_view(sBuffer.data(), static_cast<std::size_t>(pEnd - sBuffer.data())), sOut) << nBefore;
    }
  }
}

TEST(Bridge, CombineJSON) {
  char* pcError = nullptr;
  char* pcCombined = nullptr;
  // On a key held by both objects the second text wins as a whole: "b" changes from "2" to the
  // object, with no merging of values. The casts only satisfy the char* signature; the literals
  // must not be written to.
  nemCombineJSON(const_cast<char*>(R"({"a":"1","b":"2"})"),
                 const_cast<char*>(R"({"c":"<&>","b":{"n":[1]}})"), &pcError, &pcCombined);
  EXPECT_EQ(pcError, nullptr);
  EXPECT_EQ(takeText(pcCombined), R"({"a":"1","b":{"n":[1]},"c":"<&>"})");

  // Nesting beyond what the parameter parser takes is refused, not walked until the stack ends.
  const std::string sDeep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // 512 arrays inside the one object are still accepted, which shows that the refusal of the
  // deeper text comes from a limit and not from nesting as such.
  const std::string sDeepEnough = "{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}";
  nemCombineJSON(const_cast<char*>(sDeepEnough.c_str()), const_cast<char*>("{}"), &pcError, &pcCombined);
  EXPECT_EQ(pcError, nullptr);
  std::free(pcCombined);
  const char* apcBad[] = {"[1]", "not json", "", R"({"a":"1"} trailing)", "null", sDeep.c_str()};
  for (const char* pcBad : apcBad) {
    // After the first round pcError still holds the address freed at the end of the previous one.
    // Without this reset, the check for an error text could pass on that stale pointer.
    pcError = nullptr;
    pcCombined = nullptr;
    nemCombineJSON(const_cast<char*>("{}"), const_cast<char*>(pcBad), &pcError, &pcCombined);
    EXPECT_NE(pcError, nullptr) << pcBad;
    EXPECT_EQ(pcCombined, nullptr) << pcBad;
    std::free(pcError);
  }
  // A null text reads as the empty text, which is not a JSON object.
  pcError = nullptr;
  nemCombineJSON(nullptr, const_cast<char*>("{}"), &pcError, &pcCombined);
  EXPECT_NE(takeText(pcError), "<null>");

  // R form: error pair (0, 0) and the combined text as (length + 1, address).
  char* pcFirst = const_cast<char*>(R"({"k":"v"})");
  char* pcSecond = const_cast<char*>("{}");
  std::int32_t nError = -1, nCombined = -1;
  std::uint64_t uError = 1, uCombined = 0;
  rnemCombineJSON(&pcFirst, &pcSecond, &nError, &uError, &nCombined, &uCombined);
  EXPECT_EQ(nError, 0);
  EXPECT_EQ(uError, 0u);
  // The nine characters of the combined text plus the terminator make 10. The check is an ASSERT
  // because the next line reads and frees memory at the returned address.
  ASSERT_EQ(nCombined, 10);
  EXPECT_EQ(takeText(reinterpret_cast<char*>(uCombined)), R"({"k":"v"})");
  char* pcArray = const_cast<char*>("[]");
  rnemCombineJSON(&pcFirst, &pcArray, &nError, &uError, &nCombined, &uCombined);
  // The count includes the terminator, so 1 would mean an empty error text; more than 1 means the
  // text says something.
  EXPECT_GT(nError, 1);
  EXPECT_EQ(nCombined, 0);
  EXPECT_EQ(uCombined, 0u);
  std::free(reinterpret_cast<char*>(uError));
}

// A parameter text that cannot be read gives an error text that names at most the fault's place:
// hosts log error texts, and the JSON library's own texts quote what it read, a password or a
// whole token with its signature. Where the parameter parser finds the fault, every entry point
// gives its text.
TEST(Bridge, UnreadableParameterTextsKeepTheirSecretsOutOfErrorTexts) {
  struct Case {
    std::string sText;
    bool bParserFindsIt;  // the parameter parser refuses the text for its syntax
  };
  // Each text holds "S3c", and the faults sit at different places: inside the password, at its
  // end, or after it in another member. The last two texts have valid syntax as far as the
  // parameter parser is concerned, so its error text is not expected for them.
  const Case aCases[] = {
      {"{\"host\":\"db\",\"password\":\"S3cr\nt\"}", true},  // a raw line feed in the password
      {"{\"host\":\"db\",\"password\":\"S3cret", true},        // the password never ends
      {"{\"host\":\"db\",\"logmech\":\"JWT\",\"logdata\":\"token=eyJh.eyJz.S3cretSig\x01\"}", true},
      {"{\"host\":\"db\",\"password\":\"pa\"S3cret\"}", true},  // a quote inside the password
      {"{\"host\":\"db\",\"password\":\"S3cret\\ud800\"}", false},  // an escaped lone surrogate
      {"{\"password\":\"S3cret\",\"a\":[1e999]}", false},
  };
  // Searches for short beginnings of the confidential values, so an error text that quotes only
  // part of one is caught too. The "<null>" check makes sure that there was an error text to
  // search.
  auto expectNoSecret = [](const std::string& sError, const std::string& sText, const char* pcEntry) {
    EXPECT_EQ(sError.find("S3c"), std::string::npos) << pcEntry << ": " << sError;
    EXPECT_EQ(sError.find("eyJ"), std::string::npos) << pcEntry << ": " << sError;
    EXPECT_NE(sError, "<null>") << pcEntry << " " << sText;
  };
  for (const auto& [sText, bParserFindsIt] : aCases) {
    char* pcText = const_cast<char*>(sText.c_str());
    char* pcEmpty = const_cast<char*>("{}");
    char* pcError = nullptr;
    char* pcCombined = nullptr;
    nemCombineJSON(pcEmpty, pcText, &pcError, &pcCombined);
    // Kept for the end of the loop, where the texts of the other entry points are compared with
    // it.
    const std::string sCombineError = takeText(pcError);
    expectNoSecret(sCombineError, sText, "nemCombineJSON");
    nemCombineJSON(pcText, pcEmpty, &pcError, &pcCombined);
    expectNoSecret(takeText(pcError), sText, "nemCombineJSON first");
    std::int32_t nError = 0, nCombined = 0;
    std::uint64_t uError = 0, uCombined = 0;
    rnemCombineJSON(&pcText, &pcEmpty, &nError, &uError, &nCombined, &uCombined);
    expectNoSecret(takeText(reinterpret_cast<char*>(static_cast<std::uintptr_t>(uError))), sText,
                   "rnemCombineJSON");

    // Shared by the three connection calls below: a refused text must leave the handle at 0 in
    // each form.
    std::uint64_t uHandle = 0;
    nemCreateConnection(0, nullptr, pcText, &pcError, &uHandle);
    const std::string sCreateError = takeText(pcError);
    expectNoSecret(sCreateError, sText, "nemCreateConnection");
    jsnemCreateConnection(0, nullptr, pcText, &pcError, &uHandle);
    expectNoSecret(takeText(pcError), sText, "jsnemCreateConnection");
    std::uint64_t uZero = 0;
    rnemCreateConnection(&uZero, nullptr, &pcText, &nError, &uError, &uHandle);
    expectNoSecret(takeText(reinterpret_cast<char*>(static_cast<std::uintptr_t>(uError))), sText,
                   "rnemCreateConnection");
    EXPECT_EQ(uHandle, 0u);

    std::uint64_t uLog = 0;
    // takeText has freed the previous text, so the pointer is cleared before the branch below
    // tests it for null.
    pcError = nullptr;
    nemParseParams(pcText, &pcError, &uLog);
    // The parameter parser may accept a text that combining refuses; then there is no error text
    // to inspect.
    if (pcError == nullptr) continue;
    const std::string sParseError = takeText(pcError);
    expectNoSecret(sParseError, sText, "nemParseParams");
    if (!bParserFindsIt) continue;
    // nemParseParams wraps the parser's message, so only the end of its text is compared, while
    // nemCreateConnection hands over the same message unwrapped and must match exactly.
    EXPECT_TRUE(sParseError.ends_with("Caused by " + sCombineError)) << sParseError << " / " << sCombineError;
    EXPECT_EQ(sCreateError, sCombineError);
  }
}

// Combining takes exactly the nesting that the parameter parser takes.
TEST(Bridge, CombineAndParseTakeTheSameNesting) {
  // One below, at and one above the limit. The enclosing object is not part of nArrays, so 512
  // arrays within it pass and 513 are refused.
  for (std::size_t nArrays : {511u, 512u, 513u}) {
    const std::string sText =
        "{\"host\":" + std::string(nArrays, '[') + "1" + std::string(nArrays, ']') + "}";
    char* pcError = nullptr;
    char* pcCombined = nullptr;
    nemCombineJSON(const_cast<char*>(sText.c_str()), const_cast<char*>("{}"), &pcError, &pcCombined);
    const bool bCombineRefused = pcError != nullptr;
    // One of the two pointers is null in each round, and free does nothing with null, so both can
    // be released without a branch.
    std::free(pcCombined);
    std::free(pcError);
    std::uint64_t uLog = 0;
    nemParseParams(const_cast<char*>(sText.c_str()), &pcError, &uLog);
    const std::string sParseError = takeText(pcError);  // the host member is no text in any case
    // Parsing fails in all three rounds, so the presence of an error says nothing about depth;
    // only the wording separates a depth refusal from the complaint about the host member.
    EXPECT_EQ(bCombineRefused, sParseError.find("exceeded max depth") != std::string::npos)
        << nArrays << ": " << sParseError;
    EXPECT_EQ(bCombineRefused, nArrays > 512) << nArrays;
  }
}

// A JSON number outside the double range makes the JSON library throw; every entry point that
// reads JSON must still end in its error output.
TEST(Bridge, JsonEntryPointsReportNumbersOutOfRange) {
  const char* apcTexts[] = {R"({"a":1e999})", R"({"a":-1e999})", R"({"log":"1","a":[2e400]})",
                            R"({"a":{"b":123e99999}})", R"({"host":"db","a":1E+9999})"};
  // Checks and frees in one step, so the same pcError variable can be handed to the next entry
  // point without leaking the text.
  auto expectError = [](char* pc, const char* pcText, const char* pcEntry) {
    EXPECT_NE(pc, nullptr) << pcEntry << " " << pcText;
    std::free(pc);
  };
  auto rError = [](std::int32_t n, std::uint64_t u) {
    EXPECT_GT(n, 1);
    std::free(reinterpret_cast<char*>(static_cast<std::uintptr_t>(u)));
  };
  for (const char* pcText : apcTexts) {
    char* pcJson = const_cast<char*>(pcText);
    char* pcEmpty = const_cast<char*>("{}");
    char* pcError = nullptr;
    char* pcCombined = nullptr;
    nemCombineJSON(pcJson, pcEmpty, &pcError, &pcCombined);
    expectError(pcError, pcText, "nemCombineJSON first");
    nemCombineJSON(pcEmpty, pcJson, &pcError, &pcCombined);
    expectError(pcError, pcText, "nemCombineJSON second");
    EXPECT_EQ(pcCombined, nullptr);
    // Both outputs of the combined text start away from 0, so the checks after the call prove that
    // a failure resets them to the pair for "no text".
    std::int32_t nError = 0, nCombined = -1;
    std::uint64_t uError = 0, uCombined = 1;
    rnemCombineJSON(&pcEmpty, &pcJson, &nError, &uError, &nCombined, &uCombined);
    rError(nError, uError);
    EXPECT_EQ(nCombined, 0);
    EXPECT_EQ(uCombined, 0u);

    // A failed parse must leave the caller's log value alone: 77 has to survive both the nem and
    // the jsnem call.
    std::uint64_t uLog = 77;
    nemParseParams(pcJson, &pcError, &uLog);
    expectError(pcError, pcText, "nemParseParams");
    jsnemParseParams(pcJson, &pcError, &uLog);
    expectError(pcError, pcText, "jsnemParseParams");
    EXPECT_EQ(uLog, 77u);
    rnemParseParams(&pcJson, &nError, &uError, &uLog, nullptr);
    rError(nError, uError);

    std::uint64_t uHandle = 0;
    nemCreateConnection(0, nullptr, pcJson, &pcError, &uHandle);
    expectError(pcError, pcText, "nemCreateConnection");
    jsnemCreateConnection(0, nullptr, pcJson, &pcError, &uHandle);
    expectError(pcError, pcText, "jsnemCreateConnection");
    std::uint64_t uZero = 0;
    rnemCreateConnection(&uZero, nullptr, &pcJson, &nError, &uError, &uHandle);
    rError(nError, uError);
    EXPECT_EQ(uHandle, 0u);
    rustnemCreateRows(0, 1, const_cast<char*>("select 1"), pcJson, &pcError, &uHandle);
    expectError(pcError, pcText, "rustnemCreateRows");
  }
}

// The recovery step of an entry point: whatever escapes becomes its driver error with its prefix.
TEST(Bridge, RecoveryTurnsAnyFailureIntoTheEntryPointsDriverError) {
  struct Case {
    std::function<void()> fnThrow;
    const char* pcFailure;
  };
  // The three cases are a JSON library exception, a standard exception and a thrown int. The int
  // carries no message, so the recovery has to supply "unknown failure" itself.
  const Case aCases[] = {
      {[] { nlohmann::json j = nlohmann::json::parse("[1e999]"); }, "number overflow parsing '1e999'"},
      {[] { throw std::out_of_range("index 9 beyond 4"); }, "index 9 beyond 4"},
      {[] { throw 42; }, "unknown failure"},
  };
  for (const Case& c : aCases) {
    char* pcError = nullptr;
    // The exception is not passed to recoverInto, so the call has to be made inside the catch
    // block, while the exception is still the one being handled.
    try {
      c.fnThrow();
    } catch (...) {
      recoverInto(&pcError, 0, RECOVER_OPEN);
    }
    std::string sError = takeText(pcError);
    EXPECT_TRUE(sError.starts_with("[Version "));
    EXPECT_NE(sError.find("[Kelvorin SQL Driver] Cannot open database connection: "),
              std::string::npos) << sError;
    EXPECT_NE(sError.find(c.pcFailure), std::string::npos) << sError;
    // Besides the message, the driver error holds at least one further line that begins with " at
    // ".
    EXPECT_NE(sError.find("\n at "), std::string::npos) << sError;

    std::int32_t nError = 0;
    std::uint64_t uError = 0;
    try {
      c.fnThrow();
    } catch (...) {
      // RECOVER_ROW selects a different prefix from RECOVER_OPEN above, so the same failure is
      // checked under two operations as well as two output forms.
      recoverIntoR(&nError, &uError, 0, RECOVER_ROW);
    }
    sError = takeText(reinterpret_cast<char*>(static_cast<std::uintptr_t>(uError)));
    EXPECT_EQ(nError, static_cast<std::int32_t>(sError.size() + 1));
    EXPECT_NE(sError.find("Cannot read row from the database: "), std::string::npos) << sError;
  }
  recoverInto(nullptr, 0, RECOVER_CLOSE);  // a null error output is accepted
}

// Invalid UTF-8 inside a JSON string: combining and the parameter parser both accept it and both
// read U+FFFD for each bad byte, so parsing a combined text gives what parsing the original gives.
TEST(Bridge, CombineAndParseParamsAgreeOnInvalidUTF8) {
  // The first literal is split after \xFF because "b" is also a hex digit and would otherwise be
  // read as part of the escape. The second text has a lead byte followed by "(" and a three-byte
  // sequence cut short; the third is valid and must come through as well.
  const char* apcTexts[] = {"{\"host\":\"db\",\"password\":\"a\xFF" "b\"}",
                            "{\"host\":\"db\",\"password\":\"\xC3\x28\xE2\x82\"}",
                            "{\"host\":\"db\",\"password\":\"ok \xC3\xA9 \xF0\x9F\x98\x80\"}"};
  for (const char* pcText : apcTexts) {
    char* pcError = nullptr;
    char* pcCombined = nullptr;
    nemCombineJSON(const_cast<char*>(pcText), const_cast<char*>("{}"), &pcError, &pcCombined);
    ASSERT_EQ(pcError, nullptr) << pcError;
    std::string sCombined = takeText(pcCombined);
    auto direct = kelvorinsql::ParseConParams(pcText);
    auto combined = kelvorinsql::ParseConParams(sCombined);
    ASSERT_TRUE(direct.ok()) << direct.err().Text();
    ASSERT_TRUE(combined.ok()) << combined.err().Text();
    EXPECT_EQ(direct->M_sPassword, combined->M_sPassword) << sCombined;
    // Converting the password again changes nothing, which shows that the parser already returned
    // valid UTF-8.
    EXPECT_EQ(direct->M_sPassword, kelvorinsql::toValidUTF8(direct->M_sPassword));
  }
}

// A row record given back twice is the host's fault; when it is the block kept for the thread's
// next record, the second give-back must not free it under that record.
TEST(Bridge, KeptRowBufferGivenBackTwice) {
  // A new thread starts without a kept block, so buffers used by other tests cannot influence
  // which addresses come back here.
  std::thread([] {
    void* p = takeRowBuffer(64);
    nemFreePointer(0, p);
    nemFreePointer(0, p);
    void* q = takeRowBuffer(64);
    // The kept block is handed out again, so q equals p. Had the second give-back freed it, the
    // write below would touch freed memory.
    EXPECT_EQ(q, p);
    std::memset(q, 'x', 64);  // still a live block of this thread's
    // Asked for while q is still in use: if the double give-back had stored the block twice, r
    // would be the same address and two records would overwrite each other.
    void* r = takeRowBuffer(64);
    EXPECT_NE(r, q);  // given out once only
    nemFreePointer(0, q);
    nemFreePointer(0, r);
  }).join();
}

TEST(Bridge, RandomBytes) {
  // A non-null start value that points nowhere: success must set the error output to null, and not
  // merely leave it as it was.
  char* pcError = reinterpret_cast<char*>(1);
  void* p1 = nullptr;
  void* p2 = nullptr;
  nemGetRandomBytes(0, 32, &pcError, &p1);
  EXPECT_EQ(pcError, nullptr);
  nemGetRandomBytes(0, 32, &pcError, &p2);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  // Two independent draws of 32 bytes agree with a chance of 1 in 2^256, so equality would mean
  // that the bytes are not random.
  EXPECT_NE(std::memcmp(p1, p2, 32), 0);
  std::free(p1);
  std::free(p2);
  void* p0 = nullptr;
  nemGetRandomBytes(0, 0, &pcError, &p0);
  EXPECT_NE(p0, nullptr) << "a zero-byte buffer is still an allocation";
  nemFreePointer(0, p0);
  // Without an output the buffer would belong to nobody: none is made.
  nemGetRandomBytes(0, 4096, &pcError, nullptr);
  EXPECT_EQ(pcError, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // Returns non-zero if the leak checker finds unreachable blocks, so a 4096-byte buffer made and
  // dropped by the call above would show up here.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
  void* pNeg = nullptr;
  // A negative count gives an error text and no buffer, unlike a count of 0, which succeeds with
  // an allocation.
  nemGetRandomBytes(0, -1, &pcError, &pNeg);
  EXPECT_EQ(pNeg, nullptr);
  EXPECT_NE(takeText(pcError).find("Cannot return -1 random bytes"), std::string::npos);

  std::uint64_t uLog = 0;
  std::int32_t nCount = 16, nError = -1;
  std::uint64_t uError = 5;
  void* pR = nullptr;
  rnemGetRandomBytes(&uLog, &nCount, &nError, &uError, &pR);
  EXPECT_EQ(nError, 0);
  EXPECT_EQ(uError, 0u);
  ASSERT_NE(pR, nullptr);
  std::uint8_t aby[16];
  std::int32_t nBytes = 16;
  std::uint64_t uSource = reinterpret_cast<std::uintptr_t>(pR);
  std::memset(aby, 0, sizeof aby);
  // The expected bytes are saved first, because the next call copies them into aby and gives up
  // the source block, after which pR must not be read.
  std::vector<std::uint8_t> abyCopy(static_cast<std::uint8_t*>(pR), static_cast<std::uint8_t*>(pR) + 16);
  rnemFreeRawPointer(&uLog, &nBytes, &uSource, aby);
  EXPECT_EQ(std::vector<std::uint8_t>(aby, aby + 16), abyCopy);
}

TEST(Bridge, RErrorPairAndFreeCharPointerCopy) {
  std::uint64_t uLog = 0, uHandle = 77;
  std::int32_t nError = -1;
  std::uint64_t uError = 0;
  // Closing an unknown handle is a simple way to get a real error pair, which the rest of the test
  // then copies out and frees.
  rnemCloseRows(&uLog, &uHandle, &nError, &uError);
  const std::string sExpected = "77 is not a valid rows handle";
  ASSERT_EQ(nError, static_cast<std::int32_t>(sExpected.size() + 1));
  ASSERT_NE(uError, 0u);
  // The text has 29 characters, so nError is 30 and the destination has 34 bytes of "X". The copy
  // fills indexes 0 to 29 with the terminator last, and index 30 must still be "X".
  std::vector<char> acDest(nError + 4, 'X');
  void* pDest = acDest.data();
  rnemFreeCharPointer(&uLog, &nError, &uError, &pDest);
  EXPECT_EQ(std::string(acDest.data()), sExpected);
  EXPECT_EQ(acDest[sExpected.size()], '\0');
  EXPECT_EQ(acDest[sExpected.size() + 1], 'X') << "copies exactly the given count";
  // A count of 0 copies nothing and still frees.
  std::int32_t nZero = 0;
  std::uint64_t uSource = reinterpret_cast<std::uintptr_t>(copyToCString("zz"));
  rnemFreeCharPointer(&uLog, &nZero, &uSource, &pDest);
  EXPECT_EQ(std::string(acDest.data()), sExpected);
}

TEST(Bridge, UnknownHandles) {
  char* pcError = nullptr;
  nemCloseConnection(0, 1, &pcError);
  EXPECT_EQ(takeText(pcError), "1 is not a valid connection pool handle");
  nemCloseConnection(0, 1, nullptr);  // a null error output is accepted
  nemCancelRequest(0, 0, &pcError);
  EXPECT_EQ(takeText(pcError), "0 is not a valid connection pool handle");
  // The ping has no error output; an unknown handle shows only as status 0, so the status starts
  // at 7 to prove that it was written.
  std::int32_t nStatus = 7;
  nemPingConnection(0, 3, &nStatus);
  EXPECT_EQ(nStatus, 0);
  nemFetchRow(0, 5, &pcError, nullptr, nullptr);
  EXPECT_EQ(takeText(pcError), "5 is not a valid rows handle");
  // The buffer is decoded before the handle is looked up: its error comes first.
  std::uint64_t uRowsHandle = 77;
  // A null buffer of length 0 is refused for its missing end mark, before the handle 1 is looked
  // at, and the rows handle output stays as it was.
  nemCreateRows(0, 1, nullptr, 0, nullptr, &pcError, &uRowsHandle);
  EXPECT_EQ(takeText(pcError), "Bind values end at byte offset 0 without the end mark");
  EXPECT_EQ(uRowsHandle, 77u);
  // The single byte "Z" is a complete buffer without bind values. Decoding succeeds, so this time
  // the error comes from the handle lookup.
  char acZ[] = "Z";
  nemCreateRows(0, 987654, nullptr, 1, acZ, &pcError, &uRowsHandle);
  EXPECT_EQ(takeText(pcError), "987654 is not a valid connection pool handle");
  EXPECT_EQ(uRowsHandle, 77u);
}

TEST(Bridge, NodeRefusals) {
  const std::string sV = "[Version " + kelvorinsql::versionNumber() + "] [Kelvorin Node.js Driver] ";
  const std::pair<int, std::string> aCases[] = {
      {751, "[Error 751] A SQL request is still executing. Please submit the new request later."},
      {752, "[Error 752] A SQL request is still executing. Please close the connection later."},
      {753, "[Error 753] A SQL request is still executing. Please close rows later."},
  };
  for (const auto& [nCode, sText] : aCases) {
    // The texts are compared whole, so a refusal carries the version and driver prefix but no
    // further lines after it. Log value 0 keeps the call silent.
    EXPECT_EQ(jsnemMakeDriverErrorCode(0, nCode, nodeRefusalText(nCode)), sV + sText);
  }
  testing::internal::CaptureStdout();
  // Log value 3 brings the debug line in addition to the enter and leave lines.
  jsnemMakeDriverErrorCode(3, 752, nodeRefusalText(752));
  std::string sOut = testing::internal::GetCapturedStdout();
  // A full match proves that these three lines are the whole output. Time, thread and source line
  // number are left open in the pattern, so moving code within Bridge.cpp does not break the test.
  EXPECT_TRUE(RE2::FullMatch(
      sOut, "[^\n]* ZUROZOV-TRACE Bridge\\.cpp:\\d+ > enter jsnemMakeDriverErrorCode nErrorCode=752\n"
            "[^\n]* ZUROZOV-DEBUG Bridge\\.cpp:\\d+ makeDriverErrorCode: " +
                RE2::QuoteMeta(sV + aCases[1].second) +
                "\n[^\n]* ZUROZOV-TRACE Bridge\\.cpp:\\d+ < leave jsnemMakeDriverErrorCode nErrorCode=752\n"))
      << sOut;
}

// The leave line of a poll shows the error that the call hands over, its own refusal included.
TEST(Bridge, PollRowsLeaveLineShowsTheHandedOverError) {
  char* pcError = nullptr;
  std::uint64_t uRows = 5;
  testing::internal::CaptureStdout();
  jsnemPollRows(1, 987654321, &pcError, &uRows);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(takeText(pcError), "987654321 is not a valid connection pool handle");
  // On refusal the rows handle is set to 0, so the 5 must be gone; nemCreateRows, by contrast,
  // leaves its output untouched when it refuses.
  EXPECT_EQ(uRows, 0u);
  // The leave line prints the values behind the output pointers, so the error has to be stored
  // before that line is written.
  EXPECT_TRUE(RE2::PartialMatch(
      sOut, "ZUROZOV-TRACE RequestEntry\\.cpp:\\d+ < leave jsnemPollRows uConnHandle=987654321, "
            "puRowsHandle=0, pcError=987654321 is not a valid connection pool handle\n"))
      << sOut;
}

TEST(Bridge, HandleCountersAreDistinctAcrossThreads) {
  std::vector<std::uint64_t> a1, a2;
  // Both threads draw 1000 handles at the same time into vectors of their own, so only the counter
  // is shared. The join must come before a1 is read.
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) a1.push_back(nextRowsHandle());
  });
  for (int i = 0; i < 1000; ++i) a2.push_back(nextRowsHandle());
  t.join();
  std::set<std::uint64_t> all(a1.begin(), a1.end());
  all.insert(a2.begin(), a2.end());
  // The set drops duplicates, so a size of 2000 means that no handle was given out twice. Handle 0
  // must not occur either, since failed calls leave or set 0 as their handle.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.count(0), 0u);
}

TEST(Bridge, RegistryLookupsCopyAndRemoveIfWalksAll) {
  HandleRegistry<std::string> reg;
  reg.file(1, "one");
  reg.file(2, "two");
  reg.file(3, "three");
  std::string s;
  EXPECT_TRUE(reg.lookup(2, s));
  EXPECT_EQ(s, "two");
  EXPECT_FALSE(reg.lookup(9, s));
  EXPECT_TRUE(reg.update(2, [](std::string& v) { v = "TWO"; }));
  EXPECT_TRUE(reg.lookup(2, s));
  EXPECT_EQ(s, "TWO");
  // removeIf hands back the records it took out, here those of 1 and 3, and leaves 2 in place. The
  // second remove of 2 then returns false, so removing twice is harmless.
  auto removed = reg.removeIf([](std::uint64_t u, const std::string&) { return u != 2; });
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_TRUE(reg.remove(2));
  EXPECT_FALSE(reg.remove(2));
}

// A pinned record is the registered one as it stood; the thread's remembered pin never outlives a
// change of the registry: an update, a removal or a new record under the same handle.
TEST(Bridge, RegistryPinsFollowEveryChange) {
  HandleRegistry<std::string> reg;
  reg.file(1, "one");
  reg.file(2, "two");
  auto p1 = reg.pin(1);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(*p1, "one");
  EXPECT_EQ(reg.pin(1), p1) << "pinning again shares the same record";
  // An update has to put a new record in place of the old one and leave the old one as it is,
  // because p1 still reads it without a lock.
  EXPECT_TRUE(reg.update(1, [](std::string& v) { v = "ONE"; }));
  EXPECT_EQ(*p1, "one") << "a pinned record is never changed in place";
  EXPECT_EQ(*reg.pin(1), "ONE");
  // A weak pointer watches the "ONE" record without keeping it alive. p1 does not matter here, as
  // it holds the older "one" record.
  std::weak_ptr<const std::string> wp = reg.pin(1);
  std::string sRemoved;
  EXPECT_TRUE(reg.remove(1, &sRemoved));
  EXPECT_EQ(sRemoved, "ONE");
  EXPECT_EQ(reg.pin(1), nullptr);
  // Holds only if both the registry and this thread's remembered pin have let go of the record; a
  // pin kept past the removal would delay the release of whatever the record owns.
  EXPECT_TRUE(wp.expired()) << "the remembered pin does not keep a removed record alive";
  // Filing again under a used handle must not bring back the remembered result for that handle.
  reg.file(1, "uno");
  EXPECT_EQ(*reg.pin(1), "uno");
  EXPECT_EQ(*reg.pin(2), "two");
  EXPECT_EQ(reg.removeIf([](std::uint64_t, const std::string&) { return true; }).size(), 2u);
  EXPECT_EQ(reg.pin(1), nullptr);
  EXPECT_EQ(reg.pin(2), nullptr);
  // Another thread pins on its own, and sees what this thread filed.
  reg.file(3, "three");
  std::string sSeen;
  std::thread([&] { sSeen = *reg.pin(3); }).join();
  EXPECT_EQ(sSeen, "three");
}

TEST(Bridge, ClosingAConnectionTakesExactlyItsResults) {
  // Handles come from the shared counters and are not fixed numbers, so these entries cannot
  // collide with others in the process-wide registry.
  const std::uint64_t uConnA = nextConnHandle(), uConnB = nextConnHandle();
  const std::uint64_t uRows1 = nextRowsHandle(), uRows2 = nextRowsHandle(), uRows3 = nextRowsHandle();
  rowsHandles().file(uRows1, activeRow{uConnA, {}, nullptr});
  rowsHandles().file(uRows2, activeRow{uConnB, {}, nullptr});
  rowsHandles().file(uRows3, activeRow{uConnA, {}, nullptr});
  // Takes the entries whose first member is uConnA out of the registry and returns them, so a
  // second call for the same connection finds nothing. The handles are compared as a set, which
  // leaves their order open.
  std::vector<orphanedRows> aOrphans = takeRowsOfConnection(uConnA);
  std::set<std::uint64_t> aTaken;
  for (const orphanedRows& o : aOrphans) aTaken.insert(o.m_uRowsHandle);
  EXPECT_EQ(aTaken, (std::set<std::uint64_t>{uRows1, uRows3}));
  EXPECT_FALSE(rowsHandles().contains(uRows1));
  EXPECT_TRUE(rowsHandles().contains(uRows2));
  EXPECT_TRUE(takeRowsOfConnection(uConnA).empty());
  // Also cleans up: uRows2 would otherwise stay in the shared registry after the test.
  EXPECT_TRUE(rowsHandles().remove(uRows2));
}

TEST(Bridge, TraceLinesNestForRCallsAndFreeFunctions) {
  testing::internal::CaptureStdout();
  std::uint64_t uLog = 1, uHandle = 4;
  std::int32_t nError = 0;
  std::uint64_t uError = 0;
  // The R form passes the call on to nemCloseRows, which logs its own pair of lines inside the
  // outer pair. Handle 4 is unknown, so the call also yields an error text, whose address is freed
  // next.
  rnemCloseRows(&uLog, &uHandle, &nError, &uError);
  void* p = reinterpret_cast<void*>(uError);
  nemFreePointer(1, p);
  jsnemFreePointer(0, nullptr);  // log bit clear: no lines
  std::string sOut = testing::internal::GetCapturedStdout();
  // The block is already freed here; the text is made from the address alone, in the same form
  // that the trace lines use.
  std::string sPointer = kelvorinsql::catV(p);
  const std::string sLine = R"(\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[thread \d+\] ZUROZOV-TRACE [A-Za-z]+\.cpp:\d+ )";
  // The pattern spans the whole output, so exactly these six lines may appear, in this order. A
  // line from jsnemFreePointer, called with log value 0, would make the match fail.
  const RE2 re("^" + sLine + "> enter rnemCloseRows uRowsHandle=4\n" +  //
               sLine + "> enter nemCloseRows uRowsHandle=4\n" +         //
               sLine + "< leave nemCloseRows uRowsHandle=4\n" +         //
               sLine + "< leave rnemCloseRows uRowsHandle=4\n" +        //
               sLine + "> enter nemFreePointer p=" + sPointer + "\n" +  //
               sLine + "< leave nemFreePointer p=" + sPointer + "\n$");
  EXPECT_TRUE(RE2::FullMatch(sOut, re)) << sOut;
  EXPECT_TRUE(sPointer.starts_with("0x")) << sPointer;
}

}  // namespace
}  // namespace bridge
