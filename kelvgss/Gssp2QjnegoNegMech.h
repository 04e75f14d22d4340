// One candidate mechanism of a negotiation as the negotiation tokens carry it: its identifier,
// state, reason, the statuses of its last failing call, its own token and, on the client, its
// security context. Also the named states and reasons the tokens use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelvgss/Gssp.h"
#include "kelvgss/GsspQop.h"
#include "kelvgss/Qjgss.h"
#include "kelvgss/QjgssStatus.h"

namespace kelvgss {

inline constexpr int NEG_MECH_STATE_INVALID = 0;
inline constexpr int NEG_MECH_STATE_AVAILABLE = 1;
inline constexpr int NEG_MECH_STATE_SELECTED = 2;
inline constexpr int NEG_MECH_STATE_REJECTED = 3;
inline constexpr int NEG_MECH_STATE_INVALID_LAST = 4;

inline constexpr int NEG_MECH_REASON_INVALID = 0;
inline constexpr int NEG_MECH_REASON_AVAILABLE = 1;
inline constexpr int NEG_MECH_REASON_GSSAPI_ERROR = 2;
inline constexpr int NEG_MECH_REASON_NOT_AVAIL_AT_CLIENT = 3;
inline constexpr int NEG_MECH_REASON_NOT_AVAIL_AT_SERVER = 4;
inline constexpr int NEG_MECH_REASON_DUE_TO_POLICY = 5;
inline constexpr int NEG_MECH_REASON_DUE_TO_RANK = 6;
inline constexpr int NEG_MECH_REASON_SSO_REQUIRED = 7;
inline constexpr int NEG_MECH_REASON_AUTH_ID_NOT_AVAIL = 8;
inline constexpr int NEG_MECH_REASON_AUTHORIZATION_REQUIRED = 9;
inline constexpr int NEG_MECH_REASON_INVALID_LAST = 10;

inline constexpr int NEG_STATE_INVALID = 0;
inline constexpr int NEG_STATE_COMPLETED = 1;
inline constexpr int NEG_STATE_INCOMPLETE = 2;
inline constexpr int NEG_STATE_REJECT = 3;
inline constexpr int NEG_STATE_REQUEST_MIC = 4;
inline constexpr int NEG_STATE_INVALID_LAST = 5;

// Tag numbers of a candidate element and of its fields.
inline constexpr std::uint8_t NEGMECH_TAG_NEGMECH = 0;
inline constexpr std::uint8_t NEGMECH_TAG_MECHTYPE = 0;
inline constexpr std::uint8_t NEGMECH_TAG_NEGMECHSTATE = 1;
inline constexpr std::uint8_t NEGMECH_TAG_NEGMECHREASON = 2;
inline constexpr std::uint8_t NEGMECH_TAG_GSSMAJORSTATUS = 3;
inline constexpr std::uint8_t NEGMECH_TAG_GSSMINORSTATUS = 4;
inline constexpr std::uint8_t NEGMECH_TAG_GSSMINORSTATUSTEXT = 5;
inline constexpr std::uint8_t NEGMECH_TAG_MECHTOKEN = 6;
inline constexpr std::uint8_t NEGMECH_TAG_SSOAUTHENTICATIONID = 7;
inline constexpr std::uint8_t NEGMECHLIST_TAG = 0;

// A failure of the negotiation codecs: the status with an error built from the cause text (or
// from the status text alone when there is none).
QjgssStatus qjnegoIntFormatStatus(std::uint32_t uMajor, std::uint32_t uMinor,
                                  std::string_view sCause = {});

// The contents of a status field: big-endian and minimal, with a leading zero octet when the
// top bit of the first significant octet is set (one to five octets).
std::vector<std::uint8_t> encodeStatusField(std::uint32_t uValue);
// Reads a status field; one to four octets, or five whose first is zero.
QjgssStatus decodeStatusField(std::span<const std::uint8_t> abyContent, std::uint32_t& uOut);

struct negMech {
  bool m_bIsMechTypeSet = false;
  std::string m_mechType;  // dotted text
  bool m_bIsMechStateSet = false;
  int m_nMechState = NEG_MECH_STATE_INVALID;
  bool m_bIsMechReasonSet = false;
  int m_nMechReason = NEG_MECH_REASON_INVALID;
  bool m_bIsMajorStatusSet = false;
  std::uint32_t m_uMajorStatus = 0;
  bool m_bIsMinorStatusSet = false;
  std::uint32_t m_uMinorStatus = 0;
  bool m_bIsMinorTextSet = false;
  std::string m_sMinorText;
  bool m_bIsMechToken = false;
  std::vector<std::uint8_t> m_abyMechToken;
  bool m_bIsSsoAuthID = false;
  std::string m_sSsoAuthID;
  std::unique_ptr<gssp> m_mechCtx;  // client side only
  bool m_bIsContextEstablished = false;
  // Client side only: the candidate's own last step returned major 0, so its exchange is done
  // even where its context waits for a confirmation it may never get.
  bool m_bOwnStepComplete = false;

  void setMechType(std::string sDottedOid);
  // Accepts 1 to 3; anything else fails and leaves the record as it was.
  QjgssStatus setNegMechState(int n);
  // Accepts 1 to 9; anything else fails and leaves the record as it was.
  QjgssStatus setNegMechReason(int n);
  void setMajorStatus(std::uint32_t u);
  void setMinorStatus(std::uint32_t u);
  void setMinorText(std::string s);
  void setMechToken(std::vector<std::uint8_t> aby);
  void setSsoAuthID(std::string s);
  // Records a failed call: the reason, both statuses and the first line of its error text.
  void recordFailure(const QjgssStatus& status);

  // The mechanism name: that of the context's record, else the one its identifier names.
  std::string getNegMechOidName() const;
  // The element's bytes; none for a record that is not available.
  std::vector<std::uint8_t> encodeNegMech() const;
  // Fills the record from one candidate element.
  QjgssStatus decodeNegMech(const asn1Value& element);
  std::string String() const;
};

// The first line of an error's text; empty for no error.
std::string firstErrorLine(const platform::Error& err);

}  // namespace kelvgss
