// Helpers of the negotiating mechanism: the identities it takes from the desired name, and its
// human-readable negotiation log (a header, then one record per decision about a candidate).
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "kelvgss/Gssp2QjnegoNegMech.h"

namespace kelvgss {

// The identities of a desired name.
struct qjnegoNames {
  std::string sAuthID;
  std::string sProfileID;
  std::string sUserID;
};

// Takes the user=, profile= and authcid= properties and the authentication id out of a desired
// name. Properties are looked for only in the logon-data part, never in the user name and
// password that the facade may put in front of it; a password= property of the logon data is
// left out before anything is taken, so no piece of it becomes an identity.
qjnegoNames qjnegoIntProcessNames(std::string_view sDesiredName);

// The names of the tables, indexed by value; "Invalid" outside them.
std::string_view negMechStateName(int n);
std::string_view negMechReasonName(int n);
std::string_view negStateName(int n);

// A span of time as a log shows it: hours, minutes and seconds with a decimal fraction from one
// second up (1m2.5s), else one decimal number in ms, µs or ns (2.5ms).
std::string formatQjnegoDuration(std::chrono::nanoseconds d);

// The layer's version text, "20.00.00.00" for 20.0.0.0.
std::string qjnegoVersionText();
// A local time as "Tue Dec 15 02:23:11 UTC 2026".
std::string qjnegoLocalTimeText(std::time_t t);
// The log's header.
std::string qjnegoLogHeader(std::string_view sVersion, std::string_view sHostName, std::string_view sRunAt);

class qjnegoLogRecord {
 public:
  // The first two lines, then writeNegLog.
  qjnegoLogRecord(const negMech* pRecord, std::string_view sLabel, int nInitCall, int nRecordNumber,
                  std::string_view sEvent, bool bPolicyApplied, int nNegState, int nNegStateFromPeer,
                  std::chrono::steady_clock::time_point tStart);
  // The candidate block (left out without a candidate) and the context's lines.
  void writeNegLog(const negMech* pRecord, bool bPolicyApplied, int nNegState, int nNegStateFromPeer,
                   std::chrono::steady_clock::time_point tStart);
  const std::string& String() const { return logRecordBuffer; }

 private:
  std::string logRecordBuffer;
};

}  // namespace kelvgss
