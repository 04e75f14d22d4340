// The texts a log shows, for tests that look for secrets in it.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvtest {

// Every byte a log line or hex-dump block shows: the whole log first, then each dump block
// turned back into bytes.
inline std::vector<std::string> loggedTexts(const std::string& sOut) {
  std::vector<std::string> asTexts = {sOut};
  std::string sBlock;
  std::size_t nPos = 0;
  while (nPos < sOut.size()) {
    std::size_t nEnd = sOut.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = sOut.size();
    std::string_view sLine(sOut.data() + nPos, nEnd - nPos);
    nPos = nEnd + 1;
    bool bDumpLine = sLine.size() > 10 && sLine.substr(8, 2) == "  " &&
                     sLine.find_first_not_of("0123456789abcdef") == 8;
    if (!bDumpLine) {
      if (!sBlock.empty()) asTexts.push_back(std::exchange(sBlock, {}));
      continue;
    }
    std::string_view sHex = sLine.substr(10, 16 * 3 + 1);
    for (std::size_t i = 0; i + 1 < sHex.size(); ++i) {
      if (std::isxdigit(static_cast<unsigned char>(sHex[i])) &&
          std::isxdigit(static_cast<unsigned char>(sHex[i + 1]))) {
        sBlock.push_back(static_cast<char>(std::stoi(std::string(sHex.substr(i, 2)), nullptr, 16)));
        ++i;
      }
    }
  }
  if (!sBlock.empty()) asTexts.push_back(sBlock);
  return asTexts;
}

}  // namespace kvtest
