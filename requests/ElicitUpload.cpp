// Uploads that the server asks for while a request runs: the bytes of a value that was bound as
// a deferred LOB, or the contents of a client file that the request names. The answer is one or
// more Elicit messages, each carrying a chunk; the server's reply to the last one is the
// response to the request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

// The server's size limits less room for the message's own framing.
constexpr std::uint32_t CHUNK_RESERVE = 100;
// Deferred LOBs: the first chunk of each value starts with these zero bytes.
constexpr std::uint8_t LOB_PREFIX[8] = {};

// The largest chunk the server's limit allows; 0 when the limit leaves no room for data (every
// chunk would be empty and the upload endless).
std::size_t chunkSize(std::uint32_t uServerLimit) {
  return uServerLimit > CHUNK_RESERVE ? uServerLimit - CHUNK_RESERVE : 0;
}

// The body of a parcel whose whole length lies inside the bytes; none for a malformed parcel.
platform::Result<ByteSpan> parcelBody(ByteSpan abyParcel, const char* pcWhat) {
  auto header = readParcelHeader(abyParcel);
  if (!header) return header.err();
  if (header->uLength > abyParcel.size()) {
    return internalFailure(formatV("malformed %v parcel: its length runs past the response", pcWhat));
  }
  return abyParcel.subspan(header->nHeaderLength, header->uLength - header->nHeaderLength);
}

// Whether the text holds the name as one whole string literal: the literal's content, with its
// doubled quotes undone, is exactly the name.
bool namedAsStringLiteral(std::string_view sText, std::string_view sName) {
  std::string sLiteral;
  for (std::size_t i = 0; i < sText.size(); ++i) {
    if (sText[i] != '\'') continue;
    sLiteral.clear();
    std::size_t j = i + 1;
    bool bClosed = false;
    while (j < sText.size()) {
      if (sText[j] == '\'') {
        if (j + 1 < sText.size() && sText[j + 1] == '\'') {
          sLiteral += '\'';
          j += 2;
          continue;
        }
        bClosed = true;
        break;
      }
      sLiteral += sText[j++];
    }
    if (!bClosed) return false;
    if (sLiteral == sName) return true;
    i = j;
  }
  return false;
}

Error noRoomForChunks(const kelvorinConnection& c, std::string_view sLimit, std::uint32_t uLimit) {
  return c.makeDriverError(
      Error(), 0,
      formatV("The Kelvorin Database's maximum %v size of %v bytes leaves no room for the data it asked for",
              sLimit, uLimit));
}

// A file descriptor that is closed on every way out.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

KelvorinRows::ElicitReply KelvorinRows::sendElicitedChunk(const platform::Context* pCtx,
                                                          std::span<const std::uint8_t> abyChunk,
                                                          std::span<const std::uint8_t> abyPrefix,
                                                          bool bLast) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "sendElicitedChunk ", String(), " len=", abyChunk.size(),
                 " eof=", bLast);
  ElicitReply reply;
  Bytes abyData = makeParcelEx(false, PCLMULTIPARTDATA, {ByteSpan(abyPrefix), ByteSpan(abyChunk)});
  Bytes abyEnd;
  if (bLast) abyEnd = newParcel(false, PCLENDMULTIPARTDATA, 0);
  NetworkIO nio;
  nio.abyMsgToSend = bLast ? c.makeResponseMessage(MESSAGE_KIND_ELICIT, kelvorinConnection::NEXT_NONCE,
                                                   m_uRequestNumber, {ByteSpan(abyData), ByteSpan(abyEnd)})
                           : c.makeResponseMessage(MESSAGE_KIND_ELICIT, kelvorinConnection::NEXT_NONCE,
                                                   m_uRequestNumber, {ByteSpan(abyData)});
  abyData = Bytes();
  nio.rows = this;
  nio.pabyContinueContext = &m_abyContinueContextBody;
  // The request's context (which holds the request timeout) ends the wait for the chunk's reply
  // with the Abort of an upload, as it does between chunks.
  if (pCtx != nullptr && !pCtx->IsDone()) {
    nio.ctx = *pCtx;
    nio.bAbortable = true;
    nio.bProcessingElicit = true;
  }
  NetworkResult result = c.sendAndReceive(nio);
  if (result.bAbortSent) {
    m_bAbortSent = true;
    reply.errCon = result.err ? result.err : c.makeInterruptError(pCtx->Err(), true);
    return reply;
  }
  if (result.err) {
    reply.errCon = result.err;
    return reply;
  }
  auto response = holdResponse(std::move(result.abyResponseMsg), "sendElicitedChunk", c.hasDebugLog());
  if (!response) {
    reply.errCon = response.err();
    return reply;
  }
  reply.response = std::move(response.value());
  return reply;
}

KelvorinRows::ElicitReply KelvorinRows::sendElicitedFileChunk(const platform::Context* pCtx,
                                                              std::span<const std::uint8_t> abyChunk,
                                                              bool bLast) {
  KV_TRACE_SCOPE(con().hasTraceLog(), "sendElicitedFileChunk ", String(), " len=", abyChunk.size(),
                 " eof=", bLast);
  return sendElicitedChunk(pCtx, abyChunk, {}, bLast);
}

// Between chunks: a request whose context has ended is aborted in the form used while data is
// elicited, and ends with the interrupt error. The Abort names the request whose value is going
// up: a receive-only request uploads for a send-only request that later ones may have followed.
Error KelvorinRows::abortUploadWhenDone(const platform::Context* pCtx) {
  if (pCtx == nullptr || !pCtx->IsDone()) return {};
  kelvorinConnection& c = con();
  const bool bSent = c.executeAsynchronousAbort(true, m_uRequestNumber).bSent;
  m_bAbortSent = true;
  return c.makeInterruptError(pCtx->Err(), bSent);
}

KelvorinRows::ElicitReply KelvorinRows::processElicitDataParcel(const platform::Context* pCtx,
                                                                std::span<const std::uint8_t> abyParcel) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "processElicitDataParcel ", String());
  ElicitReply reply;
  auto body = parcelBody(abyParcel, "elicit-data");
  if (!body) {
    reply.errCon = body.err();
    return reply;
  }
  if (body->size() < 4) {
    reply.errCon = internalFailure("malformed elicit-data parcel: the body holds no token");
    return reply;
  }
  const auto nToken = static_cast<std::int32_t>(getInt(body->data()));
  // The entry goes whatever the outcome: a value is handed to the server once.
  auto lob = c.unRegisterDeferredLob(nToken);
  const Bytes abyLob = lob.ok() ? std::move(lob.value()) : Bytes();
  const std::uint32_t uLimit = serverConfig().M_uMaxUsingDataSizeInBytes;
  const std::size_t nChunk = std::min(chunkSize(uLimit), std::max<std::size_t>(abyLob.size(), 1));
  if (c.hasDebugLog()) {
    debugLog(formatV("processElicitFileData: %v %v uStatementNumber=%v nDeferredLobToken=%v "
                     "uDeferredLobLen=%v, uBufferLen=%v",
                     c, flavorName(PCLELICITDATA), m_uStatementNumber, nToken, abyLob.size(), nChunk));
  }
  // A token this connection does not hold, or a limit that leaves no room for the value: the
  // server still gets an empty last chunk, so that the exchange ends cleanly, and the request
  // reports why no value went (the cause of the server's failure, or its own error when the
  // server took the empty value).
  Error errValue = lob.ok() ? Error() : lob.err();
  if (!errValue && nChunk == 0 && !abyLob.empty()) errValue = noRoomForChunks(c, "USING data", uLimit);
  if (errValue) {
    ElicitReply last = sendElicitedChunk(pCtx, {}, ByteSpan(LOB_PREFIX), true);
    last.errFile = std::move(errValue);
    return last;
  }
  std::size_t nOffset = 0;
  for (bool bLast = false; !bLast;) {
    if (Error err = abortUploadWhenDone(pCtx)) {
      reply.errCon = err;
      return reply;
    }
    const std::size_t nEnd = std::min(nOffset + nChunk, abyLob.size());
    bLast = nOffset + nChunk >= abyLob.size();
    ByteSpan abyPrefix = nOffset == 0 ? ByteSpan(LOB_PREFIX) : ByteSpan();
    ElicitReply next = sendElicitedChunk(pCtx, ByteSpan(abyLob).subspan(nOffset, nEnd - nOffset), abyPrefix, bLast);
    if (next.errCon) {
      reply.errCon = next.errCon;
      return reply;
    }
    reply = std::move(next);
    if (!bLast) {
      if (reply.response.firstFlavor() != PCLELICITDATARECEIVED) {
        reply.errCon = c.makeDriverError(
            Error(), 0, "The Kelvorin Database did not provide expected Received Elicit Data parcel");
        return reply;
      }
    }
    nOffset = nEnd;
  }
  return reply;
}

KelvorinRows::ElicitReply KelvorinRows::processElicitFileParcel(const platform::Context* pCtx,
                                                                std::span<const std::uint8_t> abyParcel) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "processElicitFileParcel ", String());
  ElicitReply reply;
  auto body = parcelBody(abyParcel, "elicit-file");
  if (!body) {
    reply.errCon = body.err();
    return reply;
  }
  if (body->size() < 6 || body->size() < 6u + getShort(body->data() + 4)) {
    reply.errCon = internalFailure("malformed elicit-file parcel: the file name runs past its body");
    return reply;
  }
  const std::uint8_t* p = body->data();
  const std::string sFileName(reinterpret_cast<const char*>(p + 6), getShort(p + 4));
  if (c.hasDebugLog()) {
    debugLog(formatV("processElicitFileParcel: %v %v uStatementNumber=%v uLanguage=%v uFileType=%v "
                     "uFileSupplied=%v sFileName=%v",
                     c, flavorName(PCLELICITFILE), m_uStatementNumber, unsigned{p[0]}, unsigned{p[1]},
                     unsigned{p[2]}, sFileName));
  }
  // A file failure still ends the exchange cleanly: the server is told the data has ended, and
  // its reply carries the failure as the cause of its error.
  auto refuse = [&](Error errFile) {
    ElicitReply last = sendElicitedFileChunk(pCtx, {}, true);
    last.errFile = std::move(errFile);
    return last;
  };
  auto cannotOpen = [&](const Error& errCause) {
    return refuse(c.makeDriverError(
        errCause, 0,
        formatV("File %v was requested by the Kelvorin Database and could not be opened", sFileName)));
  };

  // The server chooses the file; only one that the request itself names as a whole string
  // literal is read, so a request cannot be made to give away any other file of the client.
  if (sFileName.empty() || !namedAsStringLiteral(m_sNativeSQL, sFileName)) return cannotOpen(Error());
  FileCloser file;
  // Not blocking: opening a FIFO must not wait for a writer. Only regular files are sent.
  do {
    file.fd = ::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return cannotOpen(Error::New(formatV("open %v: %v", sFileName, std::strerror(errno))));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) {
    return refuse(c.makeDriverError(Error::New(formatV("stat %v: %v", sFileName, std::strerror(errno))),
                                    0, formatV("Could not obtain information for file %v", sFileName)));
  }
  if (!S_ISREG(st.st_mode)) {
    return cannotOpen(Error::New(formatV("%v is not a regular file", sFileName)));
  }
  if (c.logMask() != 0) {
    logMsg(PRODUCT_DRIVER, "INFO",
           formatV("Uploading file %v that the Kelvorin Database requested", sFileName),
           std::source_location::current());
  }
  std::uint64_t uLeft = static_cast<std::uint64_t>(st.st_size);
  const std::uint32_t uLimit = serverConfig().M_uMaxRequestSizeInBytes;
  const std::size_t nChunk = static_cast<std::size_t>(
      std::min<std::uint64_t>(chunkSize(uLimit), std::max<std::uint64_t>(uLeft, 1)));
  if (uLeft == 0) return sendElicitedFileChunk(pCtx, {}, true);
  if (nChunk == 0) return refuse(noRoomForChunks(c, "request", uLimit));
  Bytes abyBuffer(nChunk);
  while (uLeft > 0) {
    if (Error err = abortUploadWhenDone(pCtx)) {
      reply.errCon = err;
      return reply;
    }
    // Never more than the size said: a file that grew meanwhile is sent as it was measured.
    const std::size_t nWant = static_cast<std::size_t>(std::min<std::uint64_t>(abyBuffer.size(), uLeft));
    ssize_t nRead;
    do {
      nRead = ::read(file.fd, abyBuffer.data(), nWant);
    } while (nRead < 0 && errno == EINTR);
    if (nRead <= 0) {
      Error errRead = Error::New(nRead == 0 ? formatV("read %v: end of file", sFileName)
                                            : formatV("read %v: %v", sFileName, std::strerror(errno)));
      return refuse(c.makeDriverError(errRead, 0, formatV("Failure reading from resource %v", sFileName)));
    }
    uLeft -= static_cast<std::uint64_t>(nRead);
    ElicitReply next = sendElicitedFileChunk(pCtx, ByteSpan(abyBuffer.data(), static_cast<std::size_t>(nRead)),
                                             uLeft == 0);
    if (next.errCon) return next;
    reply = std::move(next);
  }
  return reply;
}

}  // namespace kelvorinsql
