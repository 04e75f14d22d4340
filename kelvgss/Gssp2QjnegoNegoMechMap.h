// The candidate table of a negotiation token: candidate records keyed by the dotted text of
// their mechanism identifier, with a count that every put raises (replacements included).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Gssp2QjnegoNegMech.h"

namespace kelvgss {

class negMechHashTable {
 public:
  using Map = std::map<std::string, std::unique_ptr<negMech>, std::less<>>;

  // Stores the record under the identifier, replacing one stored there; the count rises in both
  // cases.
  void put(std::string sOid, std::unique_ptr<negMech> pRecord);
  negMech* get(std::string_view sOid) const;
  int size() const { return m_nCount; }
  bool empty() const { return m_nCount < 1; }

  // Every entry once, in the map's own order.
  Map::const_iterator begin() const { return m_map.begin(); }
  Map::const_iterator end() const { return m_map.end(); }

  // The contents of the list element: the available records' elements concatenated.
  std::vector<std::uint8_t> encodeNegMechList() const;
  // Decodes the children of a list element into the table; a failure stops at once and leaves
  // the records put so far.
  QjgssStatus decodeNegMechList(const asn1Value& list);

 private:
  Map m_map;
  int m_nCount = 0;
};

}  // namespace kelvgss
