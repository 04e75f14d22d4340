// The client's initial negotiation token: its candidate list, the negotiation state and the
// identities the server chooses a mechanism by.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelvgss/Gssp2QjnegoNegoMechMap.h"

namespace kelvgss {

inline constexpr std::uint8_t NEGTOKENINIT_TAG = 0;
inline constexpr std::uint8_t NEGTOKENINIT_TAG_NEGMECHLIST = 0;
inline constexpr std::uint8_t NEGTOKENINIT_TAG_NEGSTATE = 1;
inline constexpr std::uint8_t NEGTOKENINIT_TAG_AUTHENTICATIONID = 2;
inline constexpr std::uint8_t NEGTOKENINIT_TAG_ISSSO = 3;
inline constexpr std::uint8_t NEGTOKENINIT_TAG_USERNAME = 4;
inline constexpr std::uint8_t NEGTOKENINIT_TAG_PROFILENAME = 5;

struct negTokenInit {
  int m_nNegState = NEG_STATE_INVALID;
  std::shared_ptr<negMechHashTable> m_negMechHashTable = std::make_shared<negMechHashTable>();
  bool m_bIsAuthenticationIDSet = false;
  std::string m_sAuthenticationID;
  bool m_bIsSSOSet = false;
  int m_nIsSSO = 0;
  bool m_bIsUserNameSet = false;
  std::string m_sUserName;
  bool m_bIsProfilenameSet = false;
  std::string m_sProfileName;

  // Accepts 1 to 4.
  QjgssStatus setNegState(int n);
  std::vector<std::uint8_t> encodeNegTokenInit() const;
};

}  // namespace kelvgss
