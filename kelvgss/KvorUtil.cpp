/*
 * Builds and reads the fixed-layout headers and init message of context tokens, turns a peer's
 * accept token into keyed QOPs, and splits logon data into user, domain, password and extras. For
 * an accept token the order matters: kvorIntRetrieveHeadersV1 yields the lengths by which the next
 * two readers cut the key parts and the QOP block out of the same token, kvorComputeKeys takes
 * those key views to reach a secret, and kvorIntSetAlgCtx deals that secret out to the QOPs. For
 * logon data, readLogDataLayout finds positions only and kvorParseLogData turns them into strings.
 * No state is kept between calls: results travel through reference parameters beside a returned
 * status.
 */
#include "kelvgss/KvorUtil.h"

#include <openssl/crypto.h>

#include "base/ByteSliceUtil.h"
#include "base/Log.h"

namespace kelvgss {

namespace {

using platform::Error;

using kelvorinsql::getInt;
using kelvorinsql::getLong;
using kelvorinsql::putInt;
using kelvorinsql::putLong;

// The default argument for loc is evaluated where tokenFailure is called, so the status carries
// the failing caller's position. The functions that take no logger pass nullptr and get a status
// without going through one.
QjgssStatus tokenFailure(QjgssLogger* pLogger, std::uint32_t uMinor, const Error& errCause = {},
                         std::source_location loc = std::source_location::current()) {
  if (pLogger == nullptr) return failureStatus(GSS_S_FAILURE, uMinor, errCause, loc);
  return qjgssFailure(*pLogger, GSS_S_FAILURE, uMinor, errCause, loc);
}

// Wipes a buffer of key material when it goes out of scope.
struct wipeOnExit {
  // Held by reference, so the destructor wipes whatever the vector contains at scope exit, not
  // what it held when the guard was made. The vector must be declared before its guard, since
  // locals are destroyed in reverse order.
  std::vector<std::uint8_t>& aby;
  ~wipeOnExit() { OPENSSL_cleanse(aby.data(), aby.size()); }
};

}  // namespace

// --- Headers and init message ---

QjgssStatus kvorIntBuildTokenHdr(QjgssLogger& logger, std::uint8_t uVersion, std::uint8_t uMsgType,
                                 std::uint8_t uByteVar, std::uint32_t fCapabilities,
                                 std::uint8_t uReqFlags, std::uint32_t fQop,
                                 std::uint32_t uTokenLength, std::uint64_t uSeqNum,
                                 kvorTokenHeader& abyHeader) {
  QjgssTraceScope trace(logger, "kvorIntBuildTokenHdr");
  abyHeader.fill(0);
  // Both conditions are needed for the V3 layout. The capability alone leaves context messages in
  // the V1 layout, and the two message types without the capability get the V1 layout too.
  if ((fCapabilities & UNIQUEIVKEYEDMIC) != 0 &&
      (uMsgType == ENCRYPTMSG2 || uMsgType == SIGNATUREMSG2)) {
    if (uVersion != VERSION3) {
      debugLine(logger, [&] {
        return "kvorIntBuildTokenHdr: a V3 header was asked for with version " + std::to_string(uVersion);
      });
      return tokenFailure(&logger, KVOR_S_COMPLETE);
    }
    abyHeader[0] = VERSION3;
    abyHeader[1] = uMsgType;
    abyHeader[2] = uReqFlags;
    // The V3 layout has a single byte for the QOP, so only the low 8 bits of fQop are written.
    abyHeader[3] = static_cast<std::uint8_t>(fQop);
    putInt(&abyHeader[4], uTokenLength);
    // Fills bytes 8 to 15. The V1 layout uses bytes 8 to 12 for capabilities and flags instead, so
    // a reader must know the layout before it touches this half.
    putLong(&abyHeader[8], uSeqNum);
    return QjgssStatus{};
  }
  abyHeader[0] = uVersion;
  abyHeader[1] = uMsgType;
  abyHeader[2] = uByteVar;
  abyHeader[3] = CLIENT;
  putInt(&abyHeader[4], uTokenLength);
  // Bytes 8 to 11 carry capability bits only in the first message of each side's context exchange;
  // in other V1 headers they are zero.
  const bool bCarriesCapabilities =
      (uMsgType == INITCTXMSG || uMsgType == ACCEPTCTXMSG) && uByteVar == INITMSG;
  putInt(&abyHeader[8], bCarriesCapabilities ? fCapabilities : 0);
  abyHeader[12] = uReqFlags;
  return QjgssStatus{};
}

// The caller fills in the lengths and VerifyDHKeyFlag beforehand. The fields take 28 bytes, four
// single bytes and six 32-bit numbers, and the other 36 stay zero. The offsets must match those
// that kvorIntRetrieveHeadersV1 reads.
QjgssStatus kvorIntBuildInitMsg(QjgssLogger& logger, kvorInitMessage& initMsg,
                                std::array<std::uint8_t, KVOR_INIT_MESSAGE_LENGTH>& abyOut) {
  QjgssTraceScope trace(logger, "kvorIntBuildInitMsg");
  initMsg.MajorVersion = NemKelvGSSMajorVersion;
  initMsg.MinorVersion = NemKelvGSSMinorVersion;
  initMsg.MaintVersion = NemKelvGSSMaintVersion;
  initMsg.EfixVersion = NemKelvGSSEfixVersion;
  abyOut.fill(0);
  abyOut[0] = initMsg.MajorVersion;
  abyOut[1] = initMsg.MinorVersion;
  abyOut[2] = initMsg.MaintVersion;
  abyOut[3] = initMsg.EfixVersion;
  putInt(&abyOut[4], initMsg.PKeyLength);
  putInt(&abyOut[8], initMsg.GKeyLength);
  putInt(&abyOut[12], initMsg.PublicKeyLength);
  putInt(&abyOut[16], initMsg.VerifyDHKeyFlag);
  putInt(&abyOut[20], initMsg.CipherSuitesLength);
  putInt(&abyOut[24], initMsg.EncLogDataLength);
  return QjgssStatus{};
}

// --- Accept-token readers ---

QjgssStatus kvorIntRetrieveHeadersV1(ByteView abyToken, kvorV1TokenHeader& header,
                                     kvorInitMessage& initMsg) {
  // Both results are reset first and assigned only after every check has passed, so a failure
  // leaves them zeroed and not half filled.
  header = {};
  initMsg = {};
  // 16 + 64 = 80 bytes, which covers all fixed offsets read below. The variable-length parts
  // follow from byte 80 on.
  constexpr std::size_t kNeeded = KVOR_TOKEN_HEADER_LENGTH + KVOR_INIT_MESSAGE_LENGTH;
  if (abyToken.empty()) {
    return tokenFailure(nullptr, KVOR_S_COMPLETE, Error::New("the accept token is missing"));
  }
  if (abyToken.size() < kNeeded) {
    return tokenFailure(nullptr, KVOR_S_COMPLETE,
                        Error::New("unexpected EOF: the accept token holds " +
                                   std::to_string(abyToken.size()) + " bytes, fewer than " +
                                   std::to_string(kNeeded)));
  }
  const std::uint8_t* p = abyToken.data();
  kvorV1TokenHeader hdr;
  hdr.Version = p[0];
  hdr.MsgType = p[1];
  hdr.ByteVar = p[2];
  hdr.ClientOrServer = p[3];
  hdr.MsgLength = getInt(p + 4);
  hdr.FQop = getInt(p + 8);
  hdr.Flags = p[12];
  // VERSION2 is refused here. The stated length has to cover at least the 64-byte init message; it
  // is not compared with the token's real size, which the later readers check against the lengths
  // they use.
  if ((hdr.Version != VERSION1 && hdr.Version != VERSION3) || hdr.MsgType != ACCEPTCTXMSG ||
      hdr.MsgLength < KVOR_INIT_MESSAGE_LENGTH) {
    return tokenFailure(nullptr, KVOR_S_COMPLETE,
                        Error::New("the accept token header is not valid (version " +
                                   std::to_string(hdr.Version) + ", type " +
                                   std::to_string(hdr.MsgType) + ", length " +
                                   std::to_string(hdr.MsgLength) + ")"));
  }
  p += KVOR_TOKEN_HEADER_LENGTH;
  kvorInitMessage msg;
  msg.MajorVersion = p[0];
  msg.MinorVersion = p[1];
  msg.MaintVersion = p[2];
  msg.EfixVersion = p[3];
  msg.PKeyLength = getInt(p + 4);
  msg.GKeyLength = getInt(p + 8);
  msg.PublicKeyLength = getInt(p + 12);
  msg.VerifyDHKeyFlag = getInt(p + 16);
  msg.CipherSuitesLength = getInt(p + 20);
  msg.EncLogDataLength = getInt(p + 24);
  header = hdr;
  initMsg = msg;
  return QjgssStatus{};
}

// The parts lie back to back after the fixed 80 bytes. With lengths 128, 1 and 128, P starts at
// 80, G at 208 and the public key at 209, and the token must hold at least 337 bytes. The views
// stay valid only as long as the token's storage does.
QjgssStatus kvorIntRetrievePGAndPublicKeys(const kvorInitMessage& initMsg, ByteView abyToken,
                                           ByteView& abyP, ByteView& abyG, ByteView& abyPublicKey) {
  abyP = abyG = abyPublicKey = {};
  const std::uint64_t uStart = KVOR_TOKEN_HEADER_LENGTH + KVOR_INIT_MESSAGE_LENGTH;
  // The lengths come from the token and can each be close to 2^32, so they are added in 64 bits. A
  // 32-bit sum could wrap to a small number and pass the size check below.
  const std::uint64_t uEnd = uStart + std::uint64_t{initMsg.PKeyLength} + initMsg.GKeyLength +
                             initMsg.PublicKeyLength;
  if (abyToken.size() < uEnd) {
    return tokenFailure(nullptr, KVOR_S_COMPLETE,
                        Error::New("unexpected EOF: the accept token ends before its keys"));
  }
  abyP = abyToken.subspan(uStart, initMsg.PKeyLength);
  abyG = abyToken.subspan(uStart + initMsg.PKeyLength, initMsg.GKeyLength);
  abyPublicKey = abyToken.subspan(uStart + std::uint64_t{initMsg.PKeyLength} + initMsg.GKeyLength,
                                  initMsg.PublicKeyLength);
  return QjgssStatus{};
}

// The block follows the public key directly, so the same three lengths give its start: byte 337
// for lengths 128, 1 and 128. A CipherSuitesLength of 0 succeeds with an empty view.
QjgssStatus kvorIntRetrieveQOPs(const kvorInitMessage& initMsg, ByteView abyToken,
                                ByteView& abyQopBlock) {
  abyQopBlock = {};
  const std::uint64_t uStart = KVOR_TOKEN_HEADER_LENGTH + KVOR_INIT_MESSAGE_LENGTH +
                               std::uint64_t{initMsg.PKeyLength} + initMsg.GKeyLength +
                               initMsg.PublicKeyLength;
  if (abyToken.size() < uStart + initMsg.CipherSuitesLength) {
    return tokenFailure(nullptr, KVOR_S_COMPLETE,
                        Error::New("unexpected EOF: the accept token ends before its QOP block"));
  }
  abyQopBlock = abyToken.subspan(uStart, initMsg.CipherSuitesLength);
  return QjgssStatus{};
}

// --- Key exchange and key setup ---

QjgssStatus kvorComputeKeys(QjgssLogger& logger, algDHCtx& algDH, ByteView abyP, ByteView abyG,
                            ByteView abyPeerPublicKey, std::vector<std::uint8_t>& abyOwnPublicKey) {
  abyOwnPublicKey.clear();
  // Each step runs only if the one before it succeeded, and the order is fixed: the parameters are
  // needed to generate keys, and the own keys are needed to combine with the peer's public key.
  QjgssStatus status = algDH.storeKeys(logger, abyP, abyG);
  if (status.Major == ALG_SUCCESS) status = algDH.generateKeys(logger);
  if (status.Major == ALG_SUCCESS) status = algDH.generateSecret(logger, abyPeerPublicKey);
  if (status.Major == ALG_SUCCESS) status = algDH.getPublicKey(logger, abyOwnPublicKey);
  // The first failing step's Minor and Err are kept, while the major code becomes GSS_S_FAILURE.
  if (status.Major != ALG_SUCCESS) return tokenFailure(&logger, status.Minor, status.Err);
  return QjgssStatus{};
}

// Needs an algDH whose secret has been computed, as kvorComputeKeys does. The order of aQops
// decides which key bytes each entry gets. On a failure in the loop, the entries before the
// failing one keep the contexts they were given.
QjgssStatus kvorIntSetAlgCtx(QjgssLogger& logger, algDHCtx* pAlgDH, std::vector<algQOPEx>& aQops,
                             std::uint32_t uPeerCapabilities) {
  QjgssTraceScope trace(logger, "kvorIntSetAlgCtx");
  if (pAlgDH == nullptr) return tokenFailure(&logger, KVOR_ERR_ALG_NO_CONTEXT);
  std::vector<std::uint8_t> abySecret;
  // The guard covers each return below, the failures included, so the local copy of the secret is
  // wiped on every path.
  wipeOnExit wipe{abySecret};
  if (QjgssStatus status = pAlgDH->getSecretKey(logger, abySecret); status.Major != ALG_SUCCESS) {
    return tokenFailure(&logger, status.Minor, status.Err);
  }
  if ((uPeerCapabilities & ENHANCEDQOP) == 0) {
    return tokenFailure(&logger, KVOR_ERR_LEGACY_QOP_DISABLED);
  }
  if (aQops.empty()) return tokenFailure(&logger, KVOR_ERR_INVALID_NO_QOPS);

  const ByteView abyAll(abySecret);
  // Offset of the current QOP's key in the secret. Key sizes are in bits, so entries of 256 and
  // 128 bits take bytes 0 to 31 and 32 to 47, and a third would start at 48.
  std::size_t uStart = 0;
  for (std::size_t i = 0; i < aQops.size(); ++i) {
    algQOPEx& qop = aQops[i];
    algQOP& legacy = qop.legacyQOP;
    // The contexts have to be created first, because cipherCtx and digestCtx are dereferenced
    // further down.
    QjgssStatus status = newCipher(&legacy);
    if (status.Major == ALG_SUCCESS) status = newDigest(&legacy);
    if (status.Major != ALG_SUCCESS) return tokenFailure(&logger, status.Minor, status.Err);
    // Earlier entries have used up the secret. With 32 bytes and two 256-bit QOPs, the second
    // would start at 32 and fails here.
    if (abyAll.size() <= uStart) {
      debugLine(logger, [&] {
        return "kvorIntSetAlgCtx: the secret of " + std::to_string(abyAll.size()) +
               " bytes has no key left for QOP " + std::to_string(i);
      });
      return tokenFailure(&logger, KVOR_ERR_INT_FAILURE);
    }
    const ByteView abyRest = abyAll.subspan(uStart);
    // Cipher and digest are keyed from the same position, so one QOP uses up one slice of the
    // secret and not two.
    status = legacy.cipherCtx->aesInitializeCipher(logger, legacy, abyRest);
    std::uint32_t uKeyLen = 0;
    if (status.Major == ALG_SUCCESS) {
      status = legacy.digestCtx->setKeyInDigestCtx(logger, legacy, abyRest, uKeyLen);
    }
    // hashKey is the digest of this QOP's own key bytes. It needs uKeyLen, so setKeyInDigestCtx
    // has to run before it, and it is set only when the peer has the capability.
    if (status.Major == ALG_SUCCESS && (uPeerCapabilities & UNIQUEIVKEYEDMIC) != 0) {
      status = legacy.digestCtx->generateDigest(logger, abyRest.first(uKeyLen), qop.hashKey);
    }
    if (status.Major != ALG_SUCCESS) return tokenFailure(&logger, status.Minor, status.Err);
    debugLine(logger, [&] {
      return "kvorIntSetAlgCtx: QOP " + std::to_string(i) + " keyed: cipher " +
             std::to_string(legacy.cipher) + ", digest " + std::to_string(legacy.digest) +
             ", key size " + std::to_string(legacy.keySize) + ", mode " +
             std::to_string(legacy.mode) + ", key bytes " + std::to_string(uStart) + " to " +
             std::to_string(uStart + legacy.keySize / 8 - 1);
    });
    uStart += legacy.keySize / 8;
  }
  return QjgssStatus{};
}

// --- Header accessors ---

namespace {

// Shared by the accessors below. The location it passes on is its own and not the accessor's,
// because tokenFailure is called from here.
QjgssStatus shortHeader() {
  return tokenFailure(nullptr, KVOR_S_COMPLETE,
                      Error::New("a token header needs " + std::to_string(KVOR_TOKEN_HEADER_LENGTH) +
                                 " bytes"));
}

}  // namespace

QjgssStatus kvorIntSetMsgLength(std::uint32_t uLength, std::span<std::uint8_t> abyHeader) {
  if (abyHeader.size() < KVOR_TOKEN_HEADER_LENGTH) return shortHeader();
  // Bytes 4 to 7 hold the length in both layouts, so no version check is needed.
  putInt(&abyHeader[4], uLength);
  return QjgssStatus{};
}

QjgssStatus kvorIntGetFlags(ByteView abyHeader, std::uint8_t& uFlags) {
  // Set before the size check, so a failed call leaves 0 and not the caller's old value. The other
  // getters do the same.
  uFlags = 0;
  if (abyHeader.size() < KVOR_TOKEN_HEADER_LENGTH) return shortHeader();
  uFlags = abyHeader[0] == VERSION3 ? abyHeader[2] : abyHeader[12];
  return QjgssStatus{};
}

QjgssStatus kvorIntGetVersion(ByteView abyHeader, std::uint32_t& uVersion) {
  uVersion = 0;
  if (abyHeader.size() < KVOR_TOKEN_HEADER_LENGTH) return shortHeader();
  uVersion = abyHeader[0];
  return QjgssStatus{};
}

QjgssStatus kvorIntGetMsgType(ByteView abyHeader, std::uint32_t& uMsgType) {
  uMsgType = 0;
  if (abyHeader.size() < KVOR_TOKEN_HEADER_LENGTH) return shortHeader();
  uMsgType = abyHeader[1];
  return QjgssStatus{};
}

// Does not look at the layout. The result is a sequence number only for a header in the V3 layout;
// in a V1 header the same bytes hold capabilities and flags.
QjgssStatus kvorIntGetSequenceNumber(ByteView abyHeader, std::uint64_t& uSeqNum) {
  uSeqNum = 0;
  if (abyHeader.size() < KVOR_TOKEN_HEADER_LENGTH) return shortHeader();
  uSeqNum = getLong(&abyHeader[8]);
  return QjgssStatus{};
}

QjgssStatus kvorIntGetQOP(ByteView abyHeader, std::uint32_t& uQop) {
  uQop = 0;
  if (abyHeader.size() < KVOR_TOKEN_HEADER_LENGTH) return shortHeader();
  // The message type picks the field here, whereas kvorIntGetFlags goes by the version byte. The
  // two types with a number suffix keep the QOP in byte 3, the others have a 32-bit field at byte
  // 8.
  uQop = (abyHeader[1] == ENCRYPTMSG2 || abyHeader[1] == SIGNATUREMSG2) ? abyHeader[3]
                                                                         : getInt(&abyHeader[8]);
  return QjgssStatus{};
}

// --- Logon-data grammar ---

bool isLogDataBlank(char c) {
  // Where plain char is signed, a byte such as 0xC3 is negative and would pass the test for 0x20
  // or less. Without the cast, non-ASCII text would count as blanks.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Quoted text with every pair of double quotes read as one double quote.
std::string resolveQuotePairs(std::string_view s) {
  std::string sOut;
  sOut.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    sOut += s[i];
    // Skips the second quote of a pair, so that it cannot start another pair: four quotes give
    // two, not one. A quote without a partner is copied as it is.
    if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
  }
  return sOut;
}

// The password's escapes: \b, \n and \t, and a backslash before any other character gives that
// character; a trailing backslash stays.
std::string resolveEscapes(std::string_view s) {
  std::string sOut;
  sOut.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      sOut += s[i];
      continue;
    }
    // Takes the escaped character together with its backslash, so it is not looked at again. Two
    // backslashes and an n give one backslash and an n, not a line break.
    const char c = s[++i];
    sOut += c == 'b' ? '\b' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return sOut;
}

std::size_t skipBlanks(std::string_view s, std::size_t i, std::size_t uEnd) {
  while (i < uEnd && isLogDataBlank(s[i])) ++i;
  return i;
}

}  // namespace

// For the text "a""b" with uPastQuote 1, the quote at 2 is followed by another, so the search goes
// on at 4 and returns 5. For "" it returns 1, an empty quoted part.
long findCloseQuote(std::string_view sInput, std::size_t uPastQuote, char cQuote) {
  std::size_t uFrom = uPastQuote;
  while (uFrom < sInput.size()) {
    const std::size_t uQuote = sInput.find(cQuote, uFrom);
    if (uQuote == npos) return -1;
    // The end of the input is tested first, which keeps the look at the next character in bounds
    // and lets a quote in the last place close the part.
    if (uQuote + 1 == sInput.size() || sInput[uQuote + 1] != cQuote) {
      return static_cast<long>(uQuote);
    }
    uFrom = uQuote + 2;
  }
  return -1;
}

// uValue may equal the input's size, as for a key with nothing after its "=". The result is then
// the size itself, an empty value and not an error.
std::size_t logDataValueEnd(std::string_view sInput, std::size_t uValue, bool bSingleQuotes) {
  if (uValue < sInput.size() && (sInput[uValue] == '"' || (bSingleQuotes && sInput[uValue] == '\''))) {
    const long nClose = findCloseQuote(sInput, uValue + 1, sInput[uValue]);
    return nClose < 0 ? npos : static_cast<std::size_t>(nClose) + 1;
  }
  const std::size_t uBlank = sInput.find(' ', uValue);
  return uBlank == npos ? sInput.size() : uBlank;
}

// For "bob@corp@@pw" k=v with the quotes written and k a known key, the principal runs from 0 to
// 14, uAtAt is 9, and the one item has uKey 15, uValue 17 and uEnd 18.
logDataLayout readLogDataLayout(std::string_view sInput, const logDataKeyMatcher& keyAt) {
  logDataLayout out;
  std::size_t uEnd = sInput.size();
  while (uEnd > 0 && isLogDataBlank(sInput[uEnd - 1])) --uEnd;
  // Only the tail is cut off. The front stays in place so that positions in sText are also
  // positions in sInput.
  const std::string_view sText = sInput.substr(0, uEnd);
  out.uEnd = uEnd;
  const std::size_t uStart = skipBlanks(sText, 0, uEnd);
  out.uPrincipal = out.uPrincipalEnd = uStart;
  // Empty or all-blank input is a success with an empty principal and no items, since uMinor stays
  // 0.
  if (uStart == uEnd) return out;

  // The principal: quoted, absent (the text starts with a key), or up to a blank.
  std::size_t i = uStart;
  if (sText[uStart] == '"') {
    const std::size_t uClose = logDataValueEnd(sText, uStart);
    out.bQuotedPrincipal = true;
    // Even without a closing quote the "@@" is looked up, so a reader of the layout can still tell
    // where a password begins in the broken text.
    if (uClose == npos) {
      out.uPrincipalEnd = uEnd;
      out.uAtAt = sText.find("@@", uStart + 1);
      out.uMinor = KVOR_INVALID_ARGUMENT;
      out.uStop = uStart;
      return out;
    }
    out.uPrincipalEnd = uClose;
    // A quote pair cannot join two "@" signs, so the split point is the same before and after
    // the pairs are resolved.
    const std::size_t uAtAt = sText.substr(0, uClose - 1).find("@@", uStart + 1);
    out.uAtAt = uAtAt;
    // When the text opens with a key, this branch is skipped: the principal stays empty and i
    // remains at uStart, so the loop below reads that key as the first item.
    i = uClose;
  } else if (keyAt(sText.substr(uStart)) == 0) {
    out.uPrincipalEnd = logDataValueEnd(sText, uStart);
    out.uAtAt = sText.substr(0, out.uPrincipalEnd).find("@@", uStart);
    i = out.uPrincipalEnd;
  }

  // The extras: key=value, each value quoted or up to a blank.
  for (i = skipBlanks(sText, i, uEnd); i < uEnd; i = skipBlanks(sText, i, uEnd)) {
    const std::size_t uKeyLength = keyAt(sText.substr(i));
    // The rest of a bare value or principal that contained a space also ends up here, because the
    // space ended it and the next word is expected to be a key.
    if (uKeyLength == 0) {
      out.uMinor = KVOR_LDAP_ERR_UNKNOWN_PROPERTY;
      out.uStop = i;
      return out;
    }
    logDataItem item;
    item.uKey = i;
    item.uValue = i + uKeyLength;
    item.uEnd = logDataValueEnd(sText, item.uValue);
    if (item.uEnd == npos) {
      out.uMinor = KVOR_INVALID_ARGUMENT;
      out.uStop = i;
      return out;
    }
    out.aItems.push_back(item);
    i = item.uEnd;
  }
  return out;
}

// The results are cleared first and filled only after all error returns, so a failure leaves them
// empty.
QjgssStatus kvorParseLogData(QjgssLogger& logger, std::string_view sInput,
                             std::span<const std::string> asExtraKeys, std::string& sUser,
                             std::string& sDomain, std::string& sPassword,
                             std::map<std::string, std::string>& mapExtra) {
  QjgssTraceScope trace(logger, "kvorParseLogData");
  sUser.clear();
  sDomain.clear();
  sPassword.clear();
  mapExtra.clear();
  // A requested key is compared as written, "=" right after it.
  auto keyAt = [&](std::string_view sText) -> std::size_t {
    for (const std::string& sKey : asExtraKeys) {
      // The size test keeps the index in range. Checking for "=" right after the key stops a
      // requested key "ab" from matching the text "abc=1".
      if (sText.size() > sKey.size() && sText.starts_with(sKey) && sText[sKey.size()] == '=') return sKey.size() + 1;
    }
    return 0;
  };
  const logDataLayout layout = readLogDataLayout(sInput, keyAt);
  // The position alone is not enough: in k="v the principal is empty at 0 and the unclosed item
  // also stops at 0. bQuotedPrincipal tells the two cases apart.
  if (layout.uMinor == KVOR_INVALID_ARGUMENT && layout.uStop == layout.uPrincipal && layout.bQuotedPrincipal) {
    debugLine(logger, [] {
      return std::string(
          "Initial token containing User Principal Name (UPN) and password was started but not "
          "terminated by a double-quote character");
    });
    return tokenFailure(&logger, KVOR_INVALID_ARGUMENT);
  }
  if (layout.uMinor == KVOR_INVALID_ARGUMENT) {
    // The reading stopped at an item whose key had already matched, so the length is not 0 here
    // and taking off 1 for the "=" cannot wrap.
    const std::size_t uKeyLength = keyAt(sInput.substr(layout.uStop));
    const std::string sKey(sInput.substr(layout.uStop, uKeyLength - 1));
    debugLine(logger, [&] {
      return "Property " + sKey + " value was started but not terminated by a double-quote character";
    });
    return tokenFailure(&logger, KVOR_INVALID_ARGUMENT);
  }
  if (layout.uMinor == KVOR_LDAP_ERR_UNKNOWN_PROPERTY) {
    // The unknown text is part of the logon data and may be a piece of an unquoted password,
    // so the line shows only that there was one.
    debugLine(logger, [] { return "Unexpected property " + std::string(kelvorinsql::SECRET_MASK); });
    return tokenFailure(&logger, KVOR_LDAP_ERR_UNKNOWN_PROPERTY);
  }

  const std::string_view sWritten = sInput.substr(layout.uPrincipal, layout.uPrincipalEnd - layout.uPrincipal);
  // A quoted principal that got this far has both its quotes, so its length is at least 2 and the
  // subtraction cannot wrap.
  std::string sPrincipal = layout.bQuotedPrincipal ? resolveQuotePairs(sWritten.substr(1, sWritten.size() - 2))
                                                   : std::string(sWritten);
  // The password is split off before the search for a single "@", since it may contain that sign
  // itself: bob@corp@@p@ss gives bob, corp and p@ss. The first "@@" counts, and escapes are
  // resolved only in the password.
  if (const std::size_t uAt2 = sPrincipal.find("@@"); uAt2 != std::string::npos) {
    sPassword = resolveEscapes(std::string_view(sPrincipal).substr(uAt2 + 2));
    // Must come before erase, which shortens the string without clearing the characters that it
    // drops.
    OPENSSL_cleanse(sPrincipal.data() + uAt2, sPrincipal.size() - uAt2);
    sPrincipal.erase(uAt2);
  }
  // The first "@" divides the two, so a@b@c gives user a and domain b@c. Without one, the whole
  // text is the user and the domain stays empty.
  if (const std::size_t uAt = sPrincipal.find('@'); uAt != std::string::npos) {
    sUser = sPrincipal.substr(0, uAt);
    sDomain = sPrincipal.substr(uAt + 1);
  } else {
    sUser = std::move(sPrincipal);
  }

  for (const logDataItem& item : layout.aItems) {
    const std::string_view sValue = sInput.substr(item.uValue, item.uEnd - item.uValue);
    std::string sKey(sInput.substr(item.uKey, item.uValue - item.uKey - 1));
    // A key given twice keeps its last value. A value that opens with a double quote is known to
    // be closed here, so cutting one character from each end is in range.
    mapExtra[std::move(sKey)] = !sValue.empty() && sValue.front() == '"'
                                    ? resolveQuotePairs(sValue.substr(1, sValue.size() - 2))
                                    : std::string(sValue);
  }
  return QjgssStatus{};
}

}  // namespace kelvgss
