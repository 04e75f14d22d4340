/*
 * Carries identifiers, names and buffers between C++ and the C descriptors of the system GSS-API
 * library, and builds and reads the 16-byte token header. The holders allocate with the C
 * allocator, so Release can hand that memory back with free; a buffer value the library filled and
 * a name handle go back through the wrappers instead. Release nulls the holder's field, so the
 * destructor's later call does nothing. Both header functions share the big-endian helpers putU32
 * and getU32.
 */
#include "kelvgss/Gssp2GssUtil.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "kelvgss/QjgssStatus.h"

namespace kelvgss {
namespace {

void* zeroedOrThrow(std::size_t uSize) {
  void* p = std::calloc(1, uSize);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Needs a non-empty span: malloc(0) may return null, which would be thrown as out of memory. The
// constructors filter out empty input first.
void* copyOrThrow(std::span<const std::uint8_t> aby) {
  void* p = std::malloc(aby.size());
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, aby.data(), aby.size());
  return p;
}

// Frees the descriptor if copying the contents throws; on success the caller owns both allocations
// and returns them through freeOidDesc.
qjgss_OID newOidDesc(std::span<const std::uint8_t> abyContents) {
  auto pOid = static_cast<qjgss_OID>(zeroedOrThrow(qjgss_OID_size));
  void* pElements = nullptr;
  try {
    pElements = copyOrThrow(abyContents);
  } catch (...) {
    std::free(pOid);
    throw;
  }
  helper_qjgss_OID_desc_set_elements(pOid, static_cast<std::uint32_t>(abyContents.size()), pElements);
  return pOid;
}

void freeOidDesc(qjgss_OID pOid) {
  if (pOid == nullptr) return;
  // The elements go first, as their pointer lives in the descriptor.
  helper_qjgss_OID_desc_free_elements(pOid);
  std::free(pOid);
}

void putU32(std::uint8_t* p, std::uint32_t u) {
  p[0] = static_cast<std::uint8_t>(u >> 24);
  p[1] = static_cast<std::uint8_t>(u >> 16);
  p[2] = static_cast<std::uint8_t>(u >> 8);
  p[3] = static_cast<std::uint8_t>(u);
}

std::uint32_t getU32(const std::uint8_t* p) {
  // Widened before shifting: a byte of 0x80 or more, shifted left by 24 as an int, would reach the
  // sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

qjgssOID::qjgssOID(std::span<const std::uint8_t> abyContents) {
  if (!abyContents.empty()) C_qjgss_OID = newOidDesc(abyContents);
}

void qjgssOID::Release() {
  freeOidDesc(C_qjgss_OID);
  C_qjgss_OID = nullptr;
}

qjgssOIDSet::qjgssOIDSet(std::span<const std::uint8_t> abyContents) {
  if (abyContents.empty()) return;
  auto pSet = static_cast<qjgss_OID_set>(zeroedOrThrow(qjgss_OID_set_size));
  try {
    pSet->elements = newOidDesc(abyContents);
  } catch (...) {
    std::free(pSet);
    throw;
  }
  pSet->count = 1;
  C_qjgss_OID_set = pSet;
}

void qjgssOIDSet::Release() {
  if (C_qjgss_OID_set == nullptr) return;
  freeOidDesc(C_qjgss_OID_set->elements);
  std::free(C_qjgss_OID_set);
  C_qjgss_OID_set = nullptr;
}

// The library fills the value later; nAllocType tells Release who has to free it.
qjgssBuffer::qjgssBuffer(int nAllocType)
    : allocType(nAllocType), C_qjgss_buffer_t(static_cast<qjgss_buffer_t>(zeroedOrThrow(qjgss_buffer_size))) {}

qjgssBuffer::qjgssBuffer(std::span<const std::uint8_t> abyBytes)
    : C_qjgss_buffer_t(static_cast<qjgss_buffer_t>(zeroedOrThrow(qjgss_buffer_size))) {
  if (abyBytes.empty()) return;
  try {
    C_qjgss_buffer_t->value = copyOrThrow(abyBytes);
  } catch (...) {
    // No destructor runs for an object whose constructor threw, so the descriptor is freed here.
    std::free(C_qjgss_buffer_t);
    C_qjgss_buffer_t = nullptr;
    throw;
  }
  C_qjgss_buffer_t->length = abyBytes.size();
  allocType = ALLOCTYPE_MALLOC;
}

void qjgssBuffer::Release() {
  if (C_qjgss_buffer_t == nullptr) return;
  if (C_qjgss_buffer_t->value != nullptr) {
    // The value goes back to the allocator it came from; the descriptor itself came from calloc
    // and is freed below.
    if (allocType == ALLOCTYPE_GSSAPI) {
      qjgss_uint32 uMinor = 0;
      qjgss_release_buffer_wrapper(&uMinor, C_qjgss_buffer_t);
    } else {
      std::free(C_qjgss_buffer_t->value);
    }
  }
  std::free(C_qjgss_buffer_t);
  C_qjgss_buffer_t = nullptr;
}

std::vector<std::uint8_t> qjgssBuffer::Bytes() const {
  if (C_qjgss_buffer_t == nullptr || C_qjgss_buffer_t->length == 0 || C_qjgss_buffer_t->value == nullptr) {
    return {};
  }
  const auto* p = static_cast<const std::uint8_t*>(C_qjgss_buffer_t->value);
  return std::vector<std::uint8_t>(p, p + C_qjgss_buffer_t->length);
}

void qjgssName::Release() {
  if (C_qjgss_name_t == nullptr) return;
  qjgss_uint32 uMinor = 0;
  qjgss_release_name_wrapper(&uMinor, &C_qjgss_name_t);
  // The handle is cleared whatever status the wrapper returned.
  C_qjgss_name_t = nullptr;
}

gssTokenHeaderBytes gssIntBuildTokenHdr(std::uint8_t uMsgType, std::uint8_t uMsgSeq, int nConfReqFlag,
                                        std::uint32_t uTokenLength, std::uint32_t fCapabilities) {
  // Value-initialised, so bytes 13 to 15 stay zero. A token length of 300 fills bytes 4 to 7 with
  // 00 00 01 2C.
  gssTokenHeaderBytes aby{};
  aby[0] = GSS_TOKEN_VERSION;
  aby[1] = uMsgType;
  aby[2] = uMsgSeq;
  aby[3] = 0;  // client
  putU32(&aby[4], uTokenLength);
  aby[8] = (nConfReqFlag != 0 && nConfReqFlag != 255) ? 7 : 3;
  putU32(&aby[9], fCapabilities == 255 ? 0 : fCapabilities);
  return aby;
}

QjgssStatus gssIntRetrieveHeader(QjgssLogger& logger, std::span<const std::uint8_t> abyIn,
                                 gssV2TokenHeader& header) {
  QjgssTraceScope trace(logger, "gssIntRetrieveHeader");
  if (abyIn.size() < GSS_TOKEN_HEADER_LENGTH) {
    return qjgssFailure(logger, GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT);
  }
  // The fields are filled before the version check, so a version failure still leaves the received
  // values in header, while short input leaves it untouched.
  header.Version = abyIn[0];
  header.MsgType = abyIn[1];
  header.ByteVar = abyIn[2];
  header.ClientOrServer = abyIn[3];
  header.MsgLength = getU32(&abyIn[4]);
  header.Flags = abyIn[8];
  header.Capabilities = getU32(&abyIn[9]);
  header.ResForExp = (std::uint32_t{abyIn[13]} << 16) | (std::uint32_t{abyIn[14]} << 8) | abyIn[15];
  if (header.Version != GSS_TOKEN_VERSION) {
    return qjgssFailure(logger, GSS_S_FAILURE, GSSP2GSS_ERR_NOT_SUPPORTED_VERSION);
  }
  return {};
}

}  // namespace kelvgss
