// Pieces of the Kerberos mechanism: the holders that carry identifiers, names, buffers,
// identifier sets, credentials and contexts across the boundary to the system GSS-API library,
// and the 16-byte header in front of every token the mechanism sends or receives.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kelvgss/Gssp2GssWrapper.h"
#include "kelvgss/Qjgss.h"

namespace kelvgss {

// ---- Holders --------------------------------------------------------------------------------
// Each owns one C object, allocated with the C allocator, and releases it when it ends (or on
// Release, after which it holds nothing). Where the library takes a handle by address, the
// address of the holder's field is passed, so the library writes into the holder.

inline constexpr int ALLOCTYPE_NONE = 0;
inline constexpr int ALLOCTYPE_MALLOC = 1;
inline constexpr int ALLOCTYPE_GSSAPI = 2;  // the library allocated the value and frees it

class qjgssOID {
 public:
  explicit qjgssOID(std::span<const std::uint8_t> abyContents);  // none for no bytes
  ~qjgssOID() { Release(); }
  qjgssOID(const qjgssOID&) = delete;
  qjgssOID& operator=(const qjgssOID&) = delete;
  void Release();
  qjgss_OID C_qjgss_OID = nullptr;
};

class qjgssOIDSet {
 public:
  explicit qjgssOIDSet(std::span<const std::uint8_t> abyContents);  // one element; none for no bytes
  ~qjgssOIDSet() { Release(); }
  qjgssOIDSet(const qjgssOIDSet&) = delete;
  qjgssOIDSet& operator=(const qjgssOIDSet&) = delete;
  void Release();
  qjgss_OID_set C_qjgss_OID_set = nullptr;
};

class qjgssBuffer {
 public:
  // An empty descriptor for the library to fill (ALLOCTYPE_GSSAPI) or to stay empty.
  explicit qjgssBuffer(int nAllocType);
  // A copy of the bytes; no bytes give a zero-length buffer with no value.
  explicit qjgssBuffer(std::span<const std::uint8_t> abyBytes);
  ~qjgssBuffer() { Release(); }
  qjgssBuffer(const qjgssBuffer&) = delete;
  qjgssBuffer& operator=(const qjgssBuffer&) = delete;
  void Release();
  // A copy of the bytes held; empty when there are none.
  std::vector<std::uint8_t> Bytes() const;
  int allocType = ALLOCTYPE_NONE;
  qjgss_buffer_t C_qjgss_buffer_t = nullptr;
};

class qjgssName {
 public:
  qjgssName() = default;
  ~qjgssName() { Release(); }
  qjgssName(const qjgssName&) = delete;
  qjgssName& operator=(const qjgssName&) = delete;
  void Release();
  qjgss_name_t C_qjgss_name_t = nullptr;
};

// The credential and context holders are released by the mechanism's release and delete steps.
struct qjgssCredId {
  qjgss_cred_id_t C_qjgss_cred_id_t = nullptr;
};
struct qjgssCtxId {
  qjgss_ctx_id_t C_qjgss_ctx_id_t = nullptr;
};

// The DER contents of the Kerberos V5 mechanism identifier and of its principal-name type.
inline constexpr std::array<std::uint8_t, 9> KRB5_MECH_OID_CONTENTS{0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                                    0x12, 0x01, 0x02, 0x02};
inline constexpr std::array<std::uint8_t, 10> KRB5_NT_PRINCIPAL_NAME_CONTENTS{
    0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};

// ---- Token header ---------------------------------------------------------------------------

inline constexpr std::size_t GSS_TOKEN_HEADER_LENGTH = 16;
inline constexpr std::uint8_t GSS_TOKEN_VERSION = 2;
// The capability through which the server asks for the logon-data token.
inline constexpr std::uint32_t CAP_LOGDATA = 2;

struct gssV2TokenHeader {
  std::uint8_t Version = 0;
  std::uint8_t MsgType = 0;
  std::uint8_t ByteVar = 0;
  std::uint8_t ClientOrServer = 0;
  std::uint32_t MsgLength = 0;
  std::uint8_t Flags = 0;
  std::uint32_t Capabilities = 0;
  std::uint32_t ResForExp = 0;  // 24 bits
};

using gssTokenHeaderBytes = std::array<std::uint8_t, GSS_TOKEN_HEADER_LENGTH>;

// A client header: version 2, the client's side, Flags 7 when confidentiality is asked for
// (neither 0 nor 255), else 3; capabilities 255 stand for none.
gssTokenHeaderBytes gssIntBuildTokenHdr(std::uint8_t uMsgType, std::uint8_t uMsgSeq, int nConfReqFlag,
                                        std::uint32_t uTokenLength, std::uint32_t fCapabilities);
// Reads a received header; fewer than 16 bytes or a version other than 2 fail.
QjgssStatus gssIntRetrieveHeader(QjgssLogger& logger, std::span<const std::uint8_t> abyIn,
                                 gssV2TokenHeader& header);

}  // namespace kelvgss
