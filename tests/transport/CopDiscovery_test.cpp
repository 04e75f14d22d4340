/*
 * Checks how discoverCops turns a host name and its connection parameters into an ordered list of
 * name and address pairs. The Discovery fixture writes a small hosts-format file, loads it into a
 * FileResolver and hands that resolver to discoverCops, so most tests need no network. Each
 * look-up is logged in m_asAsked, which lets a test check the names asked and their order as well
 * as the result. The last two tests bypass the file: one uses a resolver that accepts every name,
 * the other the system's own.
 */
#include "transport/CopDiscovery.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "platform/NetTestUtil.h"

using namespace kelvorinsql;

namespace {

// A resolver over a hosts-format file ("address name..." per line), counting its look-ups.
class FileResolver {
 public:
  explicit FileResolver(const std::string& sPath) {
    std::istringstream in(nettest::readFile(sPath));
    std::string sLine;
    while (std::getline(in, sLine)) {
      std::istringstream ls(sLine);
      std::string sAddress, sName;
      if (!(ls >> sAddress) || sAddress[0] == '#') continue;
      while (ls >> sName) m_map[sName].push_back(sAddress);
    }
  }
  // The returned function captures this, so the FileResolver must outlive it. The name is logged
  // before the search, so failed look-ups show up in m_asAsked too.
  HostResolver resolver() {
    return [this](const std::string& sName) -> platform::Result<std::vector<std::string>> {
      m_asAsked.push_back(sName);
      auto it = m_map.find(sName);
      if (it == m_map.end()) return platform::Error::New("lookup " + sName + ": no such host");
      return it->second;
    };
  }
  std::vector<std::string> m_asAsked;

 private:
  std::map<std::string, std::vector<std::string>> m_map;
};

struct Discovery : ::testing::Test {
  Discovery() {
    nettest::writeFile(m_dir.file("hosts"),
                       "# test nodes\n"
                       "10.0.0.1 dbcop1.example.com\n"
                       "10.0.0.2 dbcop2.example.com\n"
                       "10.0.0.2 shcop1.example.com shcop2.example.com\n"
                       "10.0.0.3 shcop2.example.com\n"
                       "10.0.1.1 dbcop1 lastcop1 onecop1\n"
                       "10.0.1.2 dbcop2 lastcop2 lastcoplast\n"
                       "10.0.1.3 dbcop3 lastcop3\n"
                       "10.0.2.9 plain.example.com\n"
                       "10.0.3.1 nocoplast\n");
    m_pResolver = std::make_unique<FileResolver>(m_dir.file("hosts"));
  }

  platform::Result<std::vector<nameAddress>> discover(const std::string& sHost, bool bCop = true,
                                                      bool bCopLast = false) {
    ConParams params;
    params.M_sHostName = sHost;
    params.M_bCop = bCop;
    params.M_bCopLast = bCopLast;
    return discoverCops(m_src, params, m_pResolver->resolver());
  }

  static std::vector<std::string> names(const std::vector<nameAddress>& a) {
    std::vector<std::string> as;
    for (const nameAddress& na : a) as.push_back(na.m_sHostName + "=" + na.m_sAddress);
    return as;
  }

  nettest::TempDir m_dir;
  DetachedErrorSource m_src;
  std::unique_ptr<FileResolver> m_pResolver;
};

}  // namespace

TEST_F(Discovery, IpLiteralIsTheOnlyCandidateWithoutLookups) {
  for (std::string sHost : {"10.1.2.3", "::1"}) {
    auto r = discover(sHost);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(names(*r), std::vector<std::string>{sHost + "=" + sHost});
  }
  EXPECT_TRUE(m_pResolver->m_asAsked.empty());
}

TEST_F(Discovery, CopNamesRotateAcrossCalls) {
  std::set<std::string> setFirst;
  std::string sPrevFirst;
  // Either node may come first in the first round, so the test fixes only that neighbouring rounds
  // differ and that both nodes get a turn.
  for (int i = 0; i < 4; ++i) {
    // The log grows across calls, so it is emptied to leave just this round's names.
    m_pResolver->m_asAsked.clear();
    auto r = discover("db.example.com");
    ASSERT_TRUE(r.ok()) << r.err().Text();
    ASSERT_EQ(r->size(), 2u);
    // The walk stops at the first name that does not resolve; the host itself is not asked.
    EXPECT_EQ(m_pResolver->m_asAsked,
              (std::vector<std::string>{"dbcop1.example.com", "dbcop2.example.com", "dbcop3.example.com"}));
    std::string sFirst = (*r)[0].m_sHostName;
    EXPECT_NE(sFirst, sPrevFirst) << "successive connections start at successive nodes";
    sPrevFirst = sFirst;
    setFirst.insert(sFirst);
  }
  EXPECT_EQ(setFirst.size(), 2u);

  // A host without a dot: the alias is the name plus "cop" and the number.
  auto r = discover("db");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 3u);
}

TEST_F(Discovery, CopLastEndsTheWalkOrFailsDiscovery) {
  // lastcoplast is asked first and gives 10.0.1.2. The numbered walk then ends at lastcop2, which
  // has that same address, so lastcop3 is not asked although the file lists it.
  auto r = discover("last", true, true);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(m_pResolver->m_asAsked, (std::vector<std::string>{"lastcoplast", "lastcop1", "lastcop2"}));

  // onecop1 would resolve, but with the cop-last option on, a missing onecoplast fails the whole
  // discovery.
  r = discover("one", true, true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().Text().find("Hostname lookup failed for onecoplast"), std::string::npos) << r.err().Text();
  EXPECT_NE(r.err().Text().find("lookup onecoplast: no such host"), std::string::npos);
}

TEST_F(Discovery, HostItselfWhenNoCopNameOrCopOff) {
  auto r = discover("plain.example.com");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names(*r), std::vector<std::string>{"plain.example.com=10.0.2.9"});
  EXPECT_EQ(m_pResolver->m_asAsked,
            (std::vector<std::string>{"plaincop1.example.com", "plain.example.com"}));

  m_pResolver->m_asAsked.clear();
  // With cop off, the dbcop names are not tried even though they would resolve.
  r = discover("db.example.com", false);
  ASSERT_FALSE(r.ok()) << "db.example.com itself does not resolve";
  EXPECT_EQ(m_pResolver->m_asAsked, std::vector<std::string>{"db.example.com"});
  EXPECT_NE(r.err().Text().find("Hostname lookup failed for db.example.com"), std::string::npos);
}

TEST_F(Discovery, SharedAddressesAppearOnceUnderTheFirstName) {
  for (int i = 0; i < 2; ++i) {
    auto r = discover("sh.example.com");
    ASSERT_TRUE(r.ok());
    std::vector<std::string> as = names(*r);
    if (as.front().starts_with("shcop1")) {
      EXPECT_EQ(as, (std::vector<std::string>{"shcop1.example.com=10.0.0.2", "shcop2.example.com=10.0.0.3"}));
    } else {
      EXPECT_EQ(as, (std::vector<std::string>{"shcop2.example.com=10.0.0.2", "shcop2.example.com=10.0.0.3"}));
    }
  }
}

TEST_F(Discovery, WildcardResolutionIsBounded) {
  int nAsked = 0;
  // No name ever fails here, so only the MAX_COP_NAMES cap can end the walk; the identical answers
  // collapse into one entry.
  HostResolver wildcard = [&](const std::string&) -> platform::Result<std::vector<std::string>> {
    ++nAsked;
    return std::vector<std::string>{"10.9.9.9"};
  };
  ConParams params;
  params.M_sHostName = "wild.example.com";
  auto r = discoverCops(m_src, params, wildcard);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(nAsked, MAX_COP_NAMES);
  EXPECT_EQ(r->size(), 1u);
}

TEST(DiscoverySystem, ResolvesThroughTheSystemResolver) {
  DetachedErrorSource src;
  ConParams params;
  params.M_sHostName = "localhost";
  params.M_bCop = false;
  auto r = discoverCops(src, params, systemResolve);
  ASSERT_TRUE(r.ok()) << r.err().Text();
  bool bLoopback = false;
  for (const nameAddress& na : *r) {
    EXPECT_EQ(na.m_sHostName, "localhost");
    // The system may map localhost to IPv4, IPv6 or both, so either loopback address will do.
    bLoopback = bLoopback || na.m_sAddress == "127.0.0.1" || na.m_sAddress == "::1";
  }
  EXPECT_TRUE(bLoopback);
  // The .invalid top-level domain is reserved and should never resolve.
  EXPECT_FALSE(systemResolve("no-such-host.invalid").ok());
}
