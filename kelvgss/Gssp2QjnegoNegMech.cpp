/*
 * Turns one negotiation candidate into a tagged ASN.1 element and back, and holds what is known of
 * it: mechanism type, state, reason, statuses, token and context. Each setter stores a value and
 * raises a matching "is set" flag; the encoder consults the flags for the optional fields, and the
 * decoder uses them to check that the required ones arrived. The decoder goes through the same
 * setters, so peer input meets the same range checks as local values. Failures come back as a
 * status with the major code GSS_S_FAILURE.
 */
#include "kelvgss/Gssp2QjnegoNegMech.h"

#include "kelvgss/Alg.h"
#include "kelvgss/Mechanism.h"
#include "kelvgss/QjgssStatus.h"
#include "platform/Asn1.h"

namespace kelvgss {

namespace {

// A field's tag number is ORed into these class bits to form a single identifier octet, which
// works only for tag numbers that fit the low five bits. kCons marks an element that contains
// other elements.
constexpr std::uint8_t kPrim = GSSP_TAG_PRIVATE;
constexpr std::uint8_t kCons = GSSP_TAG_PRIVATE | GSSP_TAG_COMPOUND;

// The value is cut to its low eight bits, so callers must pass numbers from 0 to 255.
void appendOneOctet(std::vector<std::uint8_t>& aby, std::uint8_t uTag, int nValue) {
  const std::uint8_t abyValue[1] = {static_cast<std::uint8_t>(nValue)};
  appendASN1Value(aby, kPrim | uTag, abyValue);
}

// Returns a view, not a copy: the string must outlive the span and stay unmodified while it is
// used.
std::span<const std::uint8_t> textBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string textOf(std::span<const std::uint8_t> aby) { return {aby.begin(), aby.end()}; }

}  // namespace

// An empty cause leaves the error object default-constructed, so the status then carries just the
// two codes.
QjgssStatus qjnegoIntFormatStatus(std::uint32_t uMajor, std::uint32_t uMinor, std::string_view sCause) {
  platform::Error errCause;
  if (!sCause.empty()) errCause = platform::Error::New(std::string(sCause));
  return failureStatus(uMajor, uMinor, errCause);
}

// Writes the value big-endian in the fewest octets, as an ASN.1 INTEGER does: 0x000D0000 becomes
// 0D 00 00, and 0 becomes the single octet 00 because the shift stops at 0.
std::vector<std::uint8_t> encodeStatusField(std::uint32_t uValue) {
  std::vector<std::uint8_t> aby;
  int nShift = 24;
  while (nShift > 0 && ((uValue >> nShift) & 0xFF) == 0) nShift -= 8;
  // A leading octet with its top bit set would read as a negative INTEGER, so a zero goes before
  // it: 0x80 becomes 00 80, and 0x80000000 takes five octets.
  if (((uValue >> nShift) & 0x80) != 0) aby.push_back(0);
  for (; nShift >= 0; nShift -= 8) aby.push_back(static_cast<std::uint8_t>(uValue >> nShift));
  return aby;
}

// Reverses encodeStatusField. uOut is zeroed first, so a field refused for its width leaves 0
// there.
QjgssStatus decodeStatusField(std::span<const std::uint8_t> abyContent, std::uint32_t& uOut) {
  uOut = 0;
  // The sign octet must go before the width check, or values from 0x80000000 up, which are encoded
  // as 00 plus four octets, would be refused as too wide.
  if (abyContent.size() == 5 && abyContent[0] == 0) abyContent = abyContent.subspan(1);
  if (abyContent.size() > 4) {
    // Wider than 32 bits: the value cannot be a status, and cutting it would change it.
    return qjnegoIntFormatStatus(GSS_S_FAILURE, QJNEGO_ERR_INVALID_INPUT,
                                 "status field of " + std::to_string(abyContent.size()) + " octets");
  }
  QjgssStatus status = readASN1Uint32(abyContent, uOut);
  // Whatever codes the reader gave are replaced by this layer's invalid-input code; its error text
  // is kept if there is one.
  if (status.Major != GSS_S_COMPLETE) {
    return failureStatus(GSS_S_FAILURE, QJNEGO_ERR_INVALID_INPUT,
                         status.Err ? status.Err : platform::Error::New("empty status field"));
  }
  return {};
}

std::string firstErrorLine(const platform::Error& err) {
  if (!err) return {};
  std::string s = err.Text();
  if (std::size_t uEnd = s.find('\n'); uEnd != std::string::npos) s.resize(uEnd);
  return s;
}

void negMech::setMechType(std::string sDottedOid) {
  m_mechType = std::move(sDottedOid);
  m_bIsMechTypeSet = true;
}

// Both bounds are exclusive. A refused number leaves the earlier state and its flag untouched.
QjgssStatus negMech::setNegMechState(int n) {
  if (n <= NEG_MECH_STATE_INVALID || n >= NEG_MECH_STATE_INVALID_LAST) {
    return qjnegoIntFormatStatus(GSS_S_FAILURE, QJNEGO_ERR_INVALID_STATE, "NegMech state is invalid");
  }
  m_nMechState = n;
  m_bIsMechStateSet = true;
  return {};
}

QjgssStatus negMech::setNegMechReason(int n) {
  if (n <= NEG_MECH_REASON_INVALID || n >= NEG_MECH_REASON_INVALID_LAST) {
    return qjnegoIntFormatStatus(GSS_S_FAILURE, QJNEGO_ERR_INVALID_REASON, "NegMechReason is invalid");
  }
  m_nMechReason = n;
  m_bIsMechReasonSet = true;
  return {};
}

void negMech::setMajorStatus(std::uint32_t u) {
  m_uMajorStatus = u;
  m_bIsMajorStatusSet = true;
}

void negMech::setMinorStatus(std::uint32_t u) {
  m_uMinorStatus = u;
  m_bIsMinorStatusSet = true;
}

void negMech::setMinorText(std::string s) {
  m_sMinorText = std::move(s);
  m_bIsMinorTextSet = true;
}

void negMech::setMechToken(std::vector<std::uint8_t> aby) {
  m_abyMechToken = std::move(aby);
  m_bIsMechToken = true;
}

void negMech::setSsoAuthID(std::string s) {
  m_sSsoAuthID = std::move(s);
  m_bIsSsoAuthID = true;
}

// Copies a mechanism's failure into the fields that can be sent to the peer. The candidate's state
// is not changed here, and without an error object any earlier minor text stays.
void negMech::recordFailure(const QjgssStatus& status) {
  setNegMechReason(NEG_MECH_REASON_GSSAPI_ERROR);
  setMajorStatus(status.Major);
  setMinorStatus(status.Minor);
  if (status.Err) setMinorText(firstErrorLine(status.Err));
}

// A live context's own name takes precedence over the lookup by OID; with neither a context nor a
// type the name is empty.
std::string negMech::getNegMechOidName() const {
  if (m_mechCtx) return m_mechCtx->gsspGetMechInfo().mechName;
  if (m_bIsMechTypeSet) return std::string(mechNameForOid(m_mechType));
  return {};
}

std::vector<std::uint8_t> negMech::encodeNegMech() const {
  // A candidate in any other state yields no bytes at all, so its reason and statuses are not sent
  // either. Callers must expect an empty result.
  if (m_nMechState != NEG_MECH_STATE_AVAILABLE) return {};
  std::vector<std::uint8_t> abyBody;
  auto oid = platform::asn1::ObjectIdentifierToContents(m_mechType);
  appendASN1Value(abyBody, kPrim | NEGMECH_TAG_MECHTYPE,
                  oid ? std::span<const std::uint8_t>(*oid) : std::span<const std::uint8_t>());
  appendOneOctet(abyBody, NEGMECH_TAG_NEGMECHSTATE, m_nMechState);
  // From here on the flags decide, not the values: a status of 0 that was set is sent, while one
  // never set is left out.
  if (m_bIsMechReasonSet) appendOneOctet(abyBody, NEGMECH_TAG_NEGMECHREASON, m_nMechReason);
  if (m_bIsMajorStatusSet) {
    appendASN1Value(abyBody, kPrim | NEGMECH_TAG_GSSMAJORSTATUS, encodeStatusField(m_uMajorStatus));
  }
  if (m_bIsMinorStatusSet) {
    appendASN1Value(abyBody, kPrim | NEGMECH_TAG_GSSMINORSTATUS, encodeStatusField(m_uMinorStatus));
  }
  if (m_bIsMinorTextSet) appendASN1Value(abyBody, kPrim | NEGMECH_TAG_GSSMINORSTATUSTEXT, textBytes(m_sMinorText));
  if (m_bIsMechToken) appendASN1Value(abyBody, kPrim | NEGMECH_TAG_MECHTOKEN, m_abyMechToken);
  if (m_bIsSsoAuthID) appendASN1Value(abyBody, kPrim | NEGMECH_TAG_SSOAUTHENTICATIONID, textBytes(m_sSsoAuthID));
  // The wrapper comes last because its length depends on the finished body.
  return makeASN1Value(kCons | NEGMECH_TAG_NEGMECH, abyBody);
}

// Fills this object field by field and stops at the first bad one, leaving the earlier fields set.
// Nothing is reset at the start, so flags from a previous use would satisfy the required-field
// checks below; decode into a fresh object.
QjgssStatus negMech::decodeNegMech(const asn1Value& element) {
  const platform::asn1::RawElement& el = element.parent;
  if (el.uClass != platform::asn1::CLASS_PRIVATE || !el.bConstructed || el.uTag != NEGMECH_TAG_NEGMECH) {
    return qjnegoIntFormatStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_INVALID);
  }
  // Fields may come in any order, and a repeated one overwrites the value before it.
  for (const asn1Value& child : element.children) {
    const platform::asn1::RawElement& c = child.parent;
    // Fields must be primitive and of the private class. The upper bound on the tag also keeps
    // unknown higher numbers out of the default branch of the switch, which stores its content as
    // the SSO authentication ID.
    if (c.uClass != platform::asn1::CLASS_PRIVATE || c.bConstructed || c.uTag > NEGMECH_TAG_SSOAUTHENTICATIONID) {
      return qjnegoIntFormatStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_INVALID);
    }
    const std::span<const std::uint8_t> abyContent = c.abyContent;
    switch (c.uTag) {
      case NEGMECH_TAG_MECHTYPE: {
        std::string sOid;
        if (QjgssStatus status = readASN1ObjectIdentifier(abyContent, sOid); status.Major != GSS_S_COMPLETE) {
          return status;
        }
        setMechType(std::move(sOid));
        break;
      }
      case NEGMECH_TAG_NEGMECHSTATE: {
        // An empty field has no state to read; it counts as an invalid one.
        QjgssStatus status = setNegMechState(abyContent.empty() ? NEG_MECH_STATE_INVALID : abyContent[0]);
        if (status.Major != GSS_S_COMPLETE) return status;
        break;
      }
      case NEGMECH_TAG_NEGMECHREASON: {
        // An empty reason field is treated like an empty state field: it is mapped to the invalid
        // value, which the setter refuses.
        QjgssStatus status = setNegMechReason(abyContent.empty() ? NEG_MECH_REASON_INVALID : abyContent[0]);
        if (status.Major != GSS_S_COMPLETE) return status;
        break;
      }
      case NEGMECH_TAG_GSSMAJORSTATUS:
      case NEGMECH_TAG_GSSMINORSTATUS: {
        std::uint32_t u = 0;
        // Both statuses share one encoding, so the tag matters only when choosing the setter.
        if (QjgssStatus status = decodeStatusField(abyContent, u); status.Major != GSS_S_COMPLETE) return status;
        (c.uTag == NEGMECH_TAG_GSSMAJORSTATUS) ? setMajorStatus(u) : setMinorStatus(u);
        break;
      }
      case NEGMECH_TAG_GSSMINORSTATUSTEXT: setMinorText(textOf(abyContent)); break;
      case NEGMECH_TAG_MECHTOKEN: setMechToken({abyContent.begin(), abyContent.end()}); break;
      default: setSsoAuthID(textOf(abyContent)); break;
    }
  }
  // Presence can be judged only after the loop, since the order is free. Type and state are
  // required; the other fields may be missing.
  if (!m_bIsMechTypeSet) {
    return qjnegoIntFormatStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_NOT_FOUND, "Mechanism type tag not found");
  }
  if (!m_bIsMechStateSet) {
    return qjnegoIntFormatStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_NOT_FOUND, "Mechanism state tag not found");
  }
  return {};
}

// Builds a multi-line dump for diagnosis. Each flag is printed beside its value, so a default can
// be told from a value that was really set.
std::string negMech::String() const {
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  std::string s = "negMech " + getNegMechOidName() + "\n";
  s += "  MechTypeSet: " + flag(m_bIsMechTypeSet) + " MechType: " + m_mechType + "\n";
  s += "  MechStateSet: " + flag(m_bIsMechStateSet) + " MechState: " + std::to_string(m_nMechState) + "\n";
  s += "  MechReasonSet: " + flag(m_bIsMechReasonSet) + " MechReason: " + std::to_string(m_nMechReason) + "\n";
  s += "  MajorStatusSet: " + flag(m_bIsMajorStatusSet) + " MajorStatus: " + std::to_string(m_uMajorStatus) + "\n";
  s += "  MinorStatusSet: " + flag(m_bIsMinorStatusSet) + " MinorStatus: " + std::to_string(m_uMinorStatus) + "\n";
  s += "  MinorTextSet: " + flag(m_bIsMinorTextSet) + " MinorText: " + m_sMinorText + "\n";
  // The token is a credential of its mechanism; only its length is shown.
  s += "  MechTokenSet: " + flag(m_bIsMechToken) + " MechToken: " + std::to_string(m_abyMechToken.size()) + " bytes\n";
  s += "  SsoAuthIDSet: " + flag(m_bIsSsoAuthID) + " SsoAuthID: " + m_sSsoAuthID + "\n";
  s += "  MechCtx: " + pointerText(m_mechCtx.get()) + "\n";
  s += "  ContextEstablished: " + flag(m_bIsContextEstablished) + "\n";
  return s;
}

}  // namespace kelvgss
