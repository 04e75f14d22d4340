#include "core/ConParams.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/Log.h"

namespace kelvorinsql {
namespace {

// The message: the text before the first calling-frame line.
std::string messageOf(const std::string& s) { return s.substr(0, s.find("\n at ")); }

// The text after "Caused by ", or empty.
std::string causeText(const std::string& s) {
  std::size_t n = s.find("\nCaused by ");
  return n == std::string::npos ? "" : s.substr(n + 11);
}

struct Case {
  const char* sJson;
  const char* sMessage;  // the error's message; null for a successful parse
  std::function<void(const ConParams&)> check = nullptr;
};

// Every message the parser issues, each triggered by one input, and the inputs that must pass
// with the values they produce.
const Case kCases[] = {
    // Decoding.
    {R"({"hostname":"db"})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","dbs_port":1025})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","dbs_port":""})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","dbs_port":"-1"})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","dbs_port":"+1"})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","dbs_port":" 1"})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","dbs_port":"4294967296"})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","connect_function":"65536"})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","browser_tab_timeout":"2147483648"})",
     "Unable to parse JSON connection parameters"},
    {R"({"host":"db","log":"18446744073709551616"})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","cop":"True"})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","cop":""})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","cop":true})", "Unable to parse JSON connection parameters"},
    {R"({"host":{"a":"b"}})", "Unable to parse JSON connection parameters"},
    {R"({"host":["db"]})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","m_nSSLModeLevel":"6"})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","unknown":null})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db",})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db")", "Unable to parse JSON connection parameters"},
    {R"({"host":"d)", "Unable to parse JSON connection parameters"},
    {R"({"host":"a\qb"})", "Unable to parse JSON connection parameters"},
    {"{\"host\":\"a\tb\"}", "Unable to parse JSON connection parameters"},
    {"", "Unable to parse JSON connection parameters"},
    {"   ", "Unable to parse JSON connection parameters"},
    {R"(["host"])", "Unable to parse JSON connection parameters"},
    {R"("host")", "Unable to parse JSON connection parameters"},
    {R"(garbage)", "Unable to parse JSON connection parameters"},
    {R"({"host":"db","x":[1,{"y":tru}]})", "Unable to parse JSON connection parameters"},
    {R"({"host":"db"} this text is never read {)", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "db"); }},
    {R"({"HOST":"db"})", nullptr, [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "db"); }},
    {R"({"Host":"db","host":"exact"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "exact"); }},
    {R"({"\u0068ost":"db","uſer":"u1","\u212Aelvorin_values":"true"})", nullptr,
     [](const ConParams& p) {
       EXPECT_EQ(p.M_sHostName, "db");
       EXPECT_EQ(p.M_sUserName, "u1");
       EXPECT_TRUE(p.M_bKelvorinValues);
     }},
    {R"({"host":"first","dbs_port":"7","host":"second"})", nullptr,
     [](const ConParams& p) {
       EXPECT_EQ(p.M_sHostName, "second");
       EXPECT_EQ(p.M_uDbsPort, 7u);
     }},
    {R"({"host":"db","sslmode":null,"password":"p","password":null})", nullptr,
     [](const ConParams& p) {
       EXPECT_EQ(p.M_sSSLMode, "PREFER");
       EXPECT_EQ(p.m_nSSLModeLevel, 3);
       EXPECT_EQ(p.M_sPassword, "p");
     }},
    {"null", "A hostname or IP address must be specified for the host connection parameter"},
    {R"({"host":"db","password":"  p\u00e9 \"x\" \n","browser_tab_timeout":"-7",
         "log":"18446744073709551615","connect_function":"65535","cop":"false"})",
     nullptr,
     [](const ConParams& p) {
       EXPECT_EQ(p.M_sPassword, "  p\xC3\xA9 \"x\" \n");
       EXPECT_EQ(p.M_nBrowserTabTimeout, -7);
       EXPECT_EQ(p.M_uLog, 18446744073709551615u);
       EXPECT_EQ(p.M_uConnectFunction, 65535u);
       EXPECT_FALSE(p.M_bCop);
     }},

    // Host and endpoint.
    {"{}", "A hostname or IP address must be specified for the host connection parameter"},
    {R"({"host":" \t "})",
     "A hostname or IP address must be specified for the host connection parameter"},
    {R"({"host":" db.example \u00a0"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.M_sHostName, "db.example"); }},
    {R"({"ws_endpoint":"https://ws.example/api","logmech":"BROWSER","oidc_metadata":"m",
         "oidc_clientid":"c"})",
     nullptr,
     [](const ConParams& p) {
       EXPECT_TRUE(p.M_bTokenMode);
       EXPECT_EQ(p.M_sHostName, "-none");
     }},
    {R"({"ws_endpoint":" HTTPS://ws.example ","host":"db","logmech":"code"})", nullptr,
     [](const ConParams& p) {
       EXPECT_TRUE(p.M_bTokenMode);
       EXPECT_EQ(p.M_sHostName, "db");
       EXPECT_EQ(p.M_sWsEndpoint, "HTTPS://ws.example");
     }},
    {R"({"ws_endpoint":"https://ws.example/"})", "Token mode is not available for logmech QJ2"},
    {R"({"ws_endpoint":"https://ws ex/"})",
     "ws_endpoint connection parameter value https://ws ex/ is not a valid URI"},
    {R"({"ws_endpoint":"ws.example/api"})",
     "ws_endpoint connection parameter value ws.example/api is missing the required scheme https"},
    {R"({"ws_endpoint":"http://ws.example/api"})",
     "ws_endpoint connection parameter value http://ws.example/api contains invalid scheme http "
     "instead of the required scheme https"},
    {R"({"ws_endpoint":"https://ws.example/api?a=1"})",
     "ws_endpoint connection parameter value https://ws.example/api?a=1 contains URI query a=1 "
     "which is not permitted"},
    {R"({"ws_endpoint":"https://ws.example/api#frag"})",
     "ws_endpoint connection parameter value https://ws.example/api#frag contains URI fragment "
     "frag which is not permitted"},
    {R"({"ws_endpoint":"https://ws.example","logmech":"ROPC","oauth_scopes":"s"})",
     "Do not specify oauth_scopes with token mode"},
    {R"({"token_mode":"true","host":"db","logmech":"SECRET"})", nullptr,
     [](const ConParams& p) { EXPECT_TRUE(p.M_bTokenMode); }},
    {R"({"host":"-none"})", "Host -none is only allowed in token mode"},
    {R"({"host":"-none","token_mode":"true","logmech":"CRED"})",
     "Host -none requires oidc_metadata"},
    {R"({"host":"-none","token_mode":"true","logmech":"CRED","oidc_metadata":"m"})",
     "Host -none requires oidc_clientid"},

    // Logon mechanism.
    {R"({"host":"db","logmech":" ldap "})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.M_sLogMech, "LDAP"); }},
    {R"({"host":"db","logmech":""})",
     "A logon mechanism must be specified for the logmech connection parameter"},
    {R"({"host":"db","logmech":"KERBEROS"})",
     "Invalid argument KERBEROS was specified for the logmech connection parameter"},

    // Ports.
    {R"({"host":"db","dbs_port":"443"})",
     "Different values must be specified for the dbs_port and https_port connection parameters, "
     "but the same value 443 was specified"},

    // TLS settings.
    {R"({"host":"db","sslcipher":"TLS_AES_256_GCM_SHA384"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCiphers, std::vector<std::uint16_t>{0x1302}); }},
    {R"({"host":"db","sslcipher":"TLS_RSA_WITH_RC4_128_SHA"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCiphers, std::vector<std::uint16_t>{0x0005}); }},
    {R"({"host":"db","sslcipher":"tls_aes_256_gcm_sha384"})",
     "Invalid argument tls_aes_256_gcm_sha384 was specified for the sslcipher connection "
     "parameter"},
    {R"({"host":"db","sslnamedgroups":"CurveP256,X25519"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_auTLSCurveIDs, (std::vector<std::uint16_t>{23, 29})); }},
    {R"({"host":"db","sslnamedgroups":"CurveP256, X25519"})",
     "Invalid named group  X25519 was specified for the sslnamedgroups connection parameter"},
    {R"({"host":"db","sslnamedgroups":"X25519,"})",
     "Invalid named group  was specified for the sslnamedgroups connection parameter"},
    {R"({"host":"db","sslnamedgroups":"P256"})",
     "Invalid named group P256 was specified for the sslnamedgroups connection parameter"},
    {R"({"host":"db","sslcrc":" require "})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.M_sSSLCRC, "REQUIRE"); }},
    {R"({"host":"db","sslcrc":"NEVER"})",
     "Invalid argument NEVER was specified for the sslcrc connection parameter"},
    {R"({"host":"db","sslcrl":"false","sslocsp":"false"})",
     "sslcrl and sslocsp connection parameters cannot both be false"},
    {R"({"host":"db","sslmode":" verify-full"})", nullptr,
     [](const ConParams& p) {
       EXPECT_EQ(p.M_sSSLMode, "VERIFY-FULL");
       EXPECT_EQ(p.m_nSSLModeLevel, 6);
       EXPECT_EQ(p.m_nOIDCSSLModeLevel, 6);
     }},
    {R"({"host":"db","sslmode":"disable","oidc_sslmode":"verify-ca"})", nullptr,
     [](const ConParams& p) {
       EXPECT_EQ(p.m_nSSLModeLevel, 1);
       EXPECT_EQ(p.M_sOIDCSSLMode, "VERIFY-CA");
       EXPECT_EQ(p.m_nOIDCSSLModeLevel, 5);
     }},
    {R"({"host":"db","oidc_sslmode":"allow"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_nOIDCSSLModeLevel, 2); }},
    // The identity-provider logons check the provider in full unless told otherwise; the others
    // take sslmode's level for the driver's own https requests.
    {R"({"host":"db","logmech":"ropc"})", nullptr, [](const ConParams& p) { EXPECT_EQ(p.m_nOIDCSSLModeLevel, 6); }},
    {R"({"host":"db","logmech":"BEARER","sslmode":"DISABLE"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_nOIDCSSLModeLevel, 6); }},
    {R"({"host":"db","logmech":"SECRET","oidc_sslmode":"allow"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_nOIDCSSLModeLevel, 2); }},
    {R"({"host":"db","logmech":"BROWSER"})", nullptr, [](const ConParams& p) { EXPECT_EQ(p.m_nOIDCSSLModeLevel, 6); }},
    {R"({"host":"db","logmech":"code","sslmode":"ALLOW"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_nOIDCSSLModeLevel, 6); }},
    {R"({"host":"db","logmech":"QJ2"})", nullptr, [](const ConParams& p) { EXPECT_EQ(p.m_nOIDCSSLModeLevel, 3); }},
    {R"({"host":"db","sslmode":"STRICT"})",
     "Invalid argument STRICT was specified for the sslmode connection parameter"},
    {R"({"host":"db","oidc_sslmode":"prefer"})",
     "Invalid argument PREFER was specified for the oidc_sslmode connection parameter"},
    {R"({"host":"db","sslprotocol":"TLSv1.0"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_uTLSVersion, 0x0301); }},
    {R"({"host":"db","sslprotocol":"TLSv1.3"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_uTLSVersion, 0x0304); }},
    {R"({"host":"db","sslprotocol":"tlsv1.2"})",
     "Invalid argument tlsv1.2 was specified for the sslprotocol connection parameter"},
    {R"({"host":"db","sslprotocol":"SSLv3"})",
     "Invalid argument SSLv3 was specified for the sslprotocol connection parameter"},

    // Transaction mode and CSV characters.
    {R"({"host":"db","tmode":"KELV"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.M_sTMode, "KELV"); }},
    {R"({"host":"db","tmode":"ansi"})",
     "Invalid argument ansi was specified for the tmode connection parameter"},
    {R"({"host":"db","field_sep":"\t","field_quote":"\u00e9"})", nullptr,
     [](const ConParams& p) {
       EXPECT_EQ(p.M_sFieldSeparator, "\t");
       EXPECT_EQ(p.M_sFieldQuote, "\xC3\xA9");
     }},
    {R"({"host":"db","field_sep":"\ud83d\ude00"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.M_sFieldSeparator, "\xF0\x9F\x98\x80"); }},
    {R"({"host":"db","field_quote":"\r"})",
     "Invalid argument \r was specified for the field_quote connection parameter"},
    {R"({"host":"db","field_quote":""})",
     "Invalid argument  was specified for the field_quote connection parameter"},
    {R"({"host":"db","field_quote":"\ufffd"})",
     "Invalid argument \xEF\xBF\xBD was specified for the field_quote connection parameter"},
    // A byte that is no UTF-8 reads as U+FFFD, which is refused.
    {"{\"host\":\"db\",\"field_quote\":\"\xE9\"}",
     "Invalid argument \xEF\xBF\xBD was specified for the field_quote connection parameter"},
    {R"({"host":"db","field_quote":"\ud800"})",
     "Invalid argument \xEF\xBF\xBD was specified for the field_quote connection parameter"},
    {R"({"host":"db","field_sep":"\n"})",
     "Invalid argument \n was specified for the field_sep connection parameter"},
    {R"({"host":"db","field_sep":";;"})",
     "Invalid argument ;; was specified for the field_sep connection parameter"},
    {R"({"host":"db","field_sep":"\""})",
     "Different values must be specified for the field_quote and field_sep connection "
     "parameters, but the same value \" was specified"},

    // Proxies.
    {R"({"host":"db","http_proxy":" http://proxy.example:3128 ","https_proxy":"HTTP://[::1]:8080"})",
     nullptr,
     [](const ConParams& p) {
       EXPECT_EQ(p.M_sHTTPProxy, "http://proxy.example:3128");
       ASSERT_TRUE(p.m_urlHTTPProxy.has_value());
       EXPECT_EQ(p.m_urlHTTPProxy->Hostname(), "proxy.example");
       EXPECT_EQ(p.m_urlHTTPProxy->Port(), "3128");
       ASSERT_TRUE(p.m_urlHTTPSProxy.has_value());
       EXPECT_EQ(p.m_urlHTTPSProxy->Hostname(), "::1");
       EXPECT_EQ(p.m_urlHTTPSProxy->Port(), "8080");
     }},
    {R"({"host":"db","http_proxy":"http://p:1","http_proxy_user":" u ","http_proxy_password":" pw "})",
     nullptr,
     [](const ConParams& p) {
       EXPECT_EQ(p.M_sHTTPProxyUser, " u ");
       EXPECT_EQ(p.M_sHTTPProxyPassword, " pw ");
       EXPECT_FALSE(p.m_urlHTTPSProxy.has_value());
     }},
    {R"({"host":"db","proxy_bypass_hosts":"localhost"})",
     "proxy_bypass_hosts requires http_proxy or https_proxy"},
    {R"({"host":"db","http_proxy_user":"u"})", "http_proxy_user requires http_proxy"},
    {R"({"host":"db","http_proxy_password":"pw"})", "http_proxy_password requires http_proxy"},
    {R"({"host":"db","http_proxy":"http://p:1","http_proxy_user":"u"})",
     "http_proxy_user requires http_proxy_password"},
    {R"({"host":"db","http_proxy":"http://p:1","http_proxy_password":"pw"})",
     "http_proxy_password requires http_proxy_user"},
    {R"({"host":"db","https_proxy_user":"u"})", "https_proxy_user requires https_proxy"},
    {R"({"host":"db","https_proxy_password":"pw"})", "https_proxy_password requires https_proxy"},
    {R"({"host":"db","https_proxy":"http://p:1","https_proxy_user":"u"})",
     "https_proxy_user requires https_proxy_password"},
    {R"({"host":"db","https_proxy":"http://p:1","https_proxy_password":"pw"})",
     "https_proxy_password requires https_proxy_user"},
    {R"({"host":"db","http_proxy":"http://p%zz:1"})",
     "http_proxy connection parameter value http://p%zz:1 is not a valid URI"},
    {R"({"host":"db","https_proxy":"http://p:12ab"})",
     "https_proxy connection parameter value http://p:12ab is not a valid URI"},
    {R"({"host":"db","http_proxy":"proxy.example"})",
     "http_proxy connection parameter value proxy.example is missing the required scheme http"},
    {R"({"host":"db","https_proxy":"https://p:1"})",
     "https_proxy connection parameter value https://p:1 contains invalid scheme https instead "
     "of the required scheme http"},
    {R"({"host":"db","http_proxy":"http://usr:hunter2@p:1"})",
     "http_proxy connection parameter value http://usr:********@p:1 contains user information "
     "usr:******** which is not permitted"},
    {R"({"host":"db","http_proxy":"http://p:1/"})",
     "http_proxy connection parameter value http://p:1/ contains URI path / which is not "
     "permitted"},
    {R"({"host":"db","http_proxy":"http://p:1?q=1"})",
     "http_proxy connection parameter value http://p:1?q=1 contains URI query q=1 which is not "
     "permitted"},
    {R"({"host":"db","http_proxy":"http://p:1#f"})",
     "http_proxy connection parameter value http://p:1#f contains URI fragment f which is not "
     "permitted"},
    {R"({"host":"db","http_proxy":"http://p"})",
     "http_proxy connection parameter value http://p is missing the required port number"},
    {R"({"host":"db","http_proxy":"http://p:1","proxy_bypass_hosts":"a.example|*.b|[::1]"})",
     nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.M_sProxyBypassHosts, "a.example|*.b|[::1]"); }},
    {R"({"host":"db","http_proxy":"http://p:1","proxy_bypass_hosts":"(unclosed"})",
     "proxy_bypass_hosts connection parameter value (unclosed contains invalid pattern"},

    // Redirect port range.
    {R"({"host":"db","oidc_redirect_port":"8000-8100"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_anRedirectPortRange, (std::array<int, 2>{8000, 8100})); }},
    {R"({"host":"db","oidc_redirect_port":"8000"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_anRedirectPortRange, (std::array<int, 2>{8000, 8000})); }},
    {R"({"host":"db","oidc_redirect_port":"0"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_anRedirectPortRange, (std::array<int, 2>{0, 0})); }},
    {R"({"host":"db","oidc_redirect_port":"0-0"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_anRedirectPortRange, (std::array<int, 2>{0, 0})); }},
    {R"({"host":"db","oidc_redirect_port":"65535"})", nullptr,
     [](const ConParams& p) { EXPECT_EQ(p.m_anRedirectPortRange, (std::array<int, 2>{65535, 65535})); }},
    {R"({"host":"db","oidc_redirect_port":"8000-8101"})",
     "oidc_redirect_port connection parameter value 8000-8101 contains invalid port range"},
    {R"({"host":"db","oidc_redirect_port":"0-5"})",
     "oidc_redirect_port connection parameter value 0-5 contains invalid port range"},
    {R"({"host":"db","oidc_redirect_port":"9000-8000"})",
     "oidc_redirect_port connection parameter value 9000-8000 contains invalid port range"},
    {R"({"host":"db","oidc_redirect_port":"8000-"})",
     "oidc_redirect_port connection parameter value 8000- is not a valid port or port range"},
    {R"({"host":"db","oidc_redirect_port":"123456"})",
     "oidc_redirect_port connection parameter value 123456 is not a valid port or port range"},
    {R"({"host":"db","oidc_redirect_port":" 80"})",
     "oidc_redirect_port connection parameter value  80 is not a valid port or port range"},
    {R"({"host":"db","oidc_redirect_port":"99999"})",
     "oidc_redirect_port connection parameter value 99999 contains invalid port number 99999"},
    {R"({"host":"db","oidc_redirect_port":"65500-65536"})",
     "oidc_redirect_port connection parameter value 65500-65536 contains invalid port number "
     "65536"},
};

TEST(ConParamsTest, ParsesAndValidatesEveryCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sJson);
    auto params = ParseConParams(c.sJson);
    if (c.sMessage == nullptr) {
      ASSERT_TRUE(params.ok()) << params.err().Text();
      if (c.check) c.check(params.value());
    } else {
      ASSERT_FALSE(params.ok());
      EXPECT_FALSE(params.has_value());
      EXPECT_EQ(messageOf(params.err().Text()), c.sMessage);
      EXPECT_FALSE(params.err().Code().has_value());
    }
  }
}

TEST(ConParamsTest, ErrorsCarryFrameLinesAndCauses) {
  auto params = ParseConParams(R"({"host":"db","hostname":"x"})");
  ASSERT_FALSE(params.ok());
  const std::string& s = params.err().Text();
  EXPECT_NE(s.find("\n at "), std::string::npos) << s;
  EXPECT_NE(causeText(s).find("hostname"), std::string::npos) << s;

  auto port = ParseConParams(R"({"host":"db","oidc_redirect_port":"70000"})");
  ASSERT_FALSE(port.ok());
  EXPECT_NE(causeText(port.err().Text()).find("65535"), std::string::npos);

  // Deep nesting is refused without exhausting the stack.
  auto deep = ParseConParams("{\"host\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(messageOf(deep.err().Text()), "Unable to parse JSON connection parameters");

  auto rule = ParseConParams(R"({"host":"db","sslcrc":"x"})");
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(causeText(rule.err().Text()), "");
}

TEST(ConParamsTest, DefaultsAndDelegatedParameters) {
  auto parsed = ParseConParams(R"({"host":"db"})");
  ASSERT_TRUE(parsed.ok()) << parsed.err().Text();
  const ConParams& p = parsed.value();

  // The 67 parameters bulk jobs hand on, with their defaults as text.
  const std::map<std::string, std::string> expected = {
      {"account", ""},
      {"browser", ""},
      {"browser_tab_timeout", "5"},
      {"browser_timeout", "180"},
      {"client_extra", ""},
      {"client_kind", ""},
      {"client_osname", ""},
      {"client_stack", ""},
      {"client_vmname", ""},
      {"code_append_file", "-out"},
      {"concurrent_interval", "1000"},
      {"concurrent_limit", "3"},
      {"connect_failure_ttl", "0"},
      {"connect_timeout", "10000"},
      {"cop", "true"},
      {"coplast", "false"},
      {"dbs_port", "1025"},
      {"encryptdata", "false"},
      {"gateway_deadline", "50"},
      {"govern", "true"},
      {"host", "db"},
      {"http_proxy", ""},
      {"http_proxy_password", ""},
      {"http_proxy_user", ""},
      {"https_port", "443"},
      {"https_proxy", ""},
      {"https_proxy_password", ""},
      {"https_proxy_user", ""},
      {"https_retry", "2"},
      {"jws_algorithm", "RS256"},
      {"jws_cert", ""},
      {"jws_private_key", ""},
      {"log", "0"},
      {"logdata", ""},
      {"logmech", "QJ2"},
      {"logon_timeout", "0"},
      {"max_message_body", "2097000"},
      {"oauth_level", "0"},
      {"oauth_scopes", ""},
      {"oidc_cache_size", "100"},
      {"oidc_claim", "email"},
      {"oidc_clientid", ""},
      {"oidc_metadata", ""},
      {"oidc_metadata_cache", "600"},
      {"oidc_prompt", ""},
      {"oidc_redirect_port", ""},
      {"oidc_refresh", "true"},
      {"oidc_refresh_percent", "15"},
      {"oidc_scope", ""},
      {"oidc_sslmode", ""},
      {"oidc_token", "access_token"},
      {"password", ""},
      {"proxy_bypass_hosts", ""},
      {"reconnect_count", "0"},
      {"reconnect_interval", "0"},
      {"redrive", "3"},
      {"sslbase64", ""},
      {"sslca", ""},
      {"sslcapath", ""},
      {"sslcipher", ""},
      {"sslcrc", "ALLOW"},
      {"sslcrl", "true"},
      {"sslmode", "PREFER"},
      {"sslocsp", "true"},
      {"sslprotocol", "TLSv1.2"},
      {"kelvorin_values", "false"},
      {"user", ""},
  };
  EXPECT_EQ(expected.size(), 67u);
  EXPECT_EQ(p.getDelegatedConParams(), expected);

  // The parameters that are not handed on, at their defaults.
  EXPECT_EQ(p.M_sApplicationESN, "");
  EXPECT_FALSE(p.M_bColumnName);
  EXPECT_EQ(p.M_sControlESN, "");
  EXPECT_EQ(p.M_uConnectFunction, 0u);
  EXPECT_EQ(p.M_sDatabase, "");
  EXPECT_EQ(p.M_sDatabaseLSN, "");
  EXPECT_EQ(p.M_uErrorQueryCount, 21u);
  EXPECT_EQ(p.M_uErrorQueryInterval, 500u);
  EXPECT_EQ(p.M_sErrorTable1Suffix, "_ERR_1");
  EXPECT_EQ(p.M_sErrorTable2Suffix, "_ERR_2");
  EXPECT_EQ(p.M_sErrorTableDatabase, "");
  EXPECT_FALSE(p.M_bFakeResultSets);
  EXPECT_EQ(p.M_sFieldQuote, "\"");
  EXPECT_EQ(p.M_sFieldSeparator, ",");
  EXPECT_TRUE(p.M_bImmediate);
  EXPECT_TRUE(p.M_bLOBSupport);
  EXPECT_FALSE(p.M_bLocalCatalog);
  EXPECT_EQ(p.M_uLogonSequenceNumber, 0u);
  EXPECT_TRUE(p.M_bManageErrorTables);
  EXPECT_EQ(p.M_sPartition, "ZRQ/SQL");
  EXPECT_FALSE(p.M_bPOSIXlt);
  EXPECT_EQ(p.M_uRequestTimeout, 0u);
  EXPECT_FALSE(p.M_bRunStartup);
  EXPECT_EQ(p.M_uSessions, 0u);
  EXPECT_TRUE(p.M_bSIPSupport);
  EXPECT_TRUE(p.M_bSaveSPL);
  EXPECT_EQ(p.M_sSSLNamedGroups, "");
  EXPECT_EQ(p.M_sTMode, "DEFAULT");
  EXPECT_FALSE(p.M_bTokenMode);
  EXPECT_EQ(p.M_sWsEndpoint, "");

  // Derived values.
  EXPECT_EQ(p.m_nSSLModeLevel, 3);
  EXPECT_EQ(p.m_nOIDCSSLModeLevel, 3);
  EXPECT_TRUE(p.m_auTLSCiphers.empty());
  EXPECT_TRUE(p.m_auTLSCurveIDs.empty());
  EXPECT_EQ(p.m_uTLSVersion, 0x0303);
  EXPECT_FALSE(p.m_urlHTTPProxy.has_value());
  EXPECT_FALSE(p.m_urlHTTPSProxy.has_value());
  EXPECT_EQ(p.m_anRedirectPortRange, (std::array<int, 2>{0, 0}));
}

TEST(ConParamsTest, DelegatedParametersParseBackToTheSameSettings) {
  auto parsed = ParseConParams(R"({"host":" db ","logmech":"ldap","password":"s3cret",
      "http_proxy":"http://p:3128","http_proxy_user":"u","http_proxy_password":"pp",
      "log":"3","browser_tab_timeout":"-2","sslmode":"require","database":"not_handed_on",
      "tmode":"ANSI"})");
  ASSERT_TRUE(parsed.ok()) << parsed.err().Text();
  std::map<std::string, std::string> map = parsed->getDelegatedConParams();
  EXPECT_EQ(map.at("host"), "db");
  EXPECT_EQ(map.at("logmech"), "LDAP");
  EXPECT_EQ(map.at("password"), "s3cret");
  EXPECT_EQ(map.at("http_proxy_password"), "pp");
  EXPECT_EQ(map.at("browser_tab_timeout"), "-2");
  EXPECT_EQ(map.at("sslmode"), "REQUIRE");
  EXPECT_EQ(map.count("database"), 0u);
  EXPECT_EQ(map.count("tmode"), 0u);

  std::string sJson = "{";
  for (const auto& [sKey, sValue] : map) {
    sJson += (sJson.size() > 1 ? ",\"" : "\"") + sKey + "\":\"" + sValue + "\"";
  }
  sJson += "}";
  auto child = ParseConParams(sJson);
  ASSERT_TRUE(child.ok()) << child.err().Text();
  EXPECT_EQ(child->getDelegatedConParams(), map);
  EXPECT_EQ(child->M_sTMode, "DEFAULT");
  EXPECT_EQ(child->M_sDatabase, "");
}

TEST(ConParamsTest, TextFormMasksEverySecret) {
  auto parsed = ParseConParams(R"({"host":"db","password":"pw-secret","logdata":"ld-secret",
      "http_proxy":"http://:proxy-url-secret@p:1","http_proxy_user":"u",
      "http_proxy_password":"hp-secret","https_proxy":"http://q:2","https_proxy_user":"v",
      "https_proxy_password":"hsp-secret","jws_private_key":"/keys/pk-secret.pem",
      "oidc_metadata":"https://a:meta-secret@idp/x"})");
  ASSERT_TRUE(parsed.ok()) << parsed.err().Text();
  std::string s = parsed->String();
  EXPECT_EQ(s.find("secret"), std::string::npos) << s;
  EXPECT_NE(s.find("M_sPassword:" + std::string(SECRET_MASK) + " "), std::string::npos) << s;
  EXPECT_NE(s.find("M_sAccount: "), std::string::npos) << s;
  EXPECT_NE(s.find("M_sHostName:db "), std::string::npos) << s;
  EXPECT_NE(s.find("M_sHTTPSProxyUser:v "), std::string::npos) << s;
  EXPECT_NE(s.find("m_nSSLModeLevel:3"), std::string::npos) << s;
  EXPECT_NE(s.find("m_urlHTTPSProxy:http://q:2"), std::string::npos) << s;
  EXPECT_NE(s.find("m_anRedirectPortRange:[0 0]}"), std::string::npos) << s;
}

// The log mask hides the value of every member that the parser stores in a secret field, however
// the key is spelt: letter case, the long s and the Kelvin sign (as UTF-8 or escaped) count for
// both as they count for the parser.
TEST(ConParamsTest, LogMaskHidesEverySecretTheParserTakes) {
  struct Secret {
    std::string_view sKey;
    std::string ConParams::*pField;
    std::string_view sCompanions;  // what the parser asks for beside it
  };
  const Secret aSecrets[] = {
      {"password", &ConParams::M_sPassword, ""},
      {"logdata", &ConParams::M_sLogData, ""},
      {"jws_private_key", &ConParams::M_sJWSPrivateKey, ""},
      {"http_proxy_password", &ConParams::M_sHTTPProxyPassword,
       R"(,"http_proxy":"http://p:3128","http_proxy_user":"u")"},
      {"https_proxy_password", &ConParams::M_sHTTPSProxyPassword,
       R"(,"https_proxy":"http://p:3128","https_proxy_user":"u")"},
  };
  // A key spelt with every "s" and every "k" replaced, and the first letter in upper case or not.
  struct Spelling {
    std::string_view sS, sK;
    bool bUpperFirst;
  };
  const Spelling aSpellings[] = {
      {"s", "k", false},           {"S", "K", true},
      {"\xC5\xBF", "k", false},    {"\\u017f", "k", true},       // long s
      {"s", "\xE2\x84\xAA", false}, {"S", "\\u212a", false},     // Kelvin sign
      {"\xC5\xBF", "\\u212A", true},
  };
  for (const Secret& secret : aSecrets) {
    for (const Spelling& spelling : aSpellings) {
      std::string sKey;
      for (char c : secret.sKey) {
        if (c == 's') {
          sKey += spelling.sS;
        } else if (c == 'k') {
          sKey += spelling.sK;
        } else {
          sKey += sKey.empty() && spelling.bUpperFirst ? static_cast<char>(c - 'a' + 'A') : c;
        }
      }
      const std::string sJson = R"({"host":"h",")" + sKey + R"(":"S3cretPw")" +
                                std::string(secret.sCompanions) + "}";
      SCOPED_TRACE(sJson);
      auto parsed = ParseConParams(sJson);
      ASSERT_TRUE(parsed.ok()) << parsed.err().Text();
      EXPECT_EQ((*parsed).*secret.pField, "S3cretPw");
      const std::string sMasked = maskConnectParams(sJson);
      EXPECT_EQ(sMasked.find("S3cretPw"), std::string::npos) << sMasked;
      // Masked member by member, not as a whole.
      EXPECT_NE(sMasked.find(R"({"host":"h",)"), std::string::npos) << sMasked;
    }
  }
}

TEST(ConParamsTest, LogBits) {
  auto parsed = ParseConParams(R"({"host":"db","log":"10"})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->hasTraceLog());
  EXPECT_TRUE(parsed->hasDebugLog());
  EXPECT_FALSE(parsed->hasDumpLog());
  EXPECT_TRUE(parsed->hasTimingLog());
}

}  // namespace
}  // namespace kelvorinsql
