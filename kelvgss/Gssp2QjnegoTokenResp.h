// A response negotiation token: what the server answers at every later step, and what the
// client sends back while the negotiation is incomplete.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelvgss/Gssp2QjnegoNegoMechMap.h"

namespace kelvgss {

inline constexpr std::uint8_t NEGTOKENRESP_TAG = 1;
inline constexpr std::uint8_t NEGTOKENRESP_TAG_NEGMECHLIST = 0;
inline constexpr std::uint8_t NEGTOKENRESP_TAG_NEGSTATE = 1;
inline constexpr std::uint8_t NEGTOKENRESP_TAG_MECHTYPESELECTED = 2;
inline constexpr std::uint8_t NEGTOKENRESP_TAG_NEGPOLICYAPPLIED = 3;

struct negTokenResp {
  int m_nNegState = NEG_STATE_INVALID;
  std::shared_ptr<negMechHashTable> m_negMechHashTable = std::make_shared<negMechHashTable>();
  bool m_bIsNegMechSelected = false;
  std::string m_negMechSelected;  // dotted text
  bool m_bIsNegPolicyApplied = false;
  int m_nNegPolicyApplied = 0;

  // The selected identifier's contents; empty when it cannot be encoded.
  std::vector<std::uint8_t> getNegMechSelectedAsBytes() const;
  std::vector<std::uint8_t> encodeNegTokenResp() const;
  // Fills the token (whose table the caller supplies empty) from the server's bytes. A failure
  // leaves it partly filled.
  QjgssStatus decodeNegTokenResp(std::span<const std::uint8_t> abyInput);
};

}  // namespace kelvgss
