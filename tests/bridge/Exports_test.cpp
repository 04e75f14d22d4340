// The shared library exports exactly the 44 functions of the C interface and the C part of the
// Kerberos mechanism, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Exported functions that make up the C interface. A name typed twice would collapse silently in a
// set, which is why the test checks the size against 44 before it uses the list. Whoever adds or
// drops an entry point changes both this list and that number.
const std::set<std::string> EXPECTED = {
    "nemGetRandomBytes",   "rnemGetRandomBytes",   "nemCombineJSON",
    "rnemCombineJSON",     "nemParseParams",       "jsnemParseParams",
    "rnemParseParams",     "nemCreateConnection",  "jsnemCreateConnection",
    "rnemCreateConnection", "nemCloseConnection",  "jsnemCloseConnection",
    "rnemCloseConnection", "nemPingConnection",    "jsnemPingConnection",
    "rnemPingConnection",  "nemCancelRequest",     "jsnemCancelRequest",
    "nemCreateRows",       "jsnemCreateRows",      "rnemCreateRows",
    "rustnemCreateRows",   "jsnemPollRows",        "jsnemAsyncCreateRows",
    "nemResultMetaData",   "jsnemResultMetaData",  "rnemResultMetaData",
    "rustnemResultMetaData", "nemResultPOSIXlt",   "rnemResultPOSIXlt",
    "rnemFetchRows",       "nemFetchRow",          "jsnemFetchRow",
    "rustnemFetchRow",     "nemNextResult",        "jsnemNextResult",
    "rnemNextResult",      "nemCloseRows",         "jsnemCloseRows",
    "rnemCloseRows",       "rnemFreeCharPointer",  "rnemFreeRawPointer",
    "nemFreePointer",      "jsnemFreePointer",
};

// The calls into the system GSS-API library, with their pointers and constants.
const std::set<std::string> GSS_FUNCTIONS = {
    "initialize_function_pointers",       "qjgss_acquire_cred_wrapper",
    "qjgss_release_cred_wrapper",         "qjgss_import_name_wrapper",
    "qjgss_release_name_wrapper",         "qjgss_wrap_wrapper",
    "qjgss_unwrap_wrapper",               "qjgss_delete_sec_context_wrapper",
    "qjgss_release_buffer_wrapper",       "qjgss_init_sec_context_wrapper",
    "helper_qjgss_OID_desc_set_elements", "helper_qjgss_OID_desc_free_elements",
    "helper_qjgss_OID_desc_get_elements",
};
// Compared with every defined symbol whose nm type letter is neither T nor A, whichever section it
// sits in. A function exported as a weak symbol (W) would therefore turn up here and fail the
// test.
const std::set<std::string> GSS_DATA = {
    "fp_gss_acquire_cred",     "fp_gss_release_cred",       "fp_gss_import_name",
    "fp_gss_release_name",     "fp_gss_wrap",               "fp_gss_unwrap",
    "fp_gss_init_sec_context", "fp_gss_delete_sec_context", "fp_gss_release_buffer",
    "qjgss_OID_size",          "qjgss_buffer_size",         "qjgss_OID_set_size",
    "QJGSS_GSS_S_UNAVAILABLE", "QJGSS_ERR_FTN_NOT_AVAIL_FOR_MECH",
};

TEST(Exports, ExactlyTheCInterface) {
  ASSERT_EQ(EXPECTED.size(), 44u);
  // -D reads the dynamic symbol table, which is what a host can link against, and --defined-only
  // drops the symbols that the library imports. The single quotes keep a path with spaces in one
  // piece.
  std::string sCommand = std::string("nm -D --defined-only '") + KV_LIBRARY_PATH + "'";
  FILE* pf = popen(sCommand.c_str(), "r");
  ASSERT_NE(pf, nullptr);
  std::string sOut;
  char ac[4096];
  while (std::size_t n = fread(ac, 1, sizeof ac, pf)) sOut.append(ac, n);
  // Checked before parsing, so that a missing nm or an unreadable library is reported as such and
  // not as a long list of absent symbols. The pipe carries standard output only.
  ASSERT_EQ(pclose(pf), 0) << sOut;

  std::set<std::string> aFunctions, aOthers;
  std::istringstream in(sOut);
  std::string sLine;
  while (std::getline(in, sLine)) {
    std::istringstream fields(sLine);
    std::string sAddress, sType, sName;
    // A line without address, type and name, such as an empty one, holds no defined symbol and is
    // passed over.
    if (!(fields >> sAddress >> sType >> sName)) continue;
    // The version node of the export list is an absolute symbol, not code or data.
    if (sType == "A") continue;
    (sType == "T" ? aFunctions : aOthers).insert(sName);
  }
  std::set<std::string> aExpected = EXPECTED;
  aExpected.insert(GSS_FUNCTIONS.begin(), GSS_FUNCTIONS.end());
  // Equality of whole sets fails both on a lost export and on a helper that leaked out of the
  // library.
  EXPECT_EQ(aFunctions, aExpected);
  EXPECT_EQ(aOthers, GSS_DATA);
}

}  // namespace
