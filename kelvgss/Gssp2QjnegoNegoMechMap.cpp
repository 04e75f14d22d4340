/*
 * Keeps candidate records ordered by identifier text and converts them to and from the contents of
 * a list element, leaving the bytes of a single candidate to negMech.
 */
#include "kelvgss/Gssp2QjnegoNegoMechMap.h"

namespace kelvgss {

void negMechHashTable::put(std::string sOid, std::unique_ptr<negMech> pRecord) {
  m_map.insert_or_assign(std::move(sOid), std::move(pRecord));
  ++m_nCount;
}

negMech* negMechHashTable::get(std::string_view sOid) const {
  auto it = m_map.find(sOid);
  return it == m_map.end() ? nullptr : it->second.get();
}

std::vector<std::uint8_t> negMechHashTable::encodeNegMechList() const {
  std::vector<std::uint8_t> aby;
  for (const auto& [sOid, pRecord] : m_map) {
    const std::vector<std::uint8_t> abyRecord = pRecord->encodeNegMech();
    aby.insert(aby.end(), abyRecord.begin(), abyRecord.end());
  }
  return aby;
}

QjgssStatus negMechHashTable::decodeNegMechList(const asn1Value& list) {
  for (const asn1Value& child : list.children) {
    auto pRecord = std::make_unique<negMech>();
    if (QjgssStatus status = pRecord->decodeNegMech(child); status.Major != GSS_S_COMPLETE) return status;
    // The key is copied out before the call because the record itself moves into put. Two children
    // with the same identifier leave one record, the later, yet raise the count by two.
    std::string sOid = pRecord->m_mechType;
    put(std::move(sOid), std::move(pRecord));
  }
  return {};
}

}  // namespace kelvgss
