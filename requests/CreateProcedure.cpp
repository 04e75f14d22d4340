// CREATE PROCEDURE and REPLACE PROCEDURE: the procedure's source can be far longer than one
// request may carry, so its text travels in pieces, one Start message each, numbered from 1 with
// the last one marked; the server puts the procedure together.
#include <re2/re2.h>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"
#include "requests/RequestMessage.h"
#include "transport/NetworkIO.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

using platform::Error;

namespace {

// A remainder shorter than this goes whole; a longer one is cut at the first character
// boundary at or after PIECE_SIZE bytes.
constexpr std::size_t PIECE_WHOLE_LIMIT = 999501;
constexpr std::size_t PIECE_SIZE = 999496;
constexpr std::size_t MAX_SHORT_PARCEL = 65535;

// The length of the next piece of the text from nStart.
std::size_t pieceLength(std::string_view sText, std::size_t nStart) {
  const std::size_t nLeft = sText.size() - nStart;
  if (nLeft < PIECE_WHOLE_LIMIT) return nLeft;
  std::size_t n = PIECE_SIZE;
  while (nStart + n < sText.size() && (static_cast<unsigned char>(sText[nStart + n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

bool KelvorinRows::isCreateProcedure() const {
  bool bReturn = false;
  KV_TRACE_ENTER_LEAVE(con().hasTraceLog(), ("isCreateProcedure ", String()),
                       ("isCreateProcedure bReturn=", bReturn, " ", String()));
  // The text split at runs of white space into at most three pieces: CREATE or REPLACE, then
  // PROCEDURE, then a third piece (which white space after PROCEDURE already begins). A text
  // that starts with white space has an empty first piece.
  static const RE2 s_reCreateProcedure(R"((?i)^(?:CREATE|REPLACE)[ \t\n\f\r]+PROCEDURE[ \t\n\f\r])");
  bReturn = RE2::PartialMatch(m_sNativeSQL, s_reCreateProcedure);
  return bReturn;
}

platform::Result<std::vector<std::uint8_t>> KelvorinRows::composeTSRStartRequestMessage(
    const platform::Context& ctx, std::string_view sTSRBuffer, std::uint16_t uTSRSequenceNumber, bool bLastPass, bool bForceAPH) {
  std::vector<Bytes> aabyParcels;
  Bytes abyTSR = newParcel(bForceAPH, PCLMULTITSR, 3);
  std::uint8_t* p = abyTSR.data() + abyTSR.size() - 3;
  putShort(p, uTSRSequenceNumber);
  p[2] = bLastPass ? 1 : 0;
  aabyParcels.push_back(std::move(abyTSR));
  if (uTSRSequenceNumber == 1) {
    m_byRPO = 'E';
    std::vector<std::uint8_t> abyOptions = composeOptionsParcelBody();
    aabyParcels.push_back(makeParcelEx(false, PCLOPTIONS, {ByteSpan(abyOptions)}));
  }
  aabyParcels.push_back(makeParcelEx(
      false, PCLINDICREQ,
      {ByteSpan(reinterpret_cast<const std::uint8_t*>(sTSRBuffer.data()), sTSRBuffer.size())}));
  if (uTSRSequenceNumber == 1) {
    const std::uint8_t abySP[2] = {'N', static_cast<std::uint8_t>(con().m_params.M_bSaveSPL ? 'Y' : 'N')};
    aabyParcels.push_back(makeParcelEx(false, PCLSPOPTIONS, {ByteSpan(abySP)}));
  }
  Bytes abyResp = newParcel(false, PCLBIGRESP, 4);
  putInt(abyResp.data() + abyResp.size() - 4, m_uResponseLimit);
  aabyParcels.push_back(std::move(abyResp));
  return initControlData(ctx, MESSAGE_KIND_START, kelvorinConnection::NEXT_REQUEST_NUMBER, aabyParcels);
}

Error KelvorinRows::executeCreateProcedure(const platform::Context& ctx) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "executeCreateProcedure ", String());
  const std::string_view sText = m_sNativeSQL;
  const bool bForceAPH = sText.size() + 4 > MAX_SHORT_PARCEL;
  // A piece is not aborted: its wait (and its token lookup) ends with the request's context,
  // which holds the request timeout, and the empty last piece that ends an interrupted request
  // waits no longer than the limit of an unanswered exchange.
  auto send = [&](const ExchangeContext& exchange, Bytes abyMessage) {
    NetworkIO nio;
    nio.abyMsgToSend = std::move(abyMessage);
    nio.rows = this;
    nio.pabyContinueContext = &m_abyContinueContextBody;
    return boundedExchange(nio, exchange);
  };
  std::size_t nStart = 0;
  for (std::uint32_t uPiece = 1;; ++uPiece) {
    const std::size_t nLength = pieceLength(sText, nStart);
    const bool bLast = nStart + nLength == sText.size();
    // Piece numbers are 16-bit; the piece size keeps every text a request can hold far below.
    const auto uNumber = static_cast<std::uint16_t>(uPiece);
    if (ctx.IsDone()) {
      Error errInterrupt = c.makeInterruptError(ctx.Err(), false);
      if (uPiece == 1) return errInterrupt;
      // The server holds the pieces so far: an empty last piece ends the request there.
      const ExchangeContext exchange(ctx, c.unansweredExchangeLimit());
      auto message = composeTSRStartRequestMessage(exchange.ctx(), {}, uNumber, true, bForceAPH);
      if (!message.ok() && c.hasDebugLog()) {
        debugLog(formatV("executeCreateProcedure ignoring OIDC/OAuth token error: %v", message.err()));
      }
      NetworkResult result = send(exchange, std::move(message.value()));
      m_bFreedSpool = true;
      return concatErrors(errInterrupt, FOLLOWED_BY, result.err);
    }
    const ExchangeContext exchange(ctx, std::chrono::seconds(0));
    auto message =
        composeTSRStartRequestMessage(exchange.ctx(), sText.substr(nStart, nLength), uNumber, bLast, bForceAPH);
    if (!message.ok()) {
      if (uPiece == 1) return message.err();
      if (c.hasDebugLog()) {
        debugLog(formatV("executeCreateProcedure TSR message %v ignoring OIDC/OAuth token error: %v",
                         uPiece, message.err()));
      }
    }
    NetworkResult result = send(exchange, std::move(message.value()));
    if (result.err) return result.err;
    auto response = holdResponse(std::move(result.abyResponseMsg), "executeCreateProcedure", c.hasDebugLog());
    if (!response) return response.err();
    m_uRequestNumber = response->requestNumber();
    Error errFile;
    if (response->firstFlavor() == PCLELICITFILE) {
      ElicitReply reply = processElicitFileParcel(&ctx, response->aParcels.front());
      if (reply.errCon) return reply.errCon;
      errFile = reply.errFile;
      *response = std::move(reply.response);
    }
    m_pResponse = response->pMessage;
    const std::vector<ByteSpan>& aParcels = response->aParcels;
    if (bLast) {
      for (ByteSpan aby : aParcels) {
        auto header = readParcelHeader(aby);
        if (header && header->uFlavor == PCLENDREQUEST) m_bFreedSpool = true;
      }
    }
    if (Error err = processResponseBundle(errFile, aParcels)) return err;
    // The file did not reach the server, which took the empty data sent in its place.
    if (errFile) return errFile;
    if (Error err = fetchMessagesFromResultSet()) return err;
    if (Error err = c.makeWarningIsReallyError(m_uWarningCode, m_sRawWarningMsg, m_sWarningMsg)) {
      if (c.hasDebugLog()) debugLog(formatV("warningIsReallyError: %v %v", String(), err));
      return err;
    }
    if (bLast) return {};
    nStart += nLength;
  }
}

}  // namespace kelvorinsql
