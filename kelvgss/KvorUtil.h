// The token layer that the own Diffie-Hellman mechanisms (QJ2, LDAP, JWT) share: the protection
// state of a context, the 16-byte token headers and their accessors, the 64-byte init message,
// the readers of the server's accept token, the Diffie-Hellman exchange and the keying of every
// negotiated QOP from its secret; and the grammar of the logon data that the Kerberos mechanism
// splits into a principal and extra properties.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Alg.h"
#include "kelvgss/AlgDH.h"
#include "kelvgss/Qjgss.h"
#include "kelvgss/Qop.h"

namespace kelvgss {

inline constexpr std::size_t KVOR_TOKEN_HEADER_LENGTH = 16;
inline constexpr std::size_t KVOR_INIT_MESSAGE_LENGTH = 64;

// Header versions.
inline constexpr std::uint8_t VERSION1 = 1;
inline constexpr std::uint8_t VERSION2 = 2;
inline constexpr std::uint8_t VERSION3 = 3;
// Message types.
inline constexpr std::uint8_t INITCTXMSG = 1;
inline constexpr std::uint8_t ACCEPTCTXMSG = 2;
inline constexpr std::uint8_t ENCRYPTMSG = 3;
inline constexpr std::uint8_t SIGNATUREMSG = 4;
inline constexpr std::uint8_t LOGINMSG = 5;
inline constexpr std::uint8_t ENCRYPTMSG2 = 7;
inline constexpr std::uint8_t SIGNATUREMSG2 = 8;
// Message variants.
inline constexpr std::uint8_t INITMSG = 1;
inline constexpr std::uint8_t CONTMSG = 2;
inline constexpr std::uint8_t KEYMSG = 3;
inline constexpr std::uint8_t CONFMSG = 4;
inline constexpr std::uint8_t LOGDATAMSG = 5;
inline constexpr std::uint8_t NOTAPPLICABLE = 255;
inline constexpr std::uint8_t CLIENT = 0;

// Capability bits exchanged in the first context tokens.
inline constexpr std::uint32_t NOCAPABILITIES = 0;
inline constexpr std::uint32_t UNIQUEIVKEYEDMIC = 0x1;
inline constexpr std::uint32_t LOGDATA = 0x2;
inline constexpr std::uint32_t ENHANCEDQOP = 0x4;
inline constexpr std::uint32_t ELIMINATETOKEN = 0x8;
inline constexpr std::uint32_t ASN1WRAPTOKEN = 0x10;
inline constexpr std::uint32_t EXPIMPORTCRED = 0x20;
inline constexpr std::uint32_t DHCIBYPASS = 0x80000000;

// The protection state of an own-mechanism context.
struct confInteg {
  algDHCtx algDH;
  std::vector<algQOPEx> algQopEx;  // the server's selection; a QOP's index is its number
  std::uint64_t mySeqNum = 0;
  std::uint64_t peerSeqNum = 0;
  std::uint32_t cbPKeySize = 0;
  bool conf = false;
  bool integ = false;
  bool verifyDHKey = false;
  bool replay = false;
  bool sequence = false;
  bool deleg = false;
  bool mutual = false;
  bool protReady = false;
};

// The credential of an own mechanism.
struct kvorCred {
  std::string principalName;
  std::uint32_t lifeTime = 0;
  int credUsage = 0;
};

struct kvorV1TokenHeader {
  std::uint8_t Version = 0;
  std::uint8_t MsgType = 0;
  std::uint8_t ByteVar = 0;
  std::uint8_t ClientOrServer = 0;
  std::uint32_t MsgLength = 0;
  std::uint32_t FQop = 0;
  std::uint8_t Flags = 0;
};

struct kvorV3TokenHeader {
  std::uint8_t Version = 0;
  std::uint8_t MsgType = 0;
  std::uint8_t Flags = 0;
  std::uint8_t FQop = 0;
  std::uint32_t UlMsgLength = 0;
  std::uint64_t SeqNum = 0;
};

struct kvorInitMessage {
  std::uint8_t MajorVersion = 0;
  std::uint8_t MinorVersion = 0;
  std::uint8_t MaintVersion = 0;
  std::uint8_t EfixVersion = 0;
  std::uint32_t PKeyLength = 0;
  std::uint32_t GKeyLength = 0;
  std::uint32_t PublicKeyLength = 0;
  std::uint32_t VerifyDHKeyFlag = 0;
  std::uint32_t CipherSuitesLength = 0;
  std::uint32_t EncLogDataLength = 0;
};

using kvorTokenHeader = std::array<std::uint8_t, KVOR_TOKEN_HEADER_LENGTH>;

// A 16-byte header: the V3 layout for ENCRYPTMSG2 and SIGNATUREMSG2 when the capabilities carry
// UNIQUEIVKEYEDMIC, else the V1 layout (which carries no QOP number and no sequence number).
QjgssStatus kvorIntBuildTokenHdr(QjgssLogger& logger, std::uint8_t uVersion, std::uint8_t uMsgType,
                                 std::uint8_t uByteVar, std::uint32_t fCapabilities,
                                 std::uint8_t uReqFlags, std::uint32_t fQop,
                                 std::uint32_t uTokenLength, std::uint64_t uSeqNum,
                                 kvorTokenHeader& abyHeader);
// The 64-byte init message; sets the record's four version fields first.
QjgssStatus kvorIntBuildInitMsg(QjgssLogger& logger, kvorInitMessage& initMsg,
                                std::array<std::uint8_t, KVOR_INIT_MESSAGE_LENGTH>& abyOut);

// Readers of the server's accept token. The byte results are views into the token.
QjgssStatus kvorIntRetrieveHeadersV1(ByteView abyToken, kvorV1TokenHeader& header,
                                     kvorInitMessage& initMsg);
QjgssStatus kvorIntRetrievePGAndPublicKeys(const kvorInitMessage& initMsg, ByteView abyToken,
                                           ByteView& abyP, ByteView& abyG, ByteView& abyPublicKey);
QjgssStatus kvorIntRetrieveQOPs(const kvorInitMessage& initMsg, ByteView abyToken,
                                ByteView& abyQopBlock);

// The exchange: stores P and G, draws the keys, computes the secret; gives the own public key.
QjgssStatus kvorComputeKeys(QjgssLogger& logger, algDHCtx& algDH, ByteView abyP, ByteView abyG,
                            ByteView abyPeerPublicKey, std::vector<std::uint8_t>& abyOwnPublicKey);
// Keys every QOP of the list from consecutive slices of the secret.
QjgssStatus kvorIntSetAlgCtx(QjgssLogger& logger, algDHCtx* pAlgDH,
                             std::vector<algQOPEx>& aQops, std::uint32_t uPeerCapabilities);

// Header accessors; each needs at least 16 bytes.
QjgssStatus kvorIntSetMsgLength(std::uint32_t uLength, std::span<std::uint8_t> abyHeader);
QjgssStatus kvorIntGetFlags(ByteView abyHeader, std::uint8_t& uFlags);
QjgssStatus kvorIntGetVersion(ByteView abyHeader, std::uint32_t& uVersion);
QjgssStatus kvorIntGetMsgType(ByteView abyHeader, std::uint32_t& uMsgType);
QjgssStatus kvorIntGetSequenceNumber(ByteView abyHeader, std::uint64_t& uSeqNum);
QjgssStatus kvorIntGetQOP(ByteView abyHeader, std::uint32_t& uQop);

// The logon data split into a principal (user, domain, password) and the requested extras.
QjgssStatus kvorParseLogData(QjgssLogger& logger, std::string_view sInput,
                             std::span<const std::string> asExtraKeys, std::string& sUser,
                             std::string& sDomain, std::string& sPassword,
                             std::map<std::string, std::string>& mapExtra);

// Where the parts of logon data lie as the grammar reads it; every position is one of the input.
// kvorParseLogData builds its results from this reading, and the readers that must agree with it
// on where a password lies use the same one.
struct logDataItem {
  std::size_t uKey = 0;    // the key
  std::size_t uValue = 0;  // just past its "="
  std::size_t uEnd = 0;    // past the value (past its closing quote when quoted)
};
struct logDataLayout {
  // The principal as written, its quotes included; empty when the data opens with a key.
  std::size_t uPrincipal = 0;
  std::size_t uPrincipalEnd = 0;
  bool bQuotedPrincipal = false;
  // The principal's "@@", npos when it holds none.
  std::size_t uAtAt = std::string_view::npos;
  std::vector<logDataItem> aItems;
  // Why the reading stopped (KVOR_INVALID_ARGUMENT: a quote that never closes,
  // KVOR_LDAP_ERR_UNKNOWN_PROPERTY: text that opens with no key), 0 when it read everything; and
  // where: the unclosed principal's quote, or the item that could not be read.
  std::uint32_t uMinor = 0;
  std::size_t uStop = std::string_view::npos;
  // The end of the trimmed data.
  std::size_t uEnd = 0;
};
// The length of a key and its "=" at the start of a text, 0 when the text opens with no key.
using logDataKeyMatcher = std::function<std::size_t(std::string_view sText)>;
logDataLayout readLogDataLayout(std::string_view sInput, const logDataKeyMatcher& keyAt);

// The index of the double quote that closes a quoted part opened just before uPastQuote (a pair
// of double quotes stands for one quote inside it); -1 when there is none. cQuote names another
// quote character for readers that also take single quotes.
long findCloseQuote(std::string_view sInput, std::size_t uPastQuote, char cQuote = '"');
// Where a property value that starts at uValue ends, as kvorParseLogData reads it: just past the
// closing quote of a value that opens with a double quote (or, with bSingleQuotes, a single
// one), npos when that quote never closes; else at the next 0x20 or the end. Only 0x20 ends a
// bare value or principal: the other blanks stay inside it.
std::size_t logDataValueEnd(std::string_view sInput, std::size_t uValue, bool bSingleQuotes = false);
// The blanks of logon data: every ASCII control character and the space (0x00 to 0x20, 0x7F).
// The grammar trims them around its parts, and every reader of logon data asks this one
// function whether a character separates two parts.
bool isLogDataBlank(char c);

}  // namespace kelvgss
