/*
 * Builds the bytes of the client's first token from fields the caller has filled in. The candidate
 * list and the state are written in every case, the identities only when their flag is set, and
 * the finished body is wrapped in one constructed private element.
 */
#include "kelvgss/Gssp2QjnegoTokenInit.h"

namespace kelvgss {

namespace {

constexpr std::uint8_t kPrim = GSSP_TAG_PRIVATE;
constexpr std::uint8_t kCons = GSSP_TAG_PRIVATE | GSSP_TAG_COMPOUND;

// The result only borrows the string's bytes, so the string must outlive its use.
std::span<const std::uint8_t> textBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

QjgssStatus negTokenInit::setNegState(int n) {
  if (n <= NEG_STATE_INVALID || n >= NEG_STATE_INVALID_LAST) {
    return qjnegoIntFormatStatus(GSS_S_FAILURE, QJNEGO_ERR_INVALID_STATE, "Neg state is invalid");
  }
  // Reached only for 1 to 4, so a refused value such as 5 leaves the earlier state in place.
  m_nNegState = n;
  return {};
}

std::vector<std::uint8_t> negTokenInit::encodeNegTokenInit() const {
  std::vector<std::uint8_t> abyBody;
  appendASN1Value(abyBody, kCons | NEGTOKENINIT_TAG_NEGMECHLIST, m_negMechHashTable->encodeNegMechList());
  const std::uint8_t abyState[1] = {static_cast<std::uint8_t>(m_nNegState)};
  appendASN1Value(abyBody, kPrim | NEGTOKENINIT_TAG_NEGSTATE, abyState);
  // The flag decides, not the text: a set but empty identity still goes out as an element without
  // content.
  if (m_bIsAuthenticationIDSet) {
    appendASN1Value(abyBody, kPrim | NEGTOKENINIT_TAG_AUTHENTICATIONID, textBytes(m_sAuthenticationID));
  }
  if (m_bIsSSOSet) {
    const std::uint8_t abySso[1] = {static_cast<std::uint8_t>(m_nIsSSO)};
    appendASN1Value(abyBody, kPrim | NEGTOKENINIT_TAG_ISSSO, abySso);
  }
  if (m_bIsUserNameSet) appendASN1Value(abyBody, kPrim | NEGTOKENINIT_TAG_USERNAME, textBytes(m_sUserName));
  if (m_bIsProfilenameSet) {
    appendASN1Value(abyBody, kPrim | NEGTOKENINIT_TAG_PROFILENAME, textBytes(m_sProfileName));
  }
  return makeASN1Value(kCons | NEGTOKENINIT_TAG, abyBody);
}

}  // namespace kelvgss
