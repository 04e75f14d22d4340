// The message and parcel format: the 52-byte big-endian message header, the short and long (APH)
// parcel headers, the builders and walkers over them, and the name tables for log lines and error
// texts. Everything here is pure: no state, no input or output.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteSliceUtil.h"
#include "platform/Error.h"

namespace kelvorinsql {

// Message header layout.
inline constexpr std::size_t MESSAGE_HEADER_LENGTH = 52;
inline constexpr std::uint8_t MESSAGE_VERSION = 3;
inline constexpr std::size_t MSG_OFFSET_CLASS = 1;
inline constexpr std::size_t MSG_OFFSET_KIND = 2;
inline constexpr std::size_t MSG_OFFSET_FLAGS = 5;
inline constexpr std::size_t MSG_OFFSET_SESSION_NUMBER = 20;
inline constexpr std::size_t MSG_OFFSET_NONCE = 24;
inline constexpr std::size_t MSG_OFFSET_REQUEST_NUMBER = 32;
inline constexpr std::size_t MSG_OFFSET_CHARSET_CODE = 37;
inline constexpr std::size_t MSG_OFFSET_CONTROL_DATA_LENGTH = 40;
// Bytes 24 to the end are what the security layer wraps.
inline constexpr std::size_t MSG_WRAPPED_FROM = 24;

inline constexpr std::uint8_t MESSAGE_CLASS_REQUEST = 1;
inline constexpr std::uint8_t MESSAGE_CLASS_RESPONSE = 2;
// Set in the class byte when bytes 24 to the end are wrapped by the security layer.
inline constexpr std::uint8_t MESSAGE_CLASS_WRAPPED = 0x80;

inline constexpr std::uint8_t MESSAGE_KIND_ASSIGN = 1;
inline constexpr std::uint8_t MESSAGE_KIND_REASSIGN = 2;
inline constexpr std::uint8_t MESSAGE_KIND_CONNECT = 3;
inline constexpr std::uint8_t MESSAGE_KIND_RECONNECT = 4;
inline constexpr std::uint8_t MESSAGE_KIND_START = 5;
inline constexpr std::uint8_t MESSAGE_KIND_CONTINUE = 6;
inline constexpr std::uint8_t MESSAGE_KIND_ABORT = 7;
inline constexpr std::uint8_t MESSAGE_KIND_LOGOFF = 8;
inline constexpr std::uint8_t MESSAGE_KIND_TEST = 9;
inline constexpr std::uint8_t MESSAGE_KIND_CONFIG = 10;
inline constexpr std::uint8_t MESSAGE_KIND_AUTHMETHODS = 11;
inline constexpr std::uint8_t MESSAGE_KIND_SSO = 12;
inline constexpr std::uint8_t MESSAGE_KIND_ELICIT = 13;
inline constexpr std::uint8_t MESSAGE_KIND_ELICITSTARTRESP = 14;
inline constexpr std::uint8_t MESSAGE_KIND_MESSAGERECEIVED = 15;

// The session character set of every message the driver builds.
inline constexpr std::uint8_t SESSION_CHARSET_CODE = 191;

// Parcel header forms: a short header {u16 flavor, u16 length}, or the APH header {u16 flavor
// with bit 15 set, u16 zero, u32 length}. The length counts the whole parcel, header included.
inline constexpr std::uint16_t PARCEL_FLAVOR_APH = 0x8000;
inline constexpr std::size_t PARCEL_HEADER_SHORT = 4;
inline constexpr std::size_t PARCEL_HEADER_APH = 8;
inline constexpr std::size_t PARCEL_MAX_SHORT_LENGTH = 65535;

// Parcel flavors (the cooked value, bit 15 clear).
inline constexpr std::uint16_t PCLREQUEST = 1;
inline constexpr std::uint16_t PCLRUNSTARTUP = 2;
inline constexpr std::uint16_t PCLDATA = 3;
inline constexpr std::uint16_t PCLRESP = 4;
inline constexpr std::uint16_t PCLKEEPRESP = 5;
inline constexpr std::uint16_t PCLABORT = 6;
inline constexpr std::uint16_t PCLCANCEL = 7;
inline constexpr std::uint16_t PCLSUCCESS = 8;
inline constexpr std::uint16_t PCLFAILURE = 9;
inline constexpr std::uint16_t PCLRECORD = 10;
inline constexpr std::uint16_t PCLENDSTATEMENT = 11;
inline constexpr std::uint16_t PCLENDREQUEST = 12;
inline constexpr std::uint16_t PCLFMREQ = 13;
inline constexpr std::uint16_t PCLFMRUNSTARTUP = 14;
inline constexpr std::uint16_t PCLVALUE = 15;
inline constexpr std::uint16_t PCLNULLVALUE = 16;
inline constexpr std::uint16_t PCLOK = 17;
inline constexpr std::uint16_t PCLFIELD = 18;
inline constexpr std::uint16_t PCLNULLFIELD = 19;
inline constexpr std::uint16_t PCLTITLESTART = 20;
inline constexpr std::uint16_t PCLTITLEEND = 21;
inline constexpr std::uint16_t PCLFORMATSTART = 22;
inline constexpr std::uint16_t PCLFORMATEND = 23;
inline constexpr std::uint16_t PCLSIZESTART = 24;
inline constexpr std::uint16_t PCLSIZEEND = 25;
inline constexpr std::uint16_t PCLSIZE = 26;
inline constexpr std::uint16_t PCLRECSTART = 27;
inline constexpr std::uint16_t PCLRECEND = 28;
inline constexpr std::uint16_t PCLPROMPT = 29;
inline constexpr std::uint16_t PCLENDPROMPT = 30;
inline constexpr std::uint16_t PCLREWIND = 31;
inline constexpr std::uint16_t PCLNOP = 32;
inline constexpr std::uint16_t PCLWITH = 33;
inline constexpr std::uint16_t PCLPOSITION = 34;
inline constexpr std::uint16_t PCLENDWITH = 35;
inline constexpr std::uint16_t PCLLOGON = 36;
inline constexpr std::uint16_t PCLLOGOFF = 37;
inline constexpr std::uint16_t PCLRUN = 38;
inline constexpr std::uint16_t PCLRUNRESP = 39;
inline constexpr std::uint16_t PCLUCABORT = 40;
inline constexpr std::uint16_t PCLHOSTSTART = 41;
inline constexpr std::uint16_t PCLCONFIG = 42;
inline constexpr std::uint16_t PCLCONFIGRESP = 43;
inline constexpr std::uint16_t PCLSTATUS = 44;
inline constexpr std::uint16_t PCLIFPSWITCH = 45;
inline constexpr std::uint16_t PCLPOSSTART = 46;
inline constexpr std::uint16_t PCLPOSEND = 47;
inline constexpr std::uint16_t PCLBULKRESP = 48;
inline constexpr std::uint16_t PCLERROR = 49;
inline constexpr std::uint16_t PCLDATE = 50;
inline constexpr std::uint16_t PCLROW = 51;
inline constexpr std::uint16_t PCLHUTCREDBS = 52;
inline constexpr std::uint16_t PCLHUTDBLK = 53;
inline constexpr std::uint16_t PCLHUTDELTBL = 54;
inline constexpr std::uint16_t PCLHUTINSROW = 55;
inline constexpr std::uint16_t PCLHUTRBLK = 56;
inline constexpr std::uint16_t PCLHUTSNDBLK = 57;
inline constexpr std::uint16_t PCLENDACCLOG = 58;
inline constexpr std::uint16_t PCLHUTRELZRQLK = 59;
inline constexpr std::uint16_t PCLHUTNOP = 60;
inline constexpr std::uint16_t PCLHUTBLD = 61;
inline constexpr std::uint16_t PCLHUTBLDRSP = 62;
inline constexpr std::uint16_t PCLHUTGETDDT = 63;
inline constexpr std::uint16_t PCLHUTGETDDTRSP = 64;
inline constexpr std::uint16_t PCLHUTIDx = 65;
inline constexpr std::uint16_t PCLHUTIDxRsp = 66;
inline constexpr std::uint16_t PCLFIELDSTATUS = 67;
inline constexpr std::uint16_t PCLINDICDATA = 68;
inline constexpr std::uint16_t PCLINDICREQ = 69;
inline constexpr std::uint16_t PCLINDSTATREQ = 70;
inline constexpr std::uint16_t PCLDATAINFO = 71;
inline constexpr std::uint16_t PCLIVRUNSTARTUP = 72;
inline constexpr std::uint16_t PCLHUTRECVY = 73;
inline constexpr std::uint16_t PCLHUTRECVYRSP = 74;
inline constexpr std::uint16_t PCLHUTAEN = 75;
inline constexpr std::uint16_t PCLHUTAENRSP = 76;
inline constexpr std::uint16_t PCLHUTEVT = 77;
inline constexpr std::uint16_t PCLHUTUEV = 78;
inline constexpr std::uint16_t PCLHUTMED = 79;
inline constexpr std::uint16_t PCLCLEANUP = 80;
inline constexpr std::uint16_t PCLHUTSTBL = 81;
inline constexpr std::uint16_t PCLHUTSTBLRSP = 82;
inline constexpr std::uint16_t PCLHUTBKDN = 83;
inline constexpr std::uint16_t PCLHUTBKDNRSP = 84;
inline constexpr std::uint16_t PCLOPTIONS = 85;
inline constexpr std::uint16_t PCLPREPINFO = 86;
inline constexpr std::uint16_t PCLIMPLOGON = 87;
inline constexpr std::uint16_t PCLCONNECT = 88;
inline constexpr std::uint16_t PCLLSN = 89;
inline constexpr std::uint16_t PCLHUTCKDMPDONE = 90;
inline constexpr std::uint16_t PCLASSIGN = 100;
inline constexpr std::uint16_t PCLASSIGNRSP = 101;
inline constexpr std::uint16_t PCLMATCHTAG = 102;
inline constexpr std::uint16_t PCLERECDATA = 103;
inline constexpr std::uint16_t PCLEINDDATA = 104;
inline constexpr std::uint16_t PCLERRORCNT = 105;
inline constexpr std::uint16_t PCLSESSINFO = 106;
inline constexpr std::uint16_t PCLSESSINFORESP = 107;
inline constexpr std::uint16_t PCLHUTM3FBPROC = 108;
inline constexpr std::uint16_t PCLHUTP90FBPROC = 109;
inline constexpr std::uint16_t PCLHUTM3FBSTID = 110;
inline constexpr std::uint16_t PCLHUTP90FBSTID = 111;
inline constexpr std::uint16_t PCLHUTM3CLUSTER = 112;
inline constexpr std::uint16_t PCLHUTP90CLUSTER = 113;
inline constexpr std::uint16_t PCLSESSOPT = 114;
inline constexpr std::uint16_t PCLVOTEREQUEST = 115;
inline constexpr std::uint16_t PCLVOTETERM = 116;
inline constexpr std::uint16_t PCLCMMT2PC = 117;
inline constexpr std::uint16_t PCLABRT2PC = 118;
inline constexpr std::uint16_t PCLFORGET = 119;
inline constexpr std::uint16_t PCLCURSORHOST = 120;
inline constexpr std::uint16_t PCLCURSORZRQ = 121;
inline constexpr std::uint16_t PCLFLAGGER = 122;
inline constexpr std::uint16_t PCLPREPINFOX = 125;
inline constexpr std::uint16_t PCLSESSINFOX = 126;
inline constexpr std::uint16_t PCLSESSINFORESPX = 127;
inline constexpr std::uint16_t PCLMULTITSR = 128;
inline constexpr std::uint16_t PCLSPOPTIONS = 129;
inline constexpr std::uint16_t PCLSSOAUTHREQ = 130;
inline constexpr std::uint16_t PCLSSOAUTHRESP = 131;
inline constexpr std::uint16_t PCLSSOREQ = 132;
inline constexpr std::uint16_t PCLSSODOMAIN = 133;
inline constexpr std::uint16_t PCLSSORESP = 134;
inline constexpr std::uint16_t PCLSSOAUTHINFO = 135;
inline constexpr std::uint16_t PCLUSERNAMEREQ = 136;
inline constexpr std::uint16_t PCLUSERNAMERESP = 137;
inline constexpr std::uint16_t PCLXSESSINFOREQ = 138;
inline constexpr std::uint16_t PCLXSESSINFORESP = 139;
inline constexpr std::uint16_t PCLMULTIPARTDATA = 140;
inline constexpr std::uint16_t PCLENDMULTIPARTDATA = 141;
inline constexpr std::uint16_t PCLMULTIPARTINDICDATA = 142;
inline constexpr std::uint16_t PCLENDMULTIPARTINDICDATA = 143;
inline constexpr std::uint16_t PCLMULTIPARTRECORD = 144;
inline constexpr std::uint16_t PCLENDMULTIPARTRECORD = 145;
inline constexpr std::uint16_t PCLDATAINFOX = 146;
inline constexpr std::uint16_t PCLMUTIPARTRUNSTARTUP = 147;
inline constexpr std::uint16_t PCLMULTIPARTREQ = 148;
inline constexpr std::uint16_t PCLELICITDATAMAILBOX = 149;
inline constexpr std::uint16_t PCLELICITDATA = 150;
inline constexpr std::uint16_t PCLELICITFILE = 151;
inline constexpr std::uint16_t PCLELICITDATARECEIVED = 152;
inline constexpr std::uint16_t PCLBIGRESP = 153;
inline constexpr std::uint16_t PCLBIGKEEPRESP = 154;
inline constexpr std::uint16_t PCLHUTLOB = 155;
inline constexpr std::uint16_t PCLHUTLOBRSP = 156;
inline constexpr std::uint16_t PCLSETPOSITION = 157;
inline constexpr std::uint16_t PCLROWPOSITION = 158;
inline constexpr std::uint16_t PCLOFFSETPOSITION = 159;
inline constexpr std::uint16_t PCLEXTLOGON = 160;
inline constexpr std::uint16_t PCLDIRROLE = 161;
inline constexpr std::uint16_t PCLDIRPROFILE = 162;
inline constexpr std::uint16_t PCLAUTHINFO = 163;
inline constexpr std::uint16_t PCLERRORINFO = 164;
inline constexpr std::uint16_t PCLGTWCONFIG = 165;
inline constexpr std::uint16_t PCLCLIENTCONFIG = 166;
inline constexpr std::uint16_t PCLAUTHMECH = 167;
inline constexpr std::uint16_t PCLINTSP = 168;
inline constexpr std::uint16_t PCLSTATEMENTINFO = 169;
inline constexpr std::uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr std::uint16_t PCLRESULTSUMMARY = 171;
inline constexpr std::uint16_t PCLRESULTSET = 172;
inline constexpr std::uint16_t PCLWALFLUSH = 173;
inline constexpr std::uint16_t PCLWAITFLUSH = 174;
inline constexpr std::uint16_t PCLRESULTSETCURPOS = 175;
inline constexpr std::uint16_t PCLELICTDATABYNAME = 176;
inline constexpr std::uint16_t PCLWALFLUSH_RRR_LAST = 177;
inline constexpr std::uint16_t PCLWALFLUSH_RRR = 178;
inline constexpr std::uint16_t PCLRESULTSETSELECTION = 179;
inline constexpr std::uint16_t PCLLOGONFAILRSN = 180;
inline constexpr std::uint16_t PCLAUTHINFOEON = 186;
inline constexpr std::uint16_t PCLCLIENTATTRIBUTES = 189;
inline constexpr std::uint16_t PCLFETCHROWCOUNT = 190;
inline constexpr std::uint16_t PCLDATAINFOSP = 191;
inline constexpr std::uint16_t PCLSTMTERROR = 192;
inline constexpr std::uint16_t PCLHOSTSUPPORT = 193;
inline constexpr std::uint16_t PCLSESSIONSTATUS = 194;
inline constexpr std::uint16_t PCLSESSIONSTATUSRESP = 195;
inline constexpr std::uint16_t PCLCONTINUECONTEXT = 196;
inline constexpr std::uint16_t PCLCONTROLDATASTART = 197;
inline constexpr std::uint16_t PCLCONTROLDATAEND = 198;
inline constexpr std::uint16_t PCLCORRELATIONTAG = 199;
inline constexpr std::uint16_t PCLRECOVERABLEPROTOCOL = 200;
inline constexpr std::uint16_t PCLREDRIVE = 201;
inline constexpr std::uint16_t PCLACKREQUESTED = 202;
inline constexpr std::uint16_t PCLOVERRIDEDBGENVALUES = 203;
inline constexpr std::uint16_t PCLREDRIVESUPPORTED = 204;
inline constexpr std::uint16_t PCLSTMTSTATUS = 205;
inline constexpr std::uint16_t PCLSECURITYPOLICY = 206;
inline constexpr std::uint16_t PCLPROXYSECURITYPOLICY = 207;
inline constexpr std::uint16_t PCLSECURITYUSED = 208;
inline constexpr std::uint16_t PCLMESSAGEAUDITINFO = 209;
inline constexpr std::uint16_t PCLGTWHOSTGROUP = 210;
inline constexpr std::uint16_t PCLPROXYCONFIG = 211;
inline constexpr std::uint16_t PCLSECUREATTRIBUTE = 212;
inline constexpr std::uint16_t PCLCONTROLDATASUPPORTEDBYDBS = 213;
inline constexpr std::uint16_t PCLRECOVERABLENPSUPPORTED = 214;
inline constexpr std::uint16_t PCLINLINELOBRESPONSE = 215;

// Name tables: index by number; see the lookups below for out-of-range and empty entries.
extern const std::array<std::string_view, 3> MESSAGE_CLASS;
extern const std::array<std::string_view, 16> MESSAGE_KIND;
extern const std::array<std::string_view, 216> FLAVOR;

// The table entry, or "unknown" for an index beyond the table or an empty entry.
std::string_view messageClassName(unsigned uClass);
std::string_view messageKindName(unsigned uKind);
std::string_view flavorName(unsigned uFlavor);

// The body length that a message header announces (bytes 3-4 high half, 8-9 low half).
// `pHeader` points at 52 header bytes.
inline std::uint32_t messageBodyLength(const std::uint8_t* pHeader) {
  return (std::uint32_t{getShort(pHeader + 3)} << 16) | getShort(pHeader + 8);
}
inline void setMessageBodyLength(std::uint8_t* pHeader, std::uint32_t uBodyLength) {
  putShort(pHeader + 3, static_cast<std::uint16_t>(uBodyLength >> 16));
  putShort(pHeader + 8, static_cast<std::uint16_t>(uBodyLength));
}
inline void setControlDataLength(std::uint8_t* pHeader, std::uint32_t uLength) {
  putInt(pHeader + MSG_OFFSET_CONTROL_DATA_LENGTH, uLength);
}

// The parcels of a message as views of whole parcels, from a braced list of byte strings or from a
// list of parcels. The views borrow the caller's bytes.
class ParcelList {
 public:
  ParcelList() = default;
  ParcelList(std::initializer_list<ByteSpan> aabyParcels) : m_aabyParcels(aabyParcels) {}
  ParcelList(const std::vector<Bytes>& aabyParcels)  // NOLINT: implicit by design
      : m_aabyParcels(aabyParcels.begin(), aabyParcels.end()) {}
  ParcelList(std::span<const ByteSpan> aabyParcels)  // NOLINT: implicit by design
      : m_aabyParcels(aabyParcels.begin(), aabyParcels.end()) {}
  auto begin() const { return m_aabyParcels.begin(); }
  auto end() const { return m_aabyParcels.end(); }
  std::size_t size() const { return m_aabyParcels.size(); }

 private:
  std::vector<ByteSpan> m_aabyParcels;
};

// A zeroed message of 52 + nBodyLength bytes whose header is filled in; the body is left for the
// caller to copy in.
Bytes newMessage(std::uint8_t uMessageClass, std::uint8_t uMessageKind,
                 std::uint32_t uSessionNumber, std::uint64_t uAuthenticationNonce,
                 std::uint32_t uRequestNumber, std::uint8_t uCharsetCode, std::size_t nBodyLength);

// A parcel buffer of header + nBodyLength bytes with the header filled in: the APH header when
// forced or when the body is 65532 bytes or more, else the short header.
Bytes newParcel(bool bForceAPH, std::uint16_t uFlavor, std::size_t nBodyLength);

// The message: the header and the parcels one after another. `aabyParcels` is any range of byte
// strings (vectors, spans, arrays), each one whole parcel.
template <class Parcels>
Bytes makeMessage(std::uint8_t uMessageClass, std::uint8_t uMessageKind,
                  std::uint32_t uSessionNumber, std::uint64_t uAuthenticationNonce,
                  std::uint32_t uRequestNumber, std::uint8_t uCharsetCode,
                  const Parcels& aabyParcels) {
  std::size_t nBodyLength = 0;
  for (const auto& aby : aabyParcels) nBodyLength += std::size(aby);
  Bytes abyMessage = newMessage(uMessageClass, uMessageKind, uSessionNumber, uAuthenticationNonce,
                                uRequestNumber, uCharsetCode, nBodyLength);
  std::uint8_t* p = abyMessage.data() + MESSAGE_HEADER_LENGTH;
  for (const auto& aby : aabyParcels) {
    ByteSpan abyParcel(aby);
    if (!abyParcel.empty()) p = std::copy(abyParcel.begin(), abyParcel.end(), p);
  }
  return abyMessage;
}
inline Bytes makeMessage(std::uint8_t uMessageClass, std::uint8_t uMessageKind,
                         std::uint32_t uSessionNumber, std::uint64_t uAuthenticationNonce,
                         std::uint32_t uRequestNumber, std::uint8_t uCharsetCode,
                         std::initializer_list<ByteSpan> aabyParcels) {
  return makeMessage<std::initializer_list<ByteSpan>>(uMessageClass, uMessageKind, uSessionNumber,
                                                      uAuthenticationNonce, uRequestNumber,
                                                      uCharsetCode, aabyParcels);
}

// One parcel whose body is the inputs one after another.
template <class Inputs>
Bytes makeParcelEx(bool bForceAPH, std::uint16_t uFlavor, const Inputs& aabyInputs) {
  std::size_t nBodyLength = 0;
  for (const auto& aby : aabyInputs) nBodyLength += std::size(aby);
  Bytes abyParcel = newParcel(bForceAPH, uFlavor, nBodyLength);
  std::uint8_t* p = abyParcel.data() + (abyParcel.size() - nBodyLength);
  for (const auto& aby : aabyInputs) {
    ByteSpan abyInput(aby);
    if (!abyInput.empty()) p = std::copy(abyInput.begin(), abyInput.end(), p);
  }
  return abyParcel;
}
inline Bytes makeParcelEx(bool bForceAPH, std::uint16_t uFlavor,
                          std::initializer_list<ByteSpan> aabyInputs) {
  return makeParcelEx<std::initializer_list<ByteSpan>>(bForceAPH, uFlavor, aabyInputs);
}

struct ParcelHeader {
  std::uint16_t uFlavor = 0;      // cooked: bit 15 cleared
  std::size_t nHeaderLength = 0;  // 4 or 8
  std::uint32_t uLength = 0;      // the whole parcel, header included
};

// The header of the parcel at the front of `aby`. Fails when the header runs past `aby` or the
// length is smaller than the header; the parcel's body may still run past `aby`.
platform::Result<ParcelHeader> readParcelHeader(ByteSpan aby);

// The common header, read in place: a short one whose length covers at least itself (nLength:
// that length), as readParcelHeader reads it. False for every other header, which the callers
// give to readParcelHeader for its answer or its error. Large responses hold many of these, so
// the per-parcel walks ask this first.
inline bool plainShortParcelHeader(ByteSpan aby, std::size_t& nLength) {
  if (aby.size() < PARCEL_HEADER_SHORT || (aby[0] & 0x80) != 0) return false;
  nLength = getShort(aby.data() + 2);
  return nLength >= PARCEL_HEADER_SHORT;
}

// The body of the parcel at the front of `abyParcel`, up to the parcel's own length. Fails when
// the header is malformed or the parcel runs past `abyParcel`.
platform::Result<ByteSpan> constrainedParcelBody(ByteSpan abyParcel);

// One view per parcel of `aby`, in order, each from its parcel's first byte to the end of `aby`.
// Fails on an empty buffer, a header that runs past the end, a length smaller than its header and
// a last parcel that runs past the end.
platform::Result<std::vector<ByteSpan>> getParcelHeadersFromCurrent(ByteSpan aby);

// The cooked flavor of the parcel after the one at the front of `abyParcelHeader`, 0 when that
// one is the last. Fails when the current header is malformed or one stray byte follows it.
platform::Result<std::uint16_t> peekNextCookedParcelFlavor(ByteSpan abyParcelHeader);

// "<kind name> <class name>", e.g. "Start Request"; bReverse swaps Request and Response. Empty for
// a buffer shorter than a message header.
std::string MessageTitle(ByteSpan abyMessage, bool bReverse);

// True for the statement activity types whose single-column result reads as a list of messages.
bool messagesResultSet(std::uint16_t uActivityType);

}  // namespace kelvorinsql
