/*
 * Builds and takes apart the messages of the wire protocol and names their parts for logs. A
 * message is a fixed-length header followed by a body, and the body is a run of parcels, each with
 * a flavor and a length that counts its own header. The parcel readers share one header parser,
 * which checks the header alone; each caller then compares the length with the bytes it holds.
 * Splitting a body yields views into the caller's buffer, and these can be handed on to the body
 * and peek functions.
 */
#include "transport/WireProtocol.h"

namespace kelvorinsql {

// The numeric class is the index, so the empty entry at 0 keeps "Request" at 1 and "Response" at
// 2.
const std::array<std::string_view, 3> MESSAGE_CLASS = {"", "Request", "Response"};

const std::array<std::string_view, 16> MESSAGE_KIND = {
    "",         "Assign", "Reassign",        "Connect",        "Reconnect", "Start",
    "Continue", "Abort",  "Logoff",          "Test",           "Config",    "AuthMethods",
    "SSO",      "Elicit", "ElicitStartResp", "MessageReceived"};

// The position is the flavor number, and empty entries hold the place of numbers without a name.
// The nine before PCLASSIGN stand for 91 to 99 and keep it at 100; removing one would misname
// every later flavor. A new name replaces an empty entry or goes at the end with the array size
// raised.
const std::array<std::string_view, 216> FLAVOR = {
    "",
    "PCLREQUEST",
    "PCLRUNSTARTUP",
    "PCLDATA",
    "PCLRESP",
    "PCLKEEPRESP",
    "PCLABORT",
    "PCLCANCEL",
    "PCLSUCCESS",
    "PCLFAILURE",
    "PCLRECORD",
    "PCLENDSTATEMENT",
    "PCLENDREQUEST",
    "PCLFMREQ",
    "PCLFMRUNSTARTUP",
    "PCLVALUE",
    "PCLNULLVALUE",
    "PCLOK",
    "PCLFIELD",
    "PCLNULLFIELD",
    "PCLTITLESTART",
    "PCLTITLEEND",
    "PCLFORMATSTART",
    "PCLFORMATEND",
    "PCLSIZESTART",
    "PCLSIZEEND",
    "PCLSIZE",
    "PCLRECSTART",
    "PCLRECEND",
    "PCLPROMPT",
    "PCLENDPROMPT",
    "PCLREWIND",
    "PCLNOP",
    "PCLWITH",
    "PCLPOSITION",
    "PCLENDWITH",
    "PCLLOGON",
    "PCLLOGOFF",
    "PCLRUN",
    "PCLRUNRESP",
    "PCLUCABORT",
    "PCLHOSTSTART",
    "PCLCONFIG",
    "PCLCONFIGRESP",
    "PCLSTATUS",
    "PCLIFPSWITCH",
    "PCLPOSSTART",
    "PCLPOSEND",
    "PCLBULKRESP",
    "PCLERROR",
    "PCLDATE",
    "PCLROW",
    "PCLHUTCREDBS",
    "PCLHUTDBLK",
    "PCLHUTDELTBL",
    "PCLHUTINSROW",
    "PCLHUTRBLK",
    "PCLHUTSNDBLK",
    "PCLENDACCLOG",
    "PCLHUTRELZRQLK",
    "PCLHUTNOP",
    "PCLHUTBLD",
    "PCLHUTBLDRSP",
    "PCLHUTGETDDT",
    "PCLHUTGETDDTRSP",
    "PCLHUTIDx",
    "PCLHUTIDxRsp",
    "PCLFIELDSTATUS",
    "PCLINDICDATA",
    "PCLINDICREQ",
    "PCLINDSTATREQ",
    "PCLDATAINFO",
    "PCLIVRUNSTARTUP",
    "PCLHUTRECVY",
    "PCLHUTRECVYRSP",
    "PCLHUTAEN",
    "PCLHUTAENRSP",
    "PCLHUTEVT",
    "PCLHUTUEV",
    "PCLHUTMED",
    "PCLCLEANUP",
    "PCLHUTSTBL",
    "PCLHUTSTBLRSP",
    "PCLHUTBKDN",
    "PCLHUTBKDNRSP",
    "PCLOPTIONS",
    "PCLPREPINFO",
    "PCLIMPLOGON",
    "PCLCONNECT",
    "PCLLSN",
    "PCLHUTCKDMPDONE",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "PCLASSIGN",
    "PCLASSIGNRSP",
    "PCLMATCHTAG",
    "PCLERECDATA",
    "PCLEINDDATA",
    "PCLERRORCNT",
    "PCLSESSINFO",
    "PCLSESSINFORESP",
    "PCLHUTM3FBPROC",
    "PCLHUTP90FBPROC",
    "PCLHUTM3FBSTID",
    "PCLHUTP90FBSTID",
    "PCLHUTM3CLUSTER",
    "PCLHUTP90CLUSTER",
    "PCLSESSOPT",
    "PCLVOTEREQUEST",
    "PCLVOTETERM",
    "PCLCMMT2PC",
    "PCLABRT2PC",
    "PCLFORGET",
    "PCLCURSORHOST",
    "PCLCURSORZRQ",
    "PCLFLAGGER",
    "",
    "",
    "PCLPREPINFOX",
    "PCLSESSINFOX",
    "PCLSESSINFORESPX",
    "PCLMULTITSR",
    "PCLSPOPTIONS",
    "PCLSSOAUTHREQ",
    "PCLSSOAUTHRESP",
    "PCLSSOREQ",
    "PCLSSODOMAIN",
    "PCLSSORESP",
    "PCLSSOAUTHINFO",
    "PCLUSERNAMEREQ",
    "PCLUSERNAMERESP",
    "PCLXSESSINFOREQ",
    "PCLXSESSINFORESP",
    "PCLMULTIPARTDATA",
    "PCLENDMULTIPARTDATA",
    "PCLMULTIPARTINDICDATA",
    "PCLENDMULTIPARTINDICDATA",
    "PCLMULTIPARTRECORD",
    "PCLENDMULTIPARTRECORD",
    "PCLDATAINFOX",
    "PCLMUTIPARTRUNSTARTUP",
    "PCLMULTIPARTREQ",
    "PCLELICITDATAMAILBOX",
    "PCLELICITDATA",
    "PCLELICITFILE",
    "PCLELICITDATARECEIVED",
    "PCLBIGRESP",
    "PCLBIGKEEPRESP",
    "PCLHUTLOB",
    "PCLHUTLOBRSP",
    "PCLSETPOSITION",
    "PCLROWPOSITION",
    "PCLOFFSETPOSITION",
    "PCLEXTLOGON",
    "PCLDIRROLE",
    "PCLDIRPROFILE",
    "PCLAUTHINFO",
    "PCLERRORINFO",
    "PCLGTWCONFIG",
    "PCLCLIENTCONFIG",
    "PCLAUTHMECH",
    "PCLINTSP",
    "PCLSTATEMENTINFO",
    "PCLSTATEMENTINFOEND",
    "PCLRESULTSUMMARY",
    "PCLRESULTSET",
    "PCLWALFLUSH",
    "PCLWAITFLUSH",
    "PCLRESULTSETCURPOS",
    "PCLELICTDATABYNAME",
    "PCLWALFLUSH_RRR_LAST",
    "PCLWALFLUSH_RRR",
    "PCLRESULTSETSELECTION",
    "PCLLOGONFAILRSN",
    "",
    "",
    "",
    "",
    "",
    "PCLAUTHINFOEON",
    "",
    "",
    "PCLCLIENTATTRIBUTES",
    "PCLFETCHROWCOUNT",
    "PCLDATAINFOSP",
    "PCLSTMTERROR",
    "PCLHOSTSUPPORT",
    "PCLSESSIONSTATUS",
    "PCLSESSIONSTATUSRESP",
    "PCLCONTINUECONTEXT",
    "PCLCONTROLDATASTART",
    "PCLCONTROLDATAEND",
    "PCLCORRELATIONTAG",
    "PCLRECOVERABLEPROTOCOL",
    "PCLREDRIVE",
    "PCLACKREQUESTED",
    "PCLOVERRIDEDBGENVALUES",
    "PCLREDRIVESUPPORTED",
    "PCLSTMTSTATUS",
    "PCLSECURITYPOLICY",
    "PCLPROXYSECURITYPOLICY",
    "PCLSECURITYUSED",
    "PCLMESSAGEAUDITINFO",
    "PCLGTWHOSTGROUP",
    "PCLPROXYCONFIG",
    "PCLSECUREATTRIBUTE",
    "PCLCONTROLDATASUPPORTEDBYDBS",
    "PCLRECOVERABLENPSUPPORTED",
    "PCLINLINELOBRESPONSE",
};

namespace {

template <std::size_t N>
std::string_view tableName(const std::array<std::string_view, N>& table, unsigned u) {
  // The range test must come first, since table[u] is unchecked. Numbers past the end and unnamed
  // ones give the same text: flavor 216 and flavor 91 are both "unknown".
  if (u >= N || table[u].empty()) return "unknown";
  return table[u];
}

// The statement activity types that create, alter, replace, rename or drop a database object.
constexpr std::array<bool, 245> activityTypeSet() {
  std::array<bool, 245> abSet{};
  // Both ends of a pair are included, and a single type is written as a pair of equal numbers. The
  // highest end, 244, is the last index of the array, so a higher type needs a larger array size
  // here and in the constant below.
  constexpr std::uint16_t aRanges[][2] = {
      {6, 19},    {23, 24},   {34, 35},   {46, 46},   {97, 101},  {103, 104},
      {106, 107}, {114, 115}, {118, 120}, {122, 126}, {130, 130}, {134, 151},
      {154, 154}, {164, 164}, {169, 172}, {177, 183}, {186, 194}, {216, 221},
      {231, 231}, {233, 233}, {237, 238}, {242, 244}};
  for (const auto& range : aRanges) {
    for (std::uint16_t u = range[0]; u <= range[1]; ++u) abSet[u] = true;
  }
  return abSet;
}
// Evaluated at compile time, where an index outside the array is a compile error rather than a
// stray write.
constexpr std::array<bool, 245> MESSAGES_RESULT_SET = activityTypeSet();

// The offset counts from the start of the buffer being split, not from the parcel, so that the
// spot can be found in a dump of the body.
platform::Error malformedAt(std::size_t nOffset, const std::string& sReason) {
  return internalFailure("malformed parcel at offset " + std::to_string(nOffset) + ": " + sReason);
}

}  // namespace

std::string_view messageClassName(unsigned uClass) { return tableName(MESSAGE_CLASS, uClass); }
std::string_view messageKindName(unsigned uKind) { return tableName(MESSAGE_KIND, uKind); }
std::string_view flavorName(unsigned uFlavor) { return tableName(FLAVOR, uFlavor); }

// Returns a message with its header filled in and a zeroed body of nBodyLength bytes, which the
// caller writes from MESSAGE_HEADER_LENGTH on. The length stored in the header leaves out the
// header itself, unlike a parcel's length. It is cast to 32 bits, so a larger body cannot be
// described.
Bytes newMessage(std::uint8_t uMessageClass, std::uint8_t uMessageKind,
                 std::uint32_t uSessionNumber, std::uint64_t uAuthenticationNonce,
                 std::uint32_t uRequestNumber, std::uint8_t uCharsetCode, std::size_t nBodyLength) {
  Bytes abyMessage(MESSAGE_HEADER_LENGTH + nBodyLength, 0);
  std::uint8_t* p = abyMessage.data();
  p[0] = MESSAGE_VERSION;
  p[MSG_OFFSET_CLASS] = uMessageClass;
  p[MSG_OFFSET_KIND] = uMessageKind;
  setMessageBodyLength(p, static_cast<std::uint32_t>(nBodyLength));
  // The flags depend on the message kind alone; a kind without a case keeps the zero from the
  // initial fill.
  switch (uMessageKind) {
    case MESSAGE_KIND_ASSIGN:
    case MESSAGE_KIND_REASSIGN:
    case MESSAGE_KIND_CONFIG:
    case MESSAGE_KIND_SSO:
      p[MSG_OFFSET_FLAGS] = 7;
      break;
    case MESSAGE_KIND_RECONNECT:
      p[MSG_OFFSET_FLAGS] = 1;
      break;
    default:
      break;
  }
  putInt(p + MSG_OFFSET_SESSION_NUMBER, uSessionNumber);
  putLong(p + MSG_OFFSET_NONCE, uAuthenticationNonce);
  putInt(p + MSG_OFFSET_REQUEST_NUMBER, uRequestNumber);
  p[MSG_OFFSET_CHARSET_CODE] = uCharsetCode;
  return abyMessage;
}

Bytes newParcel(bool bForceAPH, std::uint16_t uFlavor, std::size_t nBodyLength) {
  // The short form stores the total length in 16 bits, so a parcel whose header and body together
  // exceed PARCEL_MAX_SHORT_LENGTH takes the long form even when the caller did not ask for it.
  // The limit applies to the total, not to the body alone.
  if (bForceAPH || nBodyLength + PARCEL_HEADER_SHORT > PARCEL_MAX_SHORT_LENGTH) {
    Bytes abyParcel(PARCEL_HEADER_APH + nBodyLength, 0);
    // The marker bit in the flavor tells a reader to look for a 32-bit length at offset 4 instead
    // of a 16-bit one at offset 2. The two bytes between flavor and length stay zero.
    putShort(abyParcel.data(), static_cast<std::uint16_t>(uFlavor | PARCEL_FLAVOR_APH));
    putInt(abyParcel.data() + 4, static_cast<std::uint32_t>(abyParcel.size()));
    return abyParcel;
  }
  Bytes abyParcel(PARCEL_HEADER_SHORT + nBodyLength, 0);
  putShort(abyParcel.data(), uFlavor);
  putShort(abyParcel.data() + 2, static_cast<std::uint16_t>(abyParcel.size()));
  return abyParcel;
}

// Reads the flavor first, because its marker bit decides how many header bytes must be present. On
// success the whole header lies within aby and uLength is at least nHeaderLength. Whether the body
// fits is not checked here: uLength may exceed aby.size(), and callers must test that before
// slicing.
platform::Result<ParcelHeader> readParcelHeader(ByteSpan aby) {
  if (aby.size() < 2) {
    return internalFailure("malformed parcel: " + std::to_string(aby.size()) +
                           " bytes left, too few for a parcel flavor");
  }
  std::uint16_t uRawFlavor = getShort(aby.data());
  ParcelHeader header;
  // The complement is computed on a promoted int, so the last mask limits the result to 16 bits
  // again.
  header.uFlavor = uRawFlavor & ~PARCEL_FLAVOR_APH & 0xFFFF;
  if ((uRawFlavor & PARCEL_FLAVOR_APH) != 0) {
    header.nHeaderLength = PARCEL_HEADER_APH;
    if (aby.size() < PARCEL_HEADER_APH) {
      return internalFailure("malformed parcel: " + std::to_string(aby.size()) +
                             " bytes left, too few for an APH parcel header");
    }
    header.uLength = getInt(aby.data() + 4);
  } else {
    header.nHeaderLength = PARCEL_HEADER_SHORT;
    if (aby.size() < PARCEL_HEADER_SHORT) {
      return internalFailure("malformed parcel: " + std::to_string(aby.size()) +
                             " bytes left, too few for a parcel header");
    }
    header.uLength = getShort(aby.data() + 2);
  }
  // Callers rely on this: the body size is uLength minus nHeaderLength and would wrap around if
  // negative, and a length of 0 would keep the splitting loop at the same parcel forever.
  if (header.uLength < header.nHeaderLength) {
    return internalFailure("malformed parcel: flavor " + std::to_string(header.uFlavor) +
                           " has length " + std::to_string(header.uLength) +
                           ", shorter than its own header");
  }
  return header;
}

// Gives the body of the first parcel in the span as a view, so the buffer must outlive the result.
// Bytes after that parcel are ignored, which lets callers pass the open-ended spans that
// getParcelHeadersFromCurrent returns.
platform::Result<ByteSpan> constrainedParcelBody(ByteSpan abyParcel) {
  auto header = readParcelHeader(abyParcel);
  if (!header) return header.err();
  if (header->uLength > abyParcel.size()) {
    return internalFailure("malformed parcel: flavor " + std::to_string(header->uFlavor) +
                           " has length " + std::to_string(header->uLength) + " but only " +
                           std::to_string(abyParcel.size()) + " bytes remain");
  }
  // With a header of 4 bytes and a length of 10, this is the 6 bytes from offset 4. A parcel that
  // is only a header gives an empty span, which is not an error.
  return abyParcel.subspan(header->nHeaderLength, header->uLength - header->nHeaderLength);
}

// Splits a buffer into parcels. Each returned span starts at a parcel but runs to the end of the
// buffer, so that the next parcel can be peeked at: parcels of 10 and 20 bytes give spans of 30
// and 20 bytes. One malformed parcel fails the whole call, and the parcels found before it are not
// returned.
platform::Result<std::vector<ByteSpan>> getParcelHeadersFromCurrent(ByteSpan aby) {
  if (aby.empty()) return internalFailure("malformed parcel: no parcel in an empty buffer");
  std::vector<ByteSpan> aabyParcelHeaders;
  std::size_t nOffset = 0;
  for (ByteSpan abyCurrent = aby;;) {
    // A large response holds many row parcels, nearly all with a short header whose length
    // fits: those are taken here; any other goes through the full reading and its errors.
    if (std::size_t nLength; plainShortParcelHeader(abyCurrent, nLength) && nLength < abyCurrent.size()) {
      aabyParcelHeaders.push_back(abyCurrent);
      abyCurrent = abyCurrent.subspan(nLength);
      nOffset += nLength;
      continue;
    }
    auto header = readParcelHeader(abyCurrent);
    if (!header) return malformedAt(nOffset, header.err().Text());
    if (header->uLength > abyCurrent.size()) {
      return malformedAt(nOffset, "flavor " + std::to_string(header->uFlavor) + " has length " +
                                      std::to_string(header->uLength) + " but only " +
                                      std::to_string(abyCurrent.size()) + " bytes remain");
    }
    aabyParcelHeaders.push_back(abyCurrent);
    // The only successful way out: the parcels must fill the buffer exactly. Leftover bytes are
    // read as another parcel and fail if they do not form one.
    if (header->uLength == abyCurrent.size()) return aabyParcelHeaders;
    abyCurrent = abyCurrent.subspan(header->uLength);
    nOffset += header->uLength;
  }
}

// Tells which flavor follows the parcel at the start of the span, with the marker bit removed. It
// needs a span that reaches beyond that parcel; one cut to a single parcel always gives 0, the
// value for no following parcel.
platform::Result<std::uint16_t> peekNextCookedParcelFlavor(ByteSpan abyParcelHeader) {
  auto header = readParcelHeader(abyParcelHeader);
  if (!header) return header.err();
  if (abyParcelHeader.size() <= header->uLength) return std::uint16_t{0};
  // A flavor takes two bytes. The test above ensures that at least one byte is left, so exactly
  // one remains here.
  if (abyParcelHeader.size() - header->uLength < 2) {
    return internalFailure("malformed parcel: one stray byte after flavor " +
                           std::to_string(header->uFlavor));
  }
  // Only the flavor of the next parcel is read; its length stays unchecked until that parcel is
  // itself parsed.
  return static_cast<std::uint16_t>(getShort(abyParcelHeader.data() + header->uLength) &
                                    ~PARCEL_FLAVOR_APH);
}

// Builds a log title such as "Start Request" from the kind and class bytes; with bReverse the same
// message gives "Start Response". A message too short for a header gives an empty title, while
// unnamed numbers give "unknown".
std::string MessageTitle(ByteSpan abyMessage, bool bReverse) {
  if (abyMessage.size() < MESSAGE_HEADER_LENGTH) return {};
  // The wrapped marker shares the class byte and must be cleared, or the class would miss its
  // table entry and the comparisons below.
  unsigned uClass = abyMessage[MSG_OFFSET_CLASS] & ~MESSAGE_CLASS_WRAPPED & 0xFF;
  // The two swaps must exclude each other; as separate tests, the second would undo the first.
  // Other classes are left as they are.
  if (bReverse && uClass == MESSAGE_CLASS_REQUEST) {
    uClass = MESSAGE_CLASS_RESPONSE;
  } else if (bReverse && uClass == MESSAGE_CLASS_RESPONSE) {
    uClass = MESSAGE_CLASS_REQUEST;
  }
  std::string sTitle(messageKindName(abyMessage[MSG_OFFSET_KIND]));
  sTitle += ' ';
  sTitle += messageClassName(uClass);
  return sTitle;
}

bool messagesResultSet(std::uint16_t uActivityType) {
  // The bound is tested before the lookup because the activity type can be any 16-bit number: 6
  // gives true, 20 lies between two ranges and gives false, and 300 is past the table and gives
  // false.
  return uActivityType < MESSAGES_RESULT_SET.size() && MESSAGES_RESULT_SET[uActivityType];
}

}  // namespace kelvorinsql
