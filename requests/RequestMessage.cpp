// Assembling a request: the options, the request text, the parameter description and the data,
// the response size and the control data; sending it and reading the head of its response.
#include "requests/RequestMessage.h"

#include <algorithm>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "logon/TokenCache.h"
#include "platform/Context.h"
#include "requests/ColumnEncoders.h"
#include "requests/KelvorinRows.h"
#include "requests/NativeSQL.h"
#include "transport/NetworkIO.h"
#include "transport/WireProtocol.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using platform::sql::NamedValue;
using platform::sql::Value;

namespace {

constexpr std::uint8_t Y = 0x59;
constexpr std::uint8_t N = 0x4E;
// Layout codes of the StatementInfo records: a LIMITED record has a 16-byte body, a STRUCT record
// 24 bytes with the server data type at its end, and END closes the parcel with an empty body.
constexpr std::uint16_t STATEMENT_INFO_LIMITED = 2;
constexpr std::uint16_t STATEMENT_INFO_END = 4;
constexpr std::uint16_t STATEMENT_INFO_STRUCT = 5;
constexpr std::uint16_t STATEMENT_INFO_PARAM_VALUE = 8;

// True for the types whose description is a precision and a scale instead of a byte count. The
// range test relies on the period type codes lying next to each other, from the date code to the
// one for timestamp with time zone.
bool describedByPrecision(std::uint16_t uCode) {
  return uCode == DT_DECIMAL || uCode == DT_NUMBER ||
         (uCode >= DT_PERIOD_DATE && uCode <= DT_PERIOD_TIMESTAMP_WITH_TIME_ZONE);
}

// Writes big-endian fields one after another into a buffer sized beforehand.
struct Writer {
  // Next byte to write. Each call moves it forward and none checks for the end, so the buffer must
  // be sized to the exact sum of the fields before the first write.
  std::uint8_t* p;
  void u8(std::uint8_t u) { *p++ = u; }
  void u16(std::uint16_t u) { putShort(p, u), p += 2; }
  void u32(std::uint32_t u) { putInt(p, u), p += 4; }
  void u64(std::uint64_t u) { putLong(p, u), p += 8; }
  void bytes(std::span<const std::uint8_t> aby) {
    if (!aby.empty()) p = std::copy(aby.begin(), aby.end(), p);
  }
};

// Finds the body by counting back from the end of the parcel, so the caller need not know how long
// the header is. nBody must be the same length that was given to newParcel.
std::uint8_t* bodyOf(Bytes& abyParcel, std::size_t nBody) {
  return abyParcel.data() + (abyParcel.size() - nBody);
}

Bytes u32Parcel(std::uint16_t uFlavor, std::uint32_t u) {
  Bytes aby = newParcel(false, uFlavor, 4);
  putInt(bodyOf(aby, 4), u);
  return aby;
}

Bytes textParcel(std::uint16_t uFlavor, std::string_view s) {
  Bytes aby = newParcel(false, uFlavor, s.size());
  std::copy(s.begin(), s.end(), bodyOf(aby, s.size()));
  return aby;
}

}  // namespace

// Works in two passes, first adding up the body size and then writing the fields. The short form
// is a 16-bit count and 4 bytes per parameter, the long form a 32-bit count and 10 bytes each: two
// parameters take 2 + 2 * 4 = 10 bytes or 4 + 2 * 10 = 24.
Bytes composeDataInfoParcel(bool bLong, std::span<const bindMetadata> aMetadata) {
  std::size_t n = bLong ? 4 : 2;
  for (const bindMetadata& m : aMetadata) {
    n += 2 + (describedByPrecision(m.m_uCookedDataType) ? (bLong ? 8 : 2) : (bLong ? 8 : 2));
  }
  Bytes aby = newParcel(false, bLong ? PCLDATAINFOX : PCLDATAINFO, n);
  Writer w{bodyOf(aby, n)};
  if (bLong) {
    w.u32(static_cast<std::uint32_t>(aMetadata.size()));
  } else {
    w.u16(static_cast<std::uint16_t>(aMetadata.size()));
  }
  for (const bindMetadata& m : aMetadata) {
    w.u16(m.m_uNullableDataType);
    // The cooked type picks the layout although the nullable type code is what gets written.
    // DECIMAL(18,2) in the short form becomes the two bytes 18 and 2, in the same room where
    // another type has its 16-bit byte count.
    if (describedByPrecision(m.m_uCookedDataType)) {
      if (bLong) {
        w.u32(m.m_uPrecision);
        w.u32(m.m_uScale);
      } else {
        w.u8(m.m_uPrecision);
        w.u8(m.m_uScale);
      }
    } else if (bLong) {
      w.u64(m.m_uByteCount);
    } else {
      w.u16(static_cast<std::uint16_t>(m.m_uByteCount));
    }
  }
  return aby;
}

Bytes composeStatementInfoParcel(std::span<const bindMetadata> aMetadata) {
  // The 6 bytes are the closing END record. Each parameter adds a 6-byte record head and a body of
  // 16 or 24 bytes, so one parameter without a server type makes 6 + 22 = 28. A field added below
  // must be added to this sum too.
  std::size_t n = 6;
  for (const bindMetadata& m : aMetadata) n += 6 + (m.m_uServerDataType != 0 ? 24 : 16);
  Bytes aby = newParcel(false, PCLSTATEMENTINFO, n);
  Writer w{bodyOf(aby, n)};
  for (const bindMetadata& m : aMetadata) {
    const bool bServerType = m.m_uServerDataType != 0;
    w.u16(bServerType ? STATEMENT_INFO_STRUCT : STATEMENT_INFO_LIMITED);
    w.u16(STATEMENT_INFO_PARAM_VALUE);
    w.u16(bServerType ? 24 : 16);
    w.u16(m.m_uNullableDataType);
    w.u64(m.m_uByteCount);
    w.u16(m.m_uPrecision);
    w.u16(m.m_uIntervalDigits);
    w.u16(m.m_uScale);
    if (bServerType) {
      // Three fields left at zero; with the server type after them they make up the 8 bytes by
      // which a STRUCT body exceeds a LIMITED one.
      w.u16(0), w.u16(0), w.u16(0);
      w.u16(m.m_uServerDataType);
    }
  }
  w.u16(STATEMENT_INFO_END);
  w.u16(STATEMENT_INFO_PARAM_VALUE);
  w.u16(0);
  return aby;
}

// Appends one row as a parcel to abyOut and gives the parcel's length, header included. The first
// loop checks and measures every value before abyOut grows, so on an error the buffer is left as
// it was.
Result<std::size_t> appendDataParcel(bool bMultipart, std::span<const Value> aRow, Bytes& abyOut) {
  // One indicator bit per value, rounded up to whole bytes: 8 values need 1 byte, 9 need 2. The
  // empty row is handled apart because size() - 1 would wrap around.
  const std::size_t nIndicators = aRow.empty() ? 0 : (aRow.size() - 1) / 8 + 1;
  std::size_t n = nIndicators;
  for (const Value& v : aRow) {
    const KelvorinValue* p = v.CustomIf<KelvorinValue>();
    if (p == nullptr) return internalFailure("a data row holds a value that was not bound");
    const int nWidth = dataTypeInfo(p->m_uCookedDataType).nPrefixWidth;
    if (p->m_bPresent) {
      n += static_cast<std::size_t>(nWidth) + p->m_abyValue.size();
    } else {
      // An absent value still takes up room: a type with a length prefix only the prefix, which
      // stays zero, and a fixed-width type its full byte count in zeros.
      n += nWidth != 0 ? static_cast<std::size_t>(nWidth) : static_cast<std::size_t>(p->m_uByteCount);
    }
  }
  const std::uint16_t uFlavor = bMultipart ? PCLMULTIPARTINDICDATA : PCLINDICDATA;
  // The body and the short header together decide the form; once they exceed the short limit, the
  // parcel gets the longer header with a 32-bit length.
  const bool bLong = n + PARCEL_HEADER_SHORT > PARCEL_MAX_SHORT_LENGTH;
  const std::size_t nParcel = (bLong ? PARCEL_HEADER_APH : PARCEL_HEADER_SHORT) + n;
  // Remembered as an offset, not a pointer, because the resize may move the buffer. The pointers
  // taken after it hold, as nothing below grows abyOut again.
  const std::size_t nStart = abyOut.size();
  abyOut.resize(nStart + nParcel);  // zeroed: indicators, and absent values' lengths and widths
  Writer w{abyOut.data() + nStart};
  if (bLong) {
    // In the long form the flavor carries the APH flag, the 16-bit length is zero and the real
    // length follows in 32 bits.
    w.u16(static_cast<std::uint16_t>(uFlavor | PARCEL_FLAVOR_APH));
    w.u16(0);
    w.u32(static_cast<std::uint32_t>(nParcel));
  } else {
    w.u16(uFlavor);
    w.u16(static_cast<std::uint16_t>(nParcel));
  }
  std::uint8_t* pIndicators = w.p;
  w.p += nIndicators;
  for (std::size_t i = 0; i < aRow.size(); ++i) {
    // Cannot be null here, since the first loop has already refused a row with a value of another
    // type.
    const KelvorinValue& kv = *aRow[i].CustomIf<KelvorinValue>();
    const int nWidth = dataTypeInfo(kv.m_uCookedDataType).nPrefixWidth;
    if (!kv.m_bPresent) {
      // Bits run from the highest down: for the value at index 9 this sets 0x80 >> 1 = 0x40 in the
      // second indicator byte.
      pIndicators[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      // Must step over exactly what the measuring loop counted for an absent value, or every later
      // value of the row would land in the wrong place.
      w.p += nWidth != 0 ? static_cast<std::size_t>(nWidth) : static_cast<std::size_t>(kv.m_uByteCount);
      continue;
    }
    const std::size_t nBody = kv.m_abyValue.size();
    // The prefix counts the value's bytes without itself. A width of 0 matches none of the three
    // tests, so fixed-width values go out bare.
    if (nWidth == 1) w.u8(static_cast<std::uint8_t>(nBody));
    if (nWidth == 2) w.u16(static_cast<std::uint16_t>(nBody));
    if (nWidth == 8) w.u64(nBody);
    w.bytes(kv.m_abyValue.span());
  }
  return nParcel;
}

Result<Bytes> composeDataParcel(bool bMultipart, std::span<const Value> aRow) {
  Bytes aby;
  auto n = appendDataParcel(bMultipart, aRow, aby);
  if (!n) return n.err();
  return aby;
}

// The body is a 32-bit pair count, then scope and token of each pair, each behind a 16-bit length.
// One pair with a 2-byte scope and a 3-byte token takes 4 + 4 + 2 + 3 = 13 bytes. No pairs give a
// body of just the count, so callers test for that first.
Result<Bytes> composeOAuthTokensParcelBody(std::span<const std::pair<std::string, std::string>> aPairs) {
  std::size_t n = 4;
  for (const auto& [sScope, sToken] : aPairs) {
    // The limit comes from the 16-bit length fields. The error text names neither scope nor token,
    // which keeps the token out of logs.
    if (sScope.size() > 0xFFFF || sToken.size() > 0xFFFF) {
      return Error::New("an identity-provider scope or token is longer than 65535 bytes");
    }
    n += 4 + sScope.size() + sToken.size();
  }
  Bytes aby(n);
  Writer w{aby.data()};
  w.u32(static_cast<std::uint32_t>(aPairs.size()));
  for (const auto& [sScope, sToken] : aPairs) {
    for (const std::string* ps : {&sScope, &sToken}) {
      w.u16(static_cast<std::uint16_t>(ps->size()));
      w.bytes({reinterpret_cast<const std::uint8_t*>(ps->data()), ps->size()});
    }
  }
  return aby;
}

// Frames the optional parcels between a start and an end parcel. Both of these carry the length of
// the whole block, themselves included.
Bytes composeControlData(const ControlDataPlan& plan) {
  std::vector<Bytes> aParcels;
  aParcels.push_back(u32Parcel(PCLCONTROLDATASTART, 0));
  if (plan.bRecoverableProtocol) aParcels.push_back(newParcel(false, PCLRECOVERABLEPROTOCOL, 0));
  if (plan.bRedrive) {
    Bytes aby = newParcel(false, PCLREDRIVE, 1);
    // The parcel's body is a single byte, so the last byte of the parcel is that body whatever the
    // header length.
    aby.back() = 1;
    aParcels.push_back(std::move(aby));
  }
  if (!plan.abyContinueContext.empty()) {
    aParcels.push_back(makeParcelEx(false, PCLCONTINUECONTEXT, {plan.abyContinueContext}));
  }
  if (!plan.abyTokensBody.empty()) {
    aParcels.push_back(makeParcelEx(false, PCLOAUTHTOKENS, {ByteSpan(plan.abyTokensBody)}));
  }
  aParcels.push_back(u32Parcel(PCLCONTROLDATAEND, 0));
  std::size_t nTotal = 0;
  for (const Bytes& aby : aParcels) nTotal += aby.size();
  // The total is known only once all parcels exist, so the two frame parcels are built with 0 and
  // patched here, before they are copied out.
  putInt(bodyOf(aParcels.front(), 4), static_cast<std::uint32_t>(nTotal));
  putInt(bodyOf(aParcels.back(), 4), static_cast<std::uint32_t>(nTotal));
  Bytes abyOut;
  abyOut.reserve(nTotal);
  for (const Bytes& aby : aParcels) abyOut.insert(abyOut.end(), aby.begin(), aby.end());
  return abyOut;
}

// Gives 0 for an unreadable header, which matches neither elicit flavor in executeSQLRequest.
// Needs at least one parcel, which holdResponse makes sure of.
std::uint16_t HeldResponse::firstFlavor() const {
  auto header = readParcelHeader(aParcels.front());
  return header ? header->uFlavor : 0;
}

// Read straight from the message header, whose full length holdResponse has checked.
std::uint32_t HeldResponse::requestNumber() const {
  return getInt(pMessage->data() + MSG_OFFSET_REQUEST_NUMBER);
}

// Takes over the message and cuts it into parcels. A message shorter than its header, or one
// without parcels, is refused, so the accessors of the result need no checks of their own.
Result<HeldResponse> holdResponse(Bytes&& abyMessage, std::string_view sTitle, bool bDebug) {
  if (abyMessage.size() < MESSAGE_HEADER_LENGTH) {
    return internalFailure(
        formatV("malformed response: %v bytes hold no message header", abyMessage.size()));
  }
  HeldResponse held;
  // The bytes move into shared storage before the parcels are cut, because the parcels are views
  // into them. Whoever keeps the parcels must keep pMessage as well.
  held.pMessage = std::make_shared<const Bytes>(std::move(abyMessage));
  auto parcels = getParcelHeadersFromCurrent(ByteSpan(*held.pMessage).subspan(MESSAGE_HEADER_LENGTH));
  if (!parcels) return parcels.err();
  if (parcels->empty()) return internalFailure("malformed response: a reply without parcels");
  held.aParcels.assign(parcels->begin(), parcels->end());
  if (bDebug) debugLogParcelHeaders(sTitle, held.aParcels);
  return held;
}

// ---- Methods of the request object ---------------------------------------------------------

std::vector<std::uint8_t> KelvorinRows::composeOptionsParcelBody() const {
  const config& cfg = serverConfig();
  // All 22 bytes are filled in first and the tail is cut off at the end, so positions can be set
  // without regard to how many of them this server will get.
  std::vector<std::uint8_t> aby(22, 0);
  aby[0] = m_bUseLOB ? 0x4D : 0x49;
  aby[1] = m_byRPO;
  aby[2] = m_bUseLOB ? m_byLOBSelect : 0;
  aby[3] = m_bUseLOB ? m_byCLOBTranslate : 0;
  aby[4] = Y;
  aby[5] = m_bWantSIP ? Y : 0;
  aby[6] = m_bUseUDTTransforms ? 0 : Y;
  aby[7] = 38;
  aby[8] = m_byAGKR;
  aby[9] = cfg.M_uSPDynamicResultSetsSupport != 0 ? Y : 0;
  aby[12] = cfg.M_uExtendedObjectNamesInParcels >= 2 ? 1 : 0;
  aby[14] = cfg.M_uStatementIndependenceSupport != 0 && m_bProcessingBatchRequest ? Y : 0;
  aby[15] = m_bUseArrayTransform ? 0 : Y;
  aby[17] = cfg.M_uQJWMFailFastSupport != 0 && m_bFailFast ? Y : 0;
  constexpr std::uint32_t MAX_PLAIN_ROW_BYTES = 64768;
  aby[20] = cfg.M_uMaxAvailableBytesInResponseRow > MAX_PLAIN_ROW_BYTES && m_bWantBigRows ? 1 : 0;
  // The N never leaves the driver: only a server with VSD support gets 22 bytes, and for every
  // other one this byte is cut off below.
  aby[21] = cfg.M_uVSDSupport != 0 ? Y : N;
  // The tests run from the longest form to the shortest and the first match wins, so a server gets
  // the length of its furthest-reaching feature. VSD support gives 22 bytes whatever else is set;
  // with dynamic result sets alone it is 11, and with none of the features 10. A new option byte
  // needs a test in the right place here.
  std::size_t n = 10;
  if (cfg.M_uVSDSupport != 0) {
    n = 22;
  } else if (cfg.M_uMaxAvailableBytesInResponseRow > MAX_PLAIN_ROW_BYTES) {
    n = 21;
  } else if (cfg.M_uXMLDataTypeAndXQuerySupport != 0 || cfg.M_uQJWMFailFastSupport != 0) {
    n = 18;
  } else if (cfg.M_uArrayDataTypeSupport != 0) {
    n = 16;
  } else if (cfg.M_uExtendedObjectNamesInParcels >= 2 || cfg.M_uStructSupport >= 2 ||
             cfg.M_uTrustedSQLRequestSupport != 0 || cfg.M_uStatementIndependenceSupport != 0) {
    n = 15;
  } else if (cfg.M_uSPDynamicResultSetsSupport != 0) {
    n = 11;
  }
  aby.resize(n);
  return aby;
}

// Collects the tokens, decides on control data, and builds the message from the given parcels with
// the control data last. The result holds the finished message along with any error from the token
// search, so a failed search does not by itself lose the message.
Result<std::vector<std::uint8_t>> KelvorinRows::initControlData(
    const platform::Context& ctx, std::uint8_t uMessageKind, std::uint32_t uRequestNumber,
    const std::vector<Bytes>& aabyParcels) {
  kelvorinConnection& c = con();
  std::size_t nLength = 0;
  std::uint32_t uShownRequest = uRequestNumber;
  Error errTokens;
  KV_TRACE_ENTER_LEAVE(
      c.hasTraceLog(), ("initControlData ", String(), " ", messageKindName(uMessageKind)),
      ("initControlData ", String(), " req=", uShownRequest, " ", messageKindName(uMessageKind),
       " len=", nLength, " err=", errTokens));
  // The tokens of the connection's finders, in the finders' order; the first finder that fails
  // ends the search, and the caller decides whether the message still goes.
  const std::vector<std::string> asFinders =
      c.m_setTokenFinders ? c.m_setTokenFinders->ToSlice() : std::vector<std::string>();
  std::vector<std::pair<std::string, std::string>> aasPairs;
  for (const std::string& sFinder : asFinders) {
    auto found = findToken(c, sFinder, ctx);
    if (!found.ok()) {
      errTokens = found.err();
      // A lookup that the request's cancel or time limit cut short ends as the request would.
      if (ctx.IsDone()) {
        errTokens = concatErrors(c.makeInterruptError(ctx.Err(), false), FOLLOWED_BY, errTokens);
      }
      break;
    }
    // A finder that returns fewer than two texts adds no pair and is no error. Pairs gathered
    // before a failing finder stay in the list.
    if (found->size() >= 2) aasPairs.emplace_back(std::move((*found)[0]), std::move((*found)[1]));
  }
  // Tokens never travel readable: without a way to seal the message they stay home.
  if (!aasPairs.empty() && !c.canSendSealed()) {
    aasPairs.clear();
    errTokens = concatErrors(
        errTokens, FOLLOWED_BY,
        c.makeDriverError(Error(), 0,
                          "Cannot send identity-provider tokens: the connection is not TLS and has no "
                          "security context to encrypt them with"));
  }
  const std::uint32_t uRedrive = c.m_params.M_uRedrive;
  const bool bRNP = c.m_bSessionSupportsRNP && uRedrive >= 2;
  const std::uint32_t uLevel = c.databaseCapableOfRedriveLevel();
  // Wanting and being able are kept apart: with RNP active but a database redrive level of 0,
  // bWant is true, bCan is false, and the message goes without control data.
  const bool bWant = bRNP || !aasPairs.empty();
  const bool bCan = uRedrive != 0 && uLevel != 0;
  if (c.hasDebugLog()) {
    debugLog(catV("initControlData: m_setTokenFinders.Len=", asFinders.size(),
                  " len(aasScopeTokenPairs)=", aasPairs.size(), " isRNPActive=", bRNP, " M_uRedrive=", uRedrive,
                  " databaseCapableOfRedriveLevel=", uLevel, " bWantToSendControlData=", bWant,
                  " bCanSendControlData=", bCan));
  }
  Bytes abyControl;
  if (bWant && bCan) {
    ControlDataPlan plan;
    plan.bRecoverableProtocol = bRNP;
    // Asks for more than RNP does: M_uRedrive must be at least 3 here, while 2 is enough for the
    // recoverable protocol.
    plan.bRedrive = c.m_bSessionShouldUseRedrive && c.m_bSessionSupportsRedrive && uRedrive >= 3;
    plan.abyContinueContext = m_abyContinueContextBody;
    if (!aasPairs.empty()) {
      auto body = composeOAuthTokensParcelBody(aasPairs);
      if (!body.ok()) {
        errTokens = concatErrors(
            errTokens, FOLLOWED_BY,
            c.makeDriverError(body.err(), 0, "Cannot send identity-provider tokens"));
      } else {
        plan.abyTokensBody = std::move(body.value());
      }
    }
    abyControl = composeControlData(plan);
  }
  if (c.hasDebugLog()) debugLog(formatV("initControlData: uControlDataLength=%v", abyControl.size()));
  // These are views, so aabyParcels and abyControl must both stay alive and unchanged until
  // makeMessage has built the message.
  std::vector<ByteSpan> aParcels(aabyParcels.begin(), aabyParcels.end());
  if (!abyControl.empty()) aParcels.emplace_back(abyControl);
  if (uRequestNumber == kelvorinConnection::NEXT_REQUEST_NUMBER) {
    // A forecast for the trace, in case the message is never finished; the true number is read
    // back from the message once it is built.
    uShownRequest = c.m_uCurrentRequestNumber.load() + 1;
  }
  Bytes abyMessage = c.makeMessage(MESSAGE_CLASS_REQUEST, uMessageKind, kelvorinConnection::NEXT_NONCE,
                                   uRequestNumber, ParcelList(std::span<const ByteSpan>(aParcels)));
  // makeMessage sees the control parcels as ordinary ones, so their total length is put into the
  // header afterwards; it is 0 when there are none.
  setControlDataLength(abyMessage.data(), static_cast<std::uint32_t>(abyControl.size()));
  uShownRequest = getInt(abyMessage.data() + MSG_OFFSET_REQUEST_NUMBER);
  nLength = abyMessage.size();
  return Result<std::vector<std::uint8_t>>(std::move(abyMessage), errTokens);
}

// Builds the parcels, sends them, answers the server's upload requests and hands the final
// response to the processing methods. A null pCtx means that nothing interrupts the request.
// Send-only requests return before a response is read, and receive-only ones send nothing and pick
// up an earlier reply.
Error KelvorinRows::executeSQLRequest(const platform::Context* pCtx, std::vector<NamedValue>& aArgs,
                                      const std::vector<bindMetadata>& aBindMetadata) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "executeSQLRequest ", String());
  const SessionPartition part = partition();
  const bool bConsole = part == SessionPartition::Console;
  const bool bMonitor = part == SessionPartition::Monitor;
  const bool bRapidstow = part == SessionPartition::Rapidstow;
  const bool bExport = part == SessionPartition::Export;
  if (c.hasDebugLog()) {
    std::string sShown = nativeSQLForLog(*this);
    debugLog(formatV(
        "executeSQLRequest: bPartitionZRQCONS=%v bPartitionMonitor=%v bPartitionRapidstow=%v "
        "bPartitionRapidpull=%v m_sNativeSQL=%v (len=%v)",
        bConsole, bMonitor, bRapidstow, bExport, sShown, m_sNativeSQL.size()));
  }

  std::vector<Bytes> aabyParcels;
  if (bConsole) {
    // In prompt mode the text is an answer to the console's question: the request itself is a
    // blank, and the answer travels as data behind a 16-bit length.
    if (c.m_bPromptMode) {
      aabyParcels.push_back(textParcel(PCLREQUEST, " "));
      Bytes aby = newParcel(false, PCLDATA, 2 + m_sNativeSQL.size());
      Writer w{bodyOf(aby, 2 + m_sNativeSQL.size())};
      w.u16(static_cast<std::uint16_t>(m_sNativeSQL.size()));
      w.bytes({reinterpret_cast<const std::uint8_t*>(m_sNativeSQL.data()), m_sNativeSQL.size()});
      aabyParcels.push_back(std::move(aby));
    } else {
      aabyParcels.push_back(textParcel(PCLREQUEST, m_sNativeSQL));
    }
  } else if (bExport) {
    aabyParcels.push_back(textParcel(PCLREQUEST, m_sNativeSQL));
  } else if (!bRapidstow) {
    // Rapidstow does not come here at all, so its message has no request text and consists of rows
    // and the response size. Monitor sends its text without options.
    if (!bMonitor) {
      std::vector<std::uint8_t> abyOptions = composeOptionsParcelBody();
      aabyParcels.push_back(makeParcelEx(false, PCLOPTIONS, {ByteSpan(abyOptions)}));
    }
    if (m_bSendRunStartupParcel) {
      aabyParcels.push_back(newParcel(false, PCLRUNSTARTUP, 0));
    } else {
      aabyParcels.push_back(textParcel(PCLINDICREQ, m_sNativeSQL));
    }
  }
  if (!aArgs.empty() && !bRapidstow && !bMonitor) {
    // The description goes ahead of the data and must list the parameters in the order of the
    // row's values, since the data parcels carry no types.
    if (m_bSendSIP) {
      aabyParcels.push_back(composeStatementInfoParcel(aBindMetadata));
      aabyParcels.push_back(newParcel(false, PCLSTATEMENTINFOEND, 0));
    } else {
      aabyParcels.push_back(composeDataInfoParcel(m_bUseLOB, aBindMetadata));
    }
  }
  if (!aArgs.empty()) {
    // A list as the first argument means a batch, one inner list per row. Otherwise aArgs itself
    // is the single row.
    if (const platform::sql::List* pRows = aArgs.front().value.ListIf()) {
      // 0 stands for all rows sent; if the loop stops early, this becomes the index of the first
      // row left over.
      c.m_nRapidstowCurrentRow = 0;
      // Room kept for the response-size parcel with its 2-byte body, which is added after the
      // rows.
      const std::size_t nReserved = PARCEL_HEADER_SHORT + 2;
      std::size_t nBudget = m_uRequestLimit;
      std::size_t nPlaced = 0;
      // All rows go into one buffer: one allocation for the data of the whole segment.
      Bytes abyRows;
      const Bytes abyEndRow = m_bUseLOB ? newParcel(false, PCLENDMULTIPARTINDICDATA, 0) : Bytes();
      // Rows that the column encoders write are read where the batch holds them.
      const std::span<const Value> aSource = m_pBatchColumns != nullptr ? m_pBatchColumns->aSegment : std::span<const Value>(*pRows);
      // Sized from the segment's own counted rows, which may differ widely (one long row among
      // short ones), and never beyond one message: past that the buffer grows as rows come.
      if (m_pBatchColumns != nullptr && aSource.size() > 1) {
        const std::uint64_t uSegment = m_pBatchColumns->segmentBytes(m_uBatchSegmentStartRow, aSource.size(), m_bUseLOB);
        abyRows.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(uSegment, c.m_params.M_uMaxMessageBodySize)));
      }
      for (const Value& row : aSource) {
        const platform::sql::List* pRow = row.ListIf();
        if (pRow == nullptr) return internalFailure("a row of the batch is not a list of values");
        const std::size_t nBefore = abyRows.size();
        Result<std::size_t> nParcel = m_pBatchColumns != nullptr
                                          ? Result<std::size_t>(m_pBatchColumns->appendRow(m_bUseLOB, *pRow, abyRows))
                                          : appendDataParcel(m_bUseLOB, *pRow, abyRows);
        if (!nParcel) return nParcel.err();
        // With a limit of 100, 40-byte row parcels and 6 bytes reserved, the first row leaves 60
        // and the second 20; the third needs 46, so it is held back and the current row becomes 2.
        if (bRapidstow) {
          // A row that does not fit even alone still goes, alone: reporting that none fitted
          // would read as "all fitted" and lose the rows.
          if (*nParcel + nReserved > nBudget && nPlaced > 0) {
            // The row was already appended in order to learn its size, so the buffer is cut back
            // to where it stood before.
            abyRows.resize(nBefore);
            c.m_nRapidstowCurrentRow = static_cast<std::int64_t>(nPlaced);
            break;
          }
          // The minimum stops the unsigned budget from wrapping around when a single row larger
          // than the limit goes through.
          nBudget -= std::min(nBudget, *nParcel);
        }
        abyRows.insert(abyRows.end(), abyEndRow.begin(), abyEndRow.end());
        ++nPlaced;
      }
      aabyParcels.push_back(std::move(abyRows));
    } else {
      std::vector<Value> aRow;
      aRow.reserve(aArgs.size());
      for (NamedValue& nv : aArgs) aRow.push_back(std::move(nv.value));
      auto parcel = composeDataParcel(m_bUseLOB, aRow);
      // The values were only lent to aRow to form one contiguous row. They go back before the
      // error check, so the caller's arguments are intact on failure too.
      for (std::size_t i = 0; i < aArgs.size(); ++i) aArgs[i].value = std::move(aRow[i]);
      if (!parcel) return parcel.err();
      aabyParcels.push_back(std::move(parcel.value()));
      if (m_bUseLOB) aabyParcels.push_back(newParcel(false, PCLENDMULTIPARTINDICDATA, 0));
    }
  }
  if (bConsole || bRapidstow) {
    Bytes aby = newParcel(false, PCLRESP, 2);
    putShort(bodyOf(aby, 2), PCLRESP_SIZE);
    aabyParcels.push_back(std::move(aby));
  } else {
    // The limit goes out in 32 bits, whereas Console and Rapidstow state a fixed size in 16. The
    // flavor tells the server whether to keep the response for later reading.
    aabyParcels.push_back(u32Parcel(keepResponse() ? PCLBIGKEEPRESP : PCLBIGRESP, m_uResponseLimit));
  }

  Bytes abyMessage;
  if (!m_bReceiveOnly) {
    auto message = initControlData(pCtx != nullptr ? *pCtx : platform::Context::Background(), MESSAGE_KIND_START,
                                   kelvorinConnection::NEXT_REQUEST_NUMBER, aabyParcels);
    if (!message.ok()) return message.err();
    abyMessage = std::move(message.value());
  }
  NetworkResult result;
  if (m_bSendOnly) {
    if (abyMessage.size() >= MSG_OFFSET_REQUEST_NUMBER + 4) {
      // Must be read before the message is moved into nio below, as no response will be there to
      // supply the number.
      m_uSentRequestNumber = getInt(abyMessage.data() + MSG_OFFSET_REQUEST_NUMBER);
    }
    NetworkIO nio;
    nio.abyMsgToSend = std::move(abyMessage);
    // The caller's context bounds the write: a server that stops reading does not hold it.
    if (pCtx != nullptr) nio.ctx = *pCtx;
    nio.bReplyLater = true;
    return c.sendMessage(nio);
  }
  // A bulk job's session is not interrupted with an Abort (the job abandons its work and logs
  // the session off instead), but its waits end with the caller's context all the same.
  if (m_bReceiveOnly) {
    NetworkIO nio;
    if (pCtx != nullptr) nio.ctx = *pCtx;
    nio.bReplyLater = true;  // the reply of the oldest send-only request
    result = c.receiveMessage(nio, Error());
  } else if (c.m_params.M_uConnectFunction != 0) {
    NetworkIO nio;
    nio.abyMsgToSend = std::move(abyMessage);
    if (pCtx != nullptr) nio.ctx = *pCtx;
    nio.rows = this;
    // The same field that initControlData puts into the control data of a later message, so a
    // context stored here by the exchange is sent along next time.
    nio.pabyContinueContext = &m_abyContinueContextBody;
    result = c.sendAndReceive(nio);
  } else {
    NetworkIO nio;
    nio.abyMsgToSend = std::move(abyMessage);
    if (pCtx != nullptr) nio.ctx = *pCtx;
    nio.bAbortable = true;
    nio.rows = this;
    nio.pabyContinueContext = &m_abyContinueContextBody;
    result = c.sendAndReceive(nio);
    m_bAbortSent = result.bAbortSent;
  }
  if (result.err) return result.err;
  // An abort ends the request with the interrupt error, also when the server's reply to the
  // abort reads as an ordinary outcome.
  // A batch segment looks at the abort itself: whether the rows after the segment still count
  // depends on whether the segment's own outcome stands.
  Error errInterrupt;
  // Stays empty for a batch segment, so the code below then reports the segment's own outcome.
  if (m_bAbortSent && pCtx != nullptr && !m_bProcessingBatchRequest) {
    errInterrupt = c.makeInterruptError(pCtx->Err(), true);
  }

  auto response = holdResponse(std::move(result.abyResponseMsg), "newKelvorinRows", c.hasDebugLog());
  if (!response) return concatErrors(errInterrupt, FOLLOWED_BY, response.err());
  m_uRequestNumber = response->requestNumber();
  m_bResponseRead = true;
  // Uploads the server asks for: client files first, then deferred values. Each answer's reply
  // takes the place of the response. An aborted request's message ends it: an ask that crossed
  // the Abort is not answered.
  Error errUpload;
  for (const std::uint16_t uElicit : {PCLELICITFILE, PCLELICITDATA}) {
    // A loop, because the reply to one upload may ask for the next. Only the first parcel is
    // looked at to tell an ask from a final response.
    while (!m_bAbortSent && response->firstFlavor() == uElicit) {
      const ByteSpan abyElicit = response->aParcels.front();
      // abyElicit points into the current response, so it must not be used once the reply has
      // replaced that response at the end of the loop body.
      ElicitReply reply = uElicit == PCLELICITFILE ? processElicitFileParcel(pCtx, abyElicit)
                                                   : processElicitDataParcel(pCtx, abyElicit);
      // A connection error ends the request at once. A file error is only collected, because the
      // exchange with the server has to run to its final response before it can be reported.
      if (reply.errCon) return concatErrors(errInterrupt, FOLLOWED_BY, reply.errCon);
      errUpload = concatErrors(errUpload, FOLLOWED_BY, reply.errFile);
      *response = std::move(reply.response);
    }
  }
  // Shares ownership of the bytes, so the parcel views handed to the methods below do not dangle
  // when the local response goes away.
  m_pResponse = response->pMessage;
  const std::vector<ByteSpan>& aParcels = response->aParcels;
  processEndRequest(aParcels);
  if (Error err = processResponseBundle(errUpload, aParcels)) {
    return concatErrors(errInterrupt, FOLLOWED_BY, err);
  }
  // The order sets which error the caller sees: a failed response first, joined to any interrupt,
  // then the interrupt alone, then a failed upload, and only after these a warning raised to an
  // error.
  if (errInterrupt) return errInterrupt;
  // Data the request bound or named did not reach the server, which took the empty value it was
  // sent in its place: that is no success.
  if (errUpload) return errUpload;
  if (Error err = fetchMessagesFromResultSet()) return err;
  if (Error err = c.makeWarningIsReallyError(m_uWarningCode, m_sRawWarningMsg, m_sWarningMsg)) {
    if (c.hasDebugLog()) debugLog(formatV("warningIsReallyError: %v %v", c, err));
    return err;
  }
  // Reached only when nothing before it failed, so no export starts after an error.
  if (!m_sExportPathName.empty() && !m_bReadingConsoleBundle) return exportResultSets();
  return {};
}

}  // namespace kelvorinsql
