// Helpers of the negotiating mechanism: the identities it takes from the desired name, and its
// human-readable negotiation log (a header, then one record per decision about a candidate).
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvgss/Gssp2QjnegoNegMech.h"

namespace kelvgss {

// The identities of a desired name. sUnreadable, when not empty, says why the logon data cannot
// be read unambiguously: the identities are then empty and the data must not be used.
struct qjnegoNames {
  std::string sAuthID;
  std::string sProfileID;
  std::string sUserID;
  std::string sUnreadable;
};

// Takes the user=, profile= and authcid= properties and the authentication id out of a desired
// name. Properties are looked for only in the logon-data part, never in the user name and
// password that the facade may put in front of it; every password property of the logon data
// (findLogonDataPasswords) is left out before anything is taken, so no piece of it becomes an
// identity. Every reading of the name (the mechanisms' grammar with its principal@@password and
// password keys, the negotiation's own keys and quotes) reports where its passwords lie; where
// two readings end a password at different places, or an identity about to go out holds a
// character from any of those places or a password of its own, the name is refused. Every
// temporary that held a piece of the desired name is wiped before it is freed.
qjnegoNames qjnegoIntProcessNames(std::string_view sDesiredName);

// Where the password properties of logon data lie. A key is "password" in any letter case
// where an item may start (after a blank, a comma or a semicolon), blanks allowed around its
// "="; its value runs to its closing quote when it opens with a double or a single
// quote (the quote doubled stands for one), else to the next 0x20, as the mechanisms'
// logon-data grammar reads a value: so a password value is removed at least as far as any reader
// of the data takes it.
struct logonDataPasswords {
  // [start, end) of each password property, from its key through its value; a value whose
  // quote never closes runs to the end.
  std::vector<std::pair<std::size_t, std::size_t>> aSpans;
  // Why the data cannot be read unambiguously (empty when it can): a password key that is
  // quoted, escaped, inside another value or next to a Unicode blank; a bare password value with
  // a quote in it or ending in a backslash before a blank; or, where a password key occurs, text
  // glued to a closing quote or a backslash before the quote in a quoted part. Readers of the
  // data may then disagree on where a password lies, and the spans are not to be relied on.
  std::string sUnreadable;
  // Whether something some reader may take for a password key occurs at all.
  bool bKeySeen = false;
};
logonDataPasswords findLogonDataPasswords(std::string_view sData);

// Whether the logon data of a desired name (what follows the facade's user name and password)
// holds a password property, or may hold one where it cannot be read for sure.
bool logonDataMayHoldPassword(std::string_view sDesiredName);

// Overwrites the whole buffer of s, also the bytes past its length, then empties it.
void wipeString(std::string& s);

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
