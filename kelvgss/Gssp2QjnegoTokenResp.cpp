/*
 * Writes a response token and reads one back. Encoding puts the candidate list and state first,
 * then the selected mechanism and policy flag if set, inside one constructed private element.
 * Decoding checks that outer element, then dispatches on each child's tag, filling the token as it
 * goes, and at the end demands that both list and state were met. Both directions use the
 * candidate table through its pointer, so it must not be null.
 */
#include "kelvgss/Gssp2QjnegoTokenResp.h"

#include "kelvgss/Alg.h"
#include "platform/Asn1.h"

namespace kelvgss {

namespace {

constexpr std::uint8_t kPrim = GSSP_TAG_PRIVATE;
constexpr std::uint8_t kCons = GSSP_TAG_PRIVATE | GSSP_TAG_COMPOUND;

QjgssStatus tagInvalid() { return qjnegoIntFormatStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_INVALID); }

}  // namespace

std::vector<std::uint8_t> negTokenResp::getNegMechSelectedAsBytes() const {
  // The identifier is kept as dotted text and converted only here; a failed conversion yields no
  // bytes, so encodeNegTokenResp would then write the selected field with empty content.
  auto oid = platform::asn1::ObjectIdentifierToContents(m_negMechSelected);
  return oid ? std::move(oid).value() : std::vector<std::uint8_t>();
}

std::vector<std::uint8_t> negTokenResp::encodeNegTokenResp() const {
  std::vector<std::uint8_t> abyBody;
  appendASN1Value(abyBody, kCons | NEGTOKENRESP_TAG_NEGMECHLIST, m_negMechHashTable->encodeNegMechList());
  const std::uint8_t abyState[1] = {static_cast<std::uint8_t>(m_nNegState)};
  appendASN1Value(abyBody, kPrim | NEGTOKENRESP_TAG_NEGSTATE, abyState);
  if (m_bIsNegMechSelected) {
    appendASN1Value(abyBody, kPrim | NEGTOKENRESP_TAG_MECHTYPESELECTED, getNegMechSelectedAsBytes());
  }
  if (m_bIsNegPolicyApplied) {
    const std::uint8_t abyPolicy[1] = {static_cast<std::uint8_t>(m_nNegPolicyApplied)};
    appendASN1Value(abyBody, kPrim | NEGTOKENRESP_TAG_NEGPOLICYAPPLIED, abyPolicy);
  }
  return makeASN1Value(kCons | NEGTOKENRESP_TAG, abyBody);
}

QjgssStatus negTokenResp::decodeNegTokenResp(std::span<const std::uint8_t> abyInput) {
  platform::Result<std::vector<asn1Value>> values = readASN1Values(abyInput);
  if (!values.ok()) return failureStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_INVALID, values.err());
  // The front() call below needs at least one value.
  if (values->empty()) return tagInvalid();
  const asn1Value& top = values->front();
  if (top.parent.uClass != platform::asn1::CLASS_PRIVATE || !top.parent.bConstructed ||
      top.parent.uTag != NEGTOKENRESP_TAG) {
    return tagInvalid();
  }
  bool bListFound = false;
  bool bStateFound = false;
  // Fields may come in any order, since presence is tracked by flags and checked after the loop. A
  // repeated state, selection or policy field overwrites the earlier one, while a repeated list
  // adds to the same table.
  for (const asn1Value& child : top.children) {
    const platform::asn1::RawElement& c = child.parent;
    if (c.uClass != platform::asn1::CLASS_PRIVATE) {
      return qjnegoIntFormatStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_INVALID_CLASS_TAG);
    }
    switch (c.uTag) {
      case NEGTOKENRESP_TAG_NEGMECHLIST: {
        if (!c.bConstructed) return tagInvalid();
        if (QjgssStatus status = m_negMechHashTable->decodeNegMechList(child); status.Major != GSS_S_COMPLETE) {
          return status;
        }
        bListFound = true;
        break;
      }
      case NEGTOKENRESP_TAG_NEGSTATE: {
        if (c.bConstructed) return tagInvalid();
        // A field without content counts as state 0, so the range check refuses it along with a
        // real 0 or anything from 5 up; 1 to 4 pass.
        const int nState = c.abyContent.empty() ? NEG_STATE_INVALID : c.abyContent[0];
        if (nState <= NEG_STATE_INVALID || nState >= NEG_STATE_INVALID_LAST) {
          return qjnegoIntFormatStatus(GSS_S_FAILURE, QJNEGO_ERR_INVALID_NEG_STATE);
        }
        m_nNegState = nState;
        bStateFound = true;
        break;
      }
      case NEGTOKENRESP_TAG_MECHTYPESELECTED: {
        if (c.bConstructed) return tagInvalid();
        // Decoded into a local first, so a malformed identifier leaves the selection and its flag
        // as they were.
        std::string sOid;
        if (QjgssStatus status = readASN1ObjectIdentifier(c.abyContent, sOid); status.Major != GSS_S_COMPLETE) {
          return status;
        }
        m_negMechSelected = std::move(sOid);
        m_bIsNegMechSelected = true;
        break;
      }
      case NEGTOKENRESP_TAG_NEGPOLICYAPPLIED: {
        // An empty flag has no octet to read.
        if (c.bConstructed || c.abyContent.empty()) return tagInvalid();
        m_nNegPolicyApplied = c.abyContent[0];
        m_bIsNegPolicyApplied = true;
        break;
      }
      // An unknown tag fails the whole decode instead of being skipped.
      default: return qjnegoIntFormatStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_INVALID_DECODE_TYPE);
    }
  }
  // Selection and policy are optional and have no such check.
  if (!bListFound) {
    return qjnegoIntFormatStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_NOT_FOUND,
                                 "Token Response mechanism list tag not found");
  }
  if (!bStateFound) {
    return qjnegoIntFormatStatus(GSS_S_FAILURE, QJGSS_ERR_ASN_TAG_NOT_FOUND,
                                 "Token Response mechanism state tag not found");
  }
  return {};
}

}  // namespace kelvgss
