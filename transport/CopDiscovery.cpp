/*
 * Turns the host parameter into an ordered list of distinct (name, address) pairs for a connection
 * to try. A literal address needs no resolver; otherwise numbered alias names are looked up in
 * turn, and the plain host name is used only when that walk gave nothing. Two or more names are
 * rotated by an index remembered per host parameter for the whole process, under a mutex. The
 * names are then flattened into addresses, so the rotation decides which address comes first.
 */
#include "transport/CopDiscovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include "core/KelvorinConnection.h"
#include "base/Log.h"
#include "transport/NetUtil.h"
#include "base/StringUtil.h"
#include "base/TimeUtil.h"

namespace kelvorinsql {

using platform::Error;

namespace {

// Host parameter text → the rotation index used last. Entries are never removed.
std::mutex g_mutexHostNameRotations;
std::map<std::string, std::size_t> g_mapHostNameRotations;

std::string lookupText(const lookupResult& r) { return catV("{", r.m_sHostName, " ", r.m_asAddresses, "}"); }

std::string resultsText(const std::vector<lookupResult>& a) {
  std::string s = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) s += ' ';
    s += lookupText(a[i]);
  }
  return s + "]";
}

// Needs n of at least 1, since n - 1 wraps round for 0; the caller passes 2 or more. The generator
// is per thread, so no lock is needed.
std::size_t randomBelow(std::size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace

platform::Result<std::vector<std::string>> systemResolve(const std::string& sHostName) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo can list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pList = nullptr;
  int rc = ::getaddrinfo(sHostName.c_str(), nullptr, &hints, &pList);
  if (rc != 0) return Error::New("lookup " + sHostName + ": " + ::gai_strerror(rc));
  std::vector<std::string> asAddresses;
  for (const addrinfo* ai = pList; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // Keeps the first place of a repeated address, so the resolver's order of preference survives.
    if (std::find(asAddresses.begin(), asAddresses.end(), buf) == asAddresses.end()) {
      asAddresses.emplace_back(buf);
    }
  }
  ::freeaddrinfo(pList);
  return asAddresses;
}

bool nameLookup::isLiteralIpAddress() const { return kelvorinsql::isLiteralIpAddress(m_sHostName); }

const lookupResult& nameLookup::getAddresses(Error& err) {
  if (!m_bLookupDone) {
    // Set before the look-up, so a failure is remembered too: a second call gives the same error
    // without asking the resolver again.
    m_bLookupDone = true;
    m_result.m_sHostName = m_sHostName;
    auto t0 = std::chrono::steady_clock::now();
    Error errResolve;
    if (isLiteralIpAddress()) {
      m_result.m_asAddresses = {m_sHostName};
    } else {
      auto r = m_resolve(m_sHostName);
      // A successful but empty answer becomes an error here. discoverCops relies on that when it
      // calls front() on the addresses.
      if (r.ok() && r->empty()) r = Error::New("lookup " + m_sHostName + ": no addresses");
      if (r.ok()) {
        m_result.m_asAddresses = std::move(r.value());
      } else {
        errResolve = r.err();
      }
    }
    if (m_con.hasTimingLog()) {
      std::string sOutcome = errResolve ? formatV("error %v", errResolve)
                                        : formatV("%v address(es) %v", m_result.m_asAddresses.size(),
                                                  m_result.m_asAddresses);
      timingLog(formatV("Hostname lookup for %v took %v and returned %v", m_sHostName, formatElapsed(t0),
                        sOutcome));
    }
    if (errResolve) {
      m_err = m_con.makeDriverError(errResolve, 0, formatV("Hostname lookup failed for %v", m_sHostName));
    }
  }
  // Overwrites the caller's err even on success. The returned reference points into this object,
  // so it must be copied before the object goes.
  err = m_err;
  return m_result;
}

platform::Result<std::vector<nameAddress>> discoverCops(const ErrorSource& con, const ConParams& params,
                                                        const HostResolver& resolve) {
  if (con.hasTraceLog()) traceLog(formatV("> enter discoverCops %v", con.String()));
  // Logs the exit from its destructor, which covers the early returns as well.
  struct Leave {
    const ErrorSource& con;
    ~Leave() {
      if (con.hasTraceLog()) traceLog(formatV("< leave discoverCops %v", con.String()));
    }
  } leave{con};

  const std::string& sHost = params.M_sHostName;
  std::vector<lookupResult> aResults;
  nameLookup host(con, resolve, sHost);
  if (host.isLiteralIpAddress()) {
    Error err;
    host.getAddresses(err);
    if (err) return err;
    aResults.push_back({sHost, {sHost}});
  } else {
    if (params.M_bCop) {
      // For db.example.com iDot is 2, which gives the base "db" and the domain ".example.com", so
      // the names are dbcoplast.example.com and dbcop1.example.com. A host without a dot gets an
      // empty domain.
      std::size_t iDot = sHost.find('.');
      std::string sBase = sHost.substr(0, iDot);
      std::string sDomain = iDot == std::string::npos ? "" : sHost.substr(iDot);
      std::optional<std::string> sLastAddress;
      if (params.M_bCopLast) {
        nameLookup last(con, resolve, sBase + "coplast" + sDomain);
        Error err;
        const lookupResult& r = last.getAddresses(err);
        // With M_bCopLast set, a failed look-up of this name ends the whole discovery; there is no
        // fallback to the plain host.
        if (err) return err;
        sLastAddress = r.m_asAddresses.front();
      }
      for (int n = 1;; ++n) {
        if (n > MAX_COP_NAMES) {
          if (con.hasDebugLog()) {
            debugLog(formatV("discoverCops: stopped after %v cop names of %v", MAX_COP_NAMES, sHost));
          }
          break;
        }
        nameLookup cop(con, resolve, catV(sBase, "cop", n, sDomain));
        Error err;
        const lookupResult& r = cop.getAddresses(err);
        // The first name that fails ends the walk and its error is dropped. If that is cop 1,
        // aResults stays empty and the host itself is looked up below.
        if (err) break;
        aResults.push_back(r);
        // Compares first addresses only. The matching entry has already been added, so the last
        // cop is part of the result.
        if (sLastAddress && r.m_asAddresses.front() == *sLastAddress) {
          if (con.hasTimingLog()) timingLog(formatV("discoverCops: Reached last cop %v", *sLastAddress));
          break;
        }
      }
    }
    if (aResults.empty()) {
      Error err;
      const lookupResult& r = host.getAddresses(err);
      if (err) return err;
      aResults.push_back(r);
    }
  }

  if (aResults.size() >= 2) {
    std::size_t n = aResults.size();
    std::size_t uStart = randomBelow(n);
    std::size_t uRotation;
    {
      std::lock_guard<std::mutex> lock(g_mutexHostNameRotations);
      auto it = g_mapHostNameRotations.find(sHost);
      // The remainder keeps the index in range when the number of names has changed: a last index
      // of 4 with 3 names now gives 5 % 3 = 2. The random start serves only a host seen for the
      // first time.
      uRotation = it != g_mapHostNameRotations.end() ? (it->second + 1) % n : uStart;
      g_mapHostNameRotations[sHost] = uRotation;
    }
    if (con.hasDebugLog()) debugLog(formatV("discoverCops: original %v", resultsText(aResults)));
    // A rotation of 1 turns [a b c] into [b c a].
    std::rotate(aResults.begin(), aResults.begin() + static_cast<std::ptrdiff_t>(uRotation), aResults.end());
    if (con.hasDebugLog()) {
      debugLog(formatV("discoverCops: rotated %v %v", uRotation, resultsText(aResults)));
    }
  }

  std::vector<nameAddress> aNameAddrs;
  for (const lookupResult& r : aResults) {
    for (const std::string& sAddress : r.m_asAddresses) {
      // An address shared by two names is kept once, under whichever name comes first after the
      // rotation.
      bool bSeen = std::any_of(aNameAddrs.begin(), aNameAddrs.end(),
                               [&](const nameAddress& na) { return na.m_sAddress == sAddress; });
      if (!bSeen) aNameAddrs.push_back({r.m_sHostName, sAddress});
    }
  }
  return aNameAddrs;
}

platform::Result<std::vector<nameAddress>> discoverCops(const kelvorinConnection& con) {
  return discoverCops(con, con.m_params, systemResolve);
}

}  // namespace kelvorinsql
