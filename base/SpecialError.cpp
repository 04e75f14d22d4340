/*
 * Folds a list of errors into one that has the first error's text and the known identities found
 * anywhere in the list. The table of known identities drives both passes, so an identity outside
 * it is not carried into a newly built error.
 */
#include "base/SpecialError.h"

#include <algorithm>

#include "base/ErrorUtil.h"

namespace kelvorinsql {

using platform::ErrorKind;

std::span<const ErrorKind> knownSpecialErrors() {
  static constexpr ErrorKind KNOWN[] = {ErrorKind::BadConnection, ErrorKind::EndOfData};
  return KNOWN;
}

Error makeSpecialError(std::string sMessage, std::vector<ErrorKind> aSpecial) {
  return Error::WithKinds(std::move(sMessage), std::move(aSpecial));
}

Error preserveSpecialError(const std::vector<Error>& aErrors) {
  if (aErrors.empty()) return Error();
  const Error& errFirst = aErrors.front();
  std::vector<ErrorKind> aHeld;
  for (ErrorKind kind : knownSpecialErrors()) {
    if (errFirst.Is(kind)) aHeld.push_back(kind);
  }
  std::vector<ErrorKind> aNeeded;
  for (std::size_t i = 1; i < aErrors.size(); ++i) {
    const Error& err = aErrors[i];
    if (!err) continue;
    for (ErrorKind kind : knownSpecialErrors()) {
      bool bKnown = std::find(aHeld.begin(), aHeld.end(), kind) != aHeld.end() ||
                    std::find(aNeeded.begin(), aNeeded.end(), kind) != aNeeded.end();
      if (!bKnown && err.Is(kind)) aNeeded.push_back(kind);
    }
  }
  // The first error goes back as it is unless a later one adds an identity: EndOfData followed by
  // BadConnection gives a new error listing both, in that order.
  if (aNeeded.empty()) return errFirst;
  aHeld.insert(aHeld.end(), aNeeded.begin(), aNeeded.end());
  return makeSpecialError(errFirst.Text(), std::move(aHeld));
}

}  // namespace kelvorinsql
