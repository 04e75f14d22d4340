/*
 * Runs the client side of a Kerberos login over a GSS-API library opened at run time. A context is
 * configured first, which fills the process-wide function pointers, then acquires a credential,
 * then exchanges tokens with the server until its state is complete; after that it wraps and
 * unwraps message bodies. The public methods add or strip the mechanism's header and keep the
 * state, while the gssInt helpers each make one library operation and turn its codes into a
 * status. The logon data's extra values are kept at acquire time and sent, wrapped, only when the
 * server's reply announces the capability for them.
 */
#include "kelvgss/Gssp2Gss.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "kelvgss/Gssp2QjnegoUtil.h"
#include "kelvgss/QjgssStatus.h"
#include "base/Log.h"
#include "platform/DynamicLoader.h"

namespace kelvgss {
namespace {

// ---- Process-wide loading state ------------------------------------------------------------
// The mutex serialises the whole loading step; the flag and the handle are touched only under
// it. The function pointers are written under it before the flag becomes true, and every context
// passes through the loading step before it calls the library.
std::mutex g_mutexGssConfigure;
bool g_bConfigured = false;
void* g_pLibHandle = nullptr;  // stays open for the life of the process

// globalTableHoldsFunctions tests the process's symbols against this list, so a function that is
// called but not named here would go unnoticed there. The size is fixed at nine: with fewer names
// the remaining entries would be null pointers handed to the symbol lookup.
constexpr std::array<const char*, 9> kGssFunctionNames{
    "gss_acquire_cred", "gss_release_cred",     "gss_import_name",        "gss_release_name",   "gss_wrap",
    "gss_unwrap",       "gss_init_sec_context", "gss_delete_sec_context", "gss_release_buffer",
};

#if defined(__APPLE__)
constexpr std::array<const char*, 1> kKrb5LibDefaultPaths{"/usr/lib/libgssapi_krb5.dylib"};
#else
#if defined(__x86_64__)
// The macro is a bare string literal so that the compiler can join it to its neighbours in the
// path list, giving /usr/lib/x86_64-linux-gnu/libgssapi_krb5.so.2 here. On an architecture without
// a branch it stays undefined and the list has three entries instead of four.
#define KV_MULTIARCH "x86_64-linux-gnu"
#elif defined(__i386__)
#define KV_MULTIARCH "i386-linux-gnu"
#elif defined(__aarch64__)
#define KV_MULTIARCH "aarch64-linux-gnu"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define KV_MULTIARCH "powerpc64le-linux-gnu"
#endif
// The library's usual place on RPM systems, the multiarch folder of Debian-based systems, and
// last the soname, which the loader looks up in its own search path.
constexpr auto kKrb5LibDefaultPaths = std::to_array<const char*>({
    "/usr/lib64/libgssapi_krb5.so",
    "/usr/lib64/libgssapi_krb5.so.2",
#ifdef KV_MULTIARCH
    "/usr/lib/" KV_MULTIARCH "/libgssapi_krb5.so.2",
#endif
    "libgssapi_krb5.so.2",
});
#endif

std::string ptrText(const void* p) {
  if (p == nullptr) return "0x0";
  // A 64-bit address needs at most 2 + 16 characters and the terminator, 19 bytes in all, so the
  // text is not cut off.
  char ac[32];
  std::snprintf(ac, sizeof ac, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  return ac;
}

// A template because the library's functions have different signatures; reduced to a plain
// address, they fit into one table in logPointers.
template <typename Fn>
const void* fnAddress(Fn pfn) {
  return reinterpret_cast<const void*>(pfn);
}

std::string hexWord(std::uint32_t u) {
  // Eight hex digits, the prefix and the terminator take 11 bytes. No leading zeros are printed:
  // 851968 becomes 0xd0000.
  char ac[16];
  std::snprintf(ac, sizeof ac, "0x%x", u);
  return ac;
}

std::string statusWords(std::uint32_t uMajor, std::uint32_t uMinor) {
  return "Major = " + hexWord(uMajor) + " Minor = " + hexWord(uMinor);
}

// The text is built by the caller before the debug check is made here. Code whose text is costly,
// such as a token dump, or needs masking therefore tests HasDebugLog itself first.
void gssDebug(QjgssLogger& logger, std::string_view sText) {
  if (logger.HasDebugLog()) logger.DebugLog(sText);
}

// A token for a debug line: the mechanism's header in the clear, the library's token (which
// carries a ticket and an authenticator) masked.
void debugToken(QjgssLogger& logger, std::string_view sTitle, std::span<const std::uint8_t> aby) {
  // Leaving here saves copying and dumping the whole token when nobody will read it.
  if (!logger.HasDebugLog()) return;
  logger.DebugLog(std::string(sTitle) +
                  kelvorinsql::hexDump(kelvorinsql::maskByteRange(aby, GSS_TOKEN_HEADER_LENGTH, aby.size())));
}

void logPointers(QjgssLogger& logger) {
  if (!logger.HasDebugLog()) return;
  const std::array<std::pair<const char*, const void*>, 9> aPointers{{
      {"fp_gss_acquire_cred      ", fnAddress(fp_gss_acquire_cred)},
      {"fp_gss_release_cred      ", fnAddress(fp_gss_release_cred)},
      {"fp_gss_import_name       ", fnAddress(fp_gss_import_name)},
      {"fp_gss_release_name      ", fnAddress(fp_gss_release_name)},
      {"fp_gss_wrap              ", fnAddress(fp_gss_wrap)},
      {"fp_gss_unwrap            ", fnAddress(fp_gss_unwrap)},
      {"fp_gss_init_sec_context  ", fnAddress(fp_gss_init_sec_context)},
      {"fp_gss_delete_sec_context", fnAddress(fp_gss_delete_sec_context)},
      {"fp_gss_release_buffer    ", fnAddress(fp_gss_release_buffer)},
  }};
  for (const auto& [pcName, p] : aPointers) {
    logger.DebugLog(std::string("initialize_function_pointers ") + pcName + " = " + ptrText(p));
  }
}

// The process's global symbol table serves only when it holds every function; otherwise the
// library is missing and the configure says so.
bool globalTableHoldsFunctions(QjgssLogger& logger, std::string_view sObject, void* pHandle) {
  for (const char* pcName : kGssFunctionNames) {
    // One missing name is enough to refuse the table, as a partly filled set of function pointers
    // would fail only later, in the middle of a login.
    if (platform::dl::Symbol(pHandle, pcName) == nullptr) {
      gssDebug(logger, "gsspConfigure " + std::string(sObject) + " global symbol table lacks " + pcName);
      return false;
    }
  }
  return true;
}

// Imports a Kerberos principal name into the holder.
QjgssStatus importPrincipal(std::string_view sName, qjgssName& name) {
  // The name goes over as bytes with an explicit length, so the view needs no terminating zero.
  const auto* p = reinterpret_cast<const std::uint8_t*>(sName.data());
  qjgssBuffer nameBuffer(std::span<const std::uint8_t>(p, sName.size()));
  qjgssOID nameType(KRB5_NT_PRINCIPAL_NAME_CONTENTS);
  qjgss_uint32 uMinor = 0;
  qjgss_uint32 uMajor = qjgss_import_name_wrapper(&uMinor, nameBuffer.C_qjgss_buffer_t, nameType.C_qjgss_OID,
                                                  &name.C_qjgss_name_t);
  // The raw codes are returned without an error text. Both callers log them under their own name
  // and turn them into a failure with qjgssFailure.
  return {uMajor, uMinor, {}};
}

std::span<const std::uint8_t> textBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What one acquire yields. pCred stays null when the logon data cannot be parsed or the name
// cannot be imported, because the holder is created only just before the library call.
struct AcquireResult {
  QjgssStatus status;
  std::uint32_t uTimeRec = 0;
  std::unique_ptr<qjgssCredId> pCred;
  std::string sExtraLogdata;
};

// Turns the logon data into a principal name, if it names a user, and asks the library for an
// initiator credential for it. With empty logon data, or data without a user, nothing is imported
// and the name holder is passed on as it was constructed.
AcquireResult gssIntAcquireCred(QjgssLogger& logger, std::string_view sDesiredName, std::uint32_t uTimeReq) {
  QjgssTraceScope trace(logger, "gssIntAcquireCred");
  AcquireResult result;
  std::map<std::string, std::string> mapExtra;
  qjgssName name;
  if (!sDesiredName.empty()) {
    // The only extra keys given to the parser; what it finds under them lands in mapExtra and
    // later becomes the extra logon data.
    static const std::array<std::string, 2> kExtraKeys{"user", "profile"};
    std::string sUser;
    std::string sDomain;
    std::string sPassword;
    QjgssStatus parsed = kvorParseLogData(logger, sDesiredName, kExtraKeys, sUser, sDomain, sPassword, mapExtra);
    if (parsed.Major != GSS_S_COMPLETE) {
      gssDebug(logger, "gssIntAcquireCred: kvorParseLogData failed");
      // The parser's own codes are replaced by this mechanism's, while its error is kept as the
      // cause.
      result.status = qjgssFailure(logger, GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT, parsed.Err);
      return result;
    }
    if (logger.HasDebugLog()) {
      // The extra values are logon data: only their keys show.
      std::string sExtra = "map[";
      for (const auto& [sKey, sValue] : mapExtra) {
        // The opening "map[" is four characters long, so the first key gets no space in front and
        // each later one does.
        if (sExtra.size() > 4) sExtra += ' ';
        sExtra += sKey + ":" + std::string(kelvorinsql::SECRET_MASK);
      }
      sExtra += ']';
      logger.DebugLog("gssIntAcquireCred: user: " + sUser + " domain: " + sDomain +
                      " password: " + std::string(kelvorinsql::maskSecret(sPassword)) + " mapExtra " + sExtra);
    }
    // A password has no use in this mechanism: the credential comes from the credential cache.
    if (!sUser.empty()) {
      std::string sPrincipal = sUser;
      if (!sDomain.empty()) {
        sPrincipal += '@';
        for (char c : sDomain) sPrincipal += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      }
      QjgssStatus imported = importPrincipal(sPrincipal, name);
      if (imported.Major != GSS_S_COMPLETE) {
        gssDebug(logger, "gssIntAcquireCred: gss_import_name failed. " +
                              statusWords(imported.Major, imported.Minor));
        result.status = qjgssFailure(logger, imported.Major, imported.Minor);
        return result;
      }
    }
  }

  // Limits the request to the Kerberos mechanism, so that the library does not also collect
  // credentials for others it supports.
  qjgssOIDSet mechs(KRB5_MECH_OID_CONTENTS);
  // The holder must exist before the call because the library writes the new handle through its
  // address.
  result.pCred = std::make_unique<qjgssCredId>();
  qjgss_uint32 uMinor = 0;
  qjgss_uint32 uTimeRec = 0;
  qjgss_uint32 uMajor =
      qjgss_acquire_cred_wrapper(&uMinor, name.C_qjgss_name_t, uTimeReq, mechs.C_qjgss_OID_set, GSS_C_INITIATE,
                                 &result.pCred->C_qjgss_cred_id_t, nullptr, &uTimeRec);
  // Copied before the result is checked, so gsspAcquireCred can pass the value on with a failure
  // as well.
  result.uTimeRec = uTimeRec;
  if (uMajor != GSS_S_COMPLETE) {
    gssDebug(logger, "gssIntAcquireCred: gss_acquire_cred failed. " + statusWords(uMajor, uMinor));
    result.status = qjgssFailure(logger, uMajor, uMinor);
    return result;
  }
  // Each entry becomes "key=value" with a trailing space, in the map's sorted key order: user u1
  // and profile p1 give "profile=p1 user=u1 ". Filled only on success, so a failed acquire leaves
  // no extra logon data behind.
  for (const auto& [sKey, sValue] : mapExtra) result.sExtraLogdata += sKey + "=" + sValue + " ";
  return result;
}

struct InitResult {
  QjgssStatus status;
  std::vector<std::uint8_t> abyOut;
};

// Makes one step of the Kerberos exchange. The result carries a token only on success or when the
// library asks to continue; any other outcome is a failure with an empty token.
InitResult gssIntInitSecContext(QjgssLogger& logger, qjgssCredId* pCred, qjgssCtxId* pCtx,
                                std::string_view sTargetName, std::uint32_t uReqFlags, std::uint32_t uTimeReq,
                                std::span<const std::uint8_t> abyInputToken) {
  QjgssTraceScope trace(logger, "gssIntInitSecContext");
  // A null credential holder means that no acquire has come as far as the library call on this
  // context, so the exchange cannot start.
  if (pCred == nullptr || pCtx == nullptr) {
    gssDebug(logger, "gssIntInitSecContext: invalid credId or ctxId");
    return {qjgssFailure(logger, GSS_S_FAILURE, GSSP2GSS_ERR_INVALID_INPUT), {}};
  }
  qjgssName target;
  if (!sTargetName.empty()) {
    QjgssStatus imported = importPrincipal(sTargetName, target);
    if (imported.Major != GSS_S_COMPLETE) {
      gssDebug(logger, "gssIntInitSecContext: gss_import_name failed. " +
                            statusWords(imported.Major, imported.Minor));
      return {qjgssFailure(logger, imported.Major, imported.Minor), {}};
    }
  }
  qjgssOID mech(KRB5_MECH_OID_CONTENTS);
  qjgssBuffer input(abyInputToken);
  qjgssBuffer output(ALLOCTYPE_GSSAPI);
  qjgss_uint32 uMinor = 0;
  qjgss_uint32 uRetFlags = 0;
  qjgss_uint32 uTimeRec = 0;
  // The context handle is passed by address: on the first step the library creates the context and
  // stores it there, and on later steps it goes on with the same one. That is why the holder has
  // to outlive the single call.
  qjgss_uint32 uMajor = qjgss_init_sec_context_wrapper(
      &uMinor, pCred->C_qjgss_cred_id_t, &pCtx->C_qjgss_ctx_id_t, target.C_qjgss_name_t, mech.C_qjgss_OID,
      uReqFlags, uTimeReq, nullptr, input.C_qjgss_buffer_t, nullptr, output.C_qjgss_buffer_t, &uRetFlags,
      &uTimeRec);
  // GSS_S_CONTINUE_NEEDED is no error; it says that the library expects another token from the
  // server.
  if (uMajor != GSS_S_COMPLETE && uMajor != GSS_S_CONTINUE_NEEDED) {
    gssDebug(logger, "gssIntInitSecContext: gss_init_sec_context failed. " + statusWords(uMajor, uMinor));
    return {qjgssFailure(logger, uMajor, uMinor), {}};
  }
  return {{uMajor, uMinor, {}}, output.Bytes()};
}

// Shared by gssIntWrap and gssIntUnwrap. nConfState is filled in on failure too, and the callers
// copy it before they look at the status.
struct WrapOut {
  QjgssStatus status;
  std::vector<std::uint8_t> abyOut;
  int nConfState = 0;
};

WrapOut gssIntWrap(QjgssLogger& logger, qjgssCtxId& ctx, int nConfReqFlag, std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gssIntWrap");
  qjgssBuffer input(abyIn);
  qjgssBuffer output(ALLOCTYPE_GSSAPI);
  qjgss_uint32 uMinor = 0;
  int nConfState = 0;
  // The zero asks for the default quality of protection; gsspWrap ignores the value its caller
  // requests.
  qjgss_uint32 uMajor = qjgss_wrap_wrapper(&uMinor, ctx.C_qjgss_ctx_id_t, nConfReqFlag, 0, input.C_qjgss_buffer_t,
                                           &nConfState, output.C_qjgss_buffer_t);
  if (uMajor != GSS_S_COMPLETE) {
    gssDebug(logger, "gssIntWrap: gss_wrap failed. " + statusWords(uMajor, uMinor));
    return {qjgssFailure(logger, uMajor, uMinor), {}, nConfState};
  }
  return {{uMajor, uMinor, {}}, output.Bytes(), nConfState};
}

WrapOut gssIntUnwrap(QjgssLogger& logger, qjgssCtxId& ctx, std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gssIntUnwrap");
  qjgssBuffer input(abyIn);
  qjgssBuffer output(ALLOCTYPE_GSSAPI);
  qjgss_uint32 uMinor = 0;
  int nConfState = 0;
  // The null last argument means that the quality of protection is not asked for, so uQopState in
  // gsspUnwrap's result keeps its initial 0.
  qjgss_uint32 uMajor = qjgss_unwrap_wrapper(&uMinor, ctx.C_qjgss_ctx_id_t, input.C_qjgss_buffer_t,
                                             output.C_qjgss_buffer_t, &nConfState, nullptr);
  if (uMajor != GSS_S_COMPLETE) {
    gssDebug(logger, "gssIntUnwrap: gss_unwrap failed. " + statusWords(uMajor, uMinor));
    return {qjgssFailure(logger, uMajor, uMinor), {}, nConfState};
  }
  return {{uMajor, uMinor, {}}, output.Bytes(), nConfState};
}

void gssIntReleaseCred(QjgssLogger& logger, qjgssCredId* pCred) {
  QjgssTraceScope trace(logger, "gssIntReleaseCred");
  // Null before the first acquire and after one that failed early, so releasing then is a no-op
  // rather than an error.
  if (pCred == nullptr) return;
  gssDebug(logger, "GSS gssIntReleaseCred for credId &{C_qjgss_cred_id_t:" + ptrText(pCred->C_qjgss_cred_id_t) + "}");
  if (pCred->C_qjgss_cred_id_t == nullptr) return;
  qjgss_uint32 uMinor = 0;
  // The handle goes in by address because GSS-API resets a released handle to null. A second
  // release, a new acquire or the destructor then finds nothing left to release.
  qjgss_release_cred_wrapper(&uMinor, &pCred->C_qjgss_cred_id_t);
}

void gssIntDeleteContext(QjgssLogger& logger, qjgssCtxId* pCtx) {
  QjgssTraceScope trace(logger, "gssIntDeleteContext");
  if (pCtx == nullptr) return;
  gssDebug(logger, "GSS gssIntDeleteContext for ctxId &{C_qjgss_ctx_id_t:" + ptrText(pCtx->C_qjgss_ctx_id_t) + "}");
  if (pCtx->C_qjgss_ctx_id_t == nullptr) return;
  qjgss_uint32 uMinor = 0;
  // As with the credential, the address lets the library reset the handle. The null last argument
  // asks for no closing token, so the peer is not told through this call.
  qjgss_delete_sec_context_wrapper(&uMinor, &pCtx->C_qjgss_ctx_id_t, nullptr);
}

}  // namespace

std::span<const char* const> krb5LibDefaultPaths() { return kKrb5LibDefaultPaths; }

// Tries the environment variable's library, then the default paths in order, then the symbols
// already present in the process, and stops at the first that serves. The lock is held throughout,
// so a second thread waits and then finds the flag set.
QjgssStatus gssLoadLibrary(QjgssLogger& logger, std::string_view sObject,
                           std::span<const char* const> apcDefaultPaths) {
  std::lock_guard<std::mutex> lock(g_mutexGssConfigure);
  QjgssStatus status{GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE, {}};
  // Later contexts leave here with a plain success; the note about the loaded library goes only to
  // the call that opened it.
  if (g_bConfigured) return status;

  const std::string sObj(sObject);
  void* pHandle = nullptr;
  std::string sLoaderError;
  const char* pcEnv = std::getenv("QJGSS_KRB5_KRB5LIB");
  // An unset and an empty variable are treated alike: neither leads to an attempt to open
  // anything.
  const std::string sEnv = pcEnv != nullptr ? pcEnv : "";
  std::string sPathInUse = sEnv;
  if (!sEnv.empty()) {
    platform::dl::OpenResult opened = platform::dl::OpenNowLocal(sEnv.c_str());
    pHandle = opened.pHandle;
    sLoaderError = opened.sError;
    gssDebug(logger, "gsspConfigure " + sObj + " environment variable QJGSS_KRB5_KRB5LIB=" + sEnv +
                          " -> pLibHandle=" + pointerText(pHandle) + " krb5libpath=" + sEnv);
  }
  gssDebug(logger, "gsspConfigure " + sObj + " krb5LibDefaultPaths len=" + std::to_string(apcDefaultPaths.size()));
  // The handle is part of the loop condition, so a library opened through the environment variable
  // skips the default paths altogether. If that attempt failed, the paths are still tried.
  for (std::size_t i = 0; i < apcDefaultPaths.size() && pHandle == nullptr; ++i) {
    platform::dl::OpenResult opened = platform::dl::OpenNowLocal(apcDefaultPaths[i]);
    pHandle = opened.pHandle;
    if (pHandle != nullptr) {
      sPathInUse = apcDefaultPaths[i];
    } else {
      // Each failure overwrites the one before, so the final message tells of the last path tried
      // and not of the environment variable's library.
      sLoaderError = opened.sError;
    }
    gssDebug(logger, "gsspConfigure " + sObj + " krb5LibDefaultPaths[" + std::to_string(i) +
                          "]=" + apcDefaultPaths[i] + " -> pLibHandle=" + pointerText(pHandle) +
                          " krb5libpath=" + sPathInUse);
  }

  if (pHandle != nullptr) {
    status.Err = qjgssError({}, "ConfigureWarning: gssp2gss: Loaded Kerberos provider library");
  } else {
    // A null name asks the loader for the process itself, which helps when the program is already
    // linked with a GSS-API library.
    pHandle = platform::dl::OpenNowLocal(nullptr).pHandle;
    gssDebug(logger, "gsspConfigure " + sObj + " global symbol table -> pLibHandle=" + pointerText(pHandle));
    if (pHandle != nullptr && !globalTableHoldsFunctions(logger, sObj, pHandle)) {
      // Gives back the handle that was just opened. Null then leads to the same failure as when
      // nothing could be opened.
      platform::dl::Close(pHandle);
      pHandle = nullptr;
    }
  }
  if (pHandle == nullptr) {
    std::string sMessage = "ConfigureWarning: gssp2gss: ";
    sMessage += sLoaderError.empty() ? "MIT KRB5 Library dlopen failed" : sLoaderError;
    return qjgssFailure(logger, GSS_S_FAILURE, QJGSS_ERR_DISABLE_MECH, qjgssError({}, sMessage));
  }

  {
    QjgssTraceScope trace(logger, "initialize_function_pointers");
    initialize_function_pointers(pHandle);
    logPointers(logger);
  }
  // Kept without ever being closed, since unloading the library would leave the function pointers
  // dangling in every context.
  g_pLibHandle = pHandle;
  g_bConfigured = true;
  return status;
}

gssSecContext::gssSecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo)
    : mechInfo(std::move(pMechInfo)), logger(logger) {
  // Read through the member: pMechInfo has been moved from by now and is null. The record itself
  // must not be null.
  const mechanismProperties& props = mechInfo->mechProperties;
  cI.conf = props.ConfidentialityDesired;
  cI.integ = props.IntegrityDesired;
  cI.replay = props.ReplayDetection;
  cI.sequence = props.OutOfSequenceDetection;
}

gssSecContext::~gssSecContext() {
  // Silent: the logger (the connection) may already be on its way out.
  qjgss_uint32 uMinor = 0;
  // Either holder may be missing, or present with a null handle when an explicit release has
  // already run; both tests are needed to avoid a null access and a second release.
  if (gssCtx != nullptr && gssCtx->C_qjgss_ctx_id_t != nullptr) {
    qjgss_delete_sec_context_wrapper(&uMinor, &gssCtx->C_qjgss_ctx_id_t, nullptr);
  }
  if (gssCred != nullptr && gssCred->C_qjgss_cred_id_t != nullptr) {
    qjgss_release_cred_wrapper(&uMinor, &gssCred->C_qjgss_cred_id_t);
  }
}

NewSecContextResult newGssSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi) {
  return {QjgssStatus{}, std::make_unique<gssSecContext>(logger, pMi)};
}

std::string gssSecContext::String() const { return "gssSecContext: " + pointerText(this); }

QjgssStatus gssSecContext::gsspConfigure() {
  QjgssTraceScope trace(logger, "gsspConfigure", String());
  // The loading is shared by the process, but each context has to make this call before its other
  // steps, since they go through the function pointers it fills.
  return gssLoadLibrary(logger, String(), krb5LibDefaultPaths());
}

mechanismInfo& gssSecContext::gsspGetMechInfo() {
  QjgssTraceScope trace(logger, "gsspGetMechInfo for GSS", String());
  return *mechInfo;
}

bool gssSecContext::gsspIsEstablished() { return completionStatus == GSS_CTX_SETUP_COMPLETE; }

// Acquires the credential from the cache and keeps the extra logon data for a later token step.
// The mechanism name and the usage are ignored: the credential is always requested for initiating.
GsspAcquireCredResult gssSecContext::gsspAcquireCred(std::string_view, int, std::string_view sDesiredName) {
  QjgssTraceScope trace(logger, "gsspAcquireCred for GSS", String());
  // Properties of the LDAP mechanism's logon data have no place here. A password property in any
  // of its forms is refused before the logon data is parsed: the parse's debug lines would show
  // it.
  if (sDesiredName.find("authcid=") != std::string_view::npos ||
      sDesiredName.find("password=") != std::string_view::npos || logonDataMayHoldPassword(sDesiredName)) {
    // Returned before the release below, so a refused call leaves the context's earlier credential
    // and extra logon data as they were.
    return {qjgssFailure(logger, GSS_S_FAILURE, KVOR_LDAP_ERR_UNKNOWN_PROPERTY), 0};
  }
  // A credential from an earlier acquire on this context is not left behind.
  gssIntReleaseCred(logger, gssCred.get());
  AcquireResult acquired = gssIntAcquireCred(logger, sDesiredName, mechInfo->mechProperties.DesiredCredentialTime);
  // The old handle has to be released before this assignment, because the pointer to its holder is
  // lost here. After an early failure the new pointer is null, and gsspInitSecContext then reports
  // invalid input.
  gssCred = std::move(acquired.pCred);
  extraLogdata = std::move(acquired.sExtraLogdata);
  if (acquired.status.Major != GSS_S_COMPLETE) {
    gssDebug(logger, "GSS gsspAcquireCred: gssIntAcquireCred failed");
    // The library's own codes are folded into one general failure for the caller; the detail
    // survives as the cause.
    return {qjgssFailure(logger, GSS_S_FAILURE, GSSP2GSS_ERR_CANT_INQUIRE_CRED, acquired.status.Err),
            acquired.uTimeRec};
  }
  return {QjgssStatus{GSS_S_COMPLETE, acquired.status.Minor, acquired.status.Err}, acquired.uTimeRec};
}

GsspInitSecContextResult gssSecContext::fail(std::uint32_t uMajor, std::uint32_t uMinor,
                                             const platform::Error& errCause, bool bNeedTrailer) {
  GsspInitSecContextResult result;
  result.status = qjgssFailure(logger, uMajor, uMinor, errCause);
  result.bNeedTrailer = bNeedTrailer;
  return result;
}

// Drives the login by one token per call. The first call takes no input and creates the context;
// each later one takes a server token, whose header decides whether it is a confirmation, a
// Kerberos step, or a Kerberos step that also settles the extra logon data.
GsspInitSecContextResult gssSecContext::gsspInitSecContext(std::string_view sTargetName,
                                                           std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspInitSecContext", String());
  gssDebug(logger, "Target Name in gsspInitSecContext " + std::string(sTargetName));
  GsspInitSecContextResult result;
  // Once the context is complete, a call without input succeeds and yields no token, so an extra
  // round at the end does no harm.
  if (completionStatus == GSS_CTX_SETUP_COMPLETE && abyIn.empty()) {
    result.status = {GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE, {}};
    return result;
  }

  // Decided by the holder and not by the state. It has to be read before the holder is created
  // below, since the header, the capability and the trailer depend on it further down.
  const bool bFirst = gssCtx == nullptr;
  gssV2TokenHeader header;
  std::span<const std::uint8_t> abyToken;
  if (bFirst) {
    // There is no context yet that could check a server token. The trailer flag is set even here,
    // as for any answer to a first step.
    if (!abyIn.empty()) return fail(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN, {}, true);
    gssCtx = std::make_unique<qjgssCtxId>();
    completionStatus = GSS_CTX_NEW;
    bLibraryComplete = false;
  }
  const bool bNoExtraLogdata = extraLogdata.empty();
  if (!bFirst) {
    if (abyIn.empty()) return fail(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
    QjgssStatus read = gssIntRetrieveHeader(logger, abyIn, header);
    if (read.Major != GSS_S_COMPLETE) return fail(GSS_S_FAILURE, read.Minor, read.Err);
    if (header.ByteVar == CONFMSG && completionStatus == GSS_CTX_SETUP_PARTIAL) {
      // The server's confirmation stands in for no Kerberos step: before the library has checked
      // the server's reply, accepting it would skip mutual authentication.
      if (!bLibraryComplete) {
        gssDebug(logger, "gsspInitSecContext: confirmation before the Kerberos exchange completed");
        return fail(GSS_S_DEFECTIVE_TOKEN, GSSP2GSS_ERR_INVALID_TOKEN);
      }
      completionStatus = GSS_CTX_SETUP_COMPLETE;
      result.status = {GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE, {}};
      return result;
    }
    completionStatus = GSS_CTX_SETUP_PARTIAL;
    // Only the library's part is passed on. The header must have been read successfully before, as
    // subspan is defined only when at least that many bytes are present.
    abyToken = abyIn.subspan(GSS_TOKEN_HEADER_LENGTH);
  }

  // Mutual authentication is requested whatever the configured services say, so the server has to
  // prove its identity too. The zero asks for the library's default lifetime.
  InitResult init = gssIntInitSecContext(logger, gssCred.get(), gssCtx.get(), sTargetName,
                                         mechInfo->desiredServices | GSS_C_MUTUAL_FLAG, 0, abyToken);
  if (init.status.Major != GSS_S_COMPLETE && init.status.Major != GSS_S_CONTINUE_NEEDED) {
    gssDebug(logger, "gssIntInitSecContext returned an error: Major=" + hexWord(init.status.Major) +
                          " Minor=" + hexWord(init.status.Minor));
    return fail(GSS_S_FAILURE, init.status.Minor, init.status.Err, bFirst);
  }
  completionStatus = GSS_CTX_SETUP_PARTIAL;
  // Set only by the library's own completion and kept over later calls; the confirmation branch
  // above depends on it.
  if (init.status.Major == GSS_S_COMPLETE) bLibraryComplete = true;
  result.bNeedTrailer = bFirst;

  if (!init.abyOut.empty()) {
    // Only the first token offers the extra logon data. The length counts the library's token
    // without the header: 1000 bytes from the library give a length of 1000 and 1016 bytes of
    // output.
    gssTokenHeaderBytes abyHeader =
        gssIntBuildTokenHdr(INITCTXMSG, bFirst ? INITMSG : CONTMSG, 255,
                            static_cast<std::uint32_t>(init.abyOut.size()), bFirst ? CAP_LOGDATA : 0);
    result.abyOut.assign(abyHeader.begin(), abyHeader.end());
    result.abyOut.insert(result.abyOut.end(), init.abyOut.begin(), init.abyOut.end());
    debugToken(logger, "gsspInitSecContext initial output token:\n", result.abyOut);
  }

  if (!bFirst && header.ByteVar == INITMSG) {
    if ((header.Capabilities & CAP_LOGDATA) != 0) {
      // The log data token takes the place of the output in this step, so there is no room for a
      // Kerberos token that would also have to be sent.
      if (!init.abyOut.empty()) {
        gssDebug(logger, "gssIntInitSecContext output token should be zero length!");
        result.status = qjgssFailure(logger, GSS_S_FAILURE, init.status.Minor);
        return result;
      }
      // Sent even when extraLogdata is empty, as this branch does not look at whether there is
      // any. The first argument requests encryption, not just integrity.
      GssWrapResult wrapped = gsspWrap(1, 0, textBytes(extraLogdata));
      if (wrapped.status.Major != GSS_S_COMPLETE) {
        result.status = qjgssFailure(logger, wrapped.status.Major, wrapped.status.Minor, wrapped.status.Err);
        return result;
      }
      // The log data ends up under two headers, since gsspWrap has already added one. If the
      // library returns 60 bytes, gsspWrap yields 76, the length written here is 76 and the whole
      // token has 92.
      gssTokenHeaderBytes abyHeader = gssIntBuildTokenHdr(
          INITCTXMSG, LOGDATAMSG, 255, static_cast<std::uint32_t>(wrapped.abyOut.size()), 0);
      result.abyOut.assign(abyHeader.begin(), abyHeader.end());
      result.abyOut.insert(result.abyOut.end(), wrapped.abyOut.begin(), wrapped.abyOut.end());
      if (logger.HasDebugLog()) {
        logger.DebugLog("gsspInitSecContext logdata output token:\n" + kelvorinsql::hexDump(result.abyOut));
      }
      completionStatus = GSS_CTX_SETUP_COMPLETE;
      result.status = {GSS_S_COMPLETE, GSSP2GSS_S_COMPLETE, {}};
      return result;
    }
    // The server cannot take the extra values but the user gave some. The login fails, because
    // going on would silently drop the user or profile that was asked for.
    if (!bNoExtraLogdata) {
      // The facade formats this status; it has no text of its own.
      result.status = {GSS_S_FAILURE, GSSP2GSS_ERR_NO_LOGDATA_CAPABILITIES, {}};
      return result;
    }
    // With an INITMSG reply and nothing more to send, the context is complete without a
    // confirmation. If the library finishes on another kind of message, the state stays partial
    // until CONFMSG arrives.
    if (init.status.Major == GSS_S_COMPLETE) completionStatus = GSS_CTX_SETUP_COMPLETE;
  }
  // The library's major code is passed through, so GSS_S_CONTINUE_NEEDED tells the caller to come
  // back with the next server token.
  result.status = {init.status.Major, init.status.Minor, {}};
  return result;
}

// Protects a message body and puts the mechanism's header in front. It tests only that a context
// holder exists, not that the setup is complete, because gsspInitSecContext calls it for the log
// data while the state is still partial.
GssWrapResult gssSecContext::gsspWrap(int nConfReqFlag, std::uint32_t, std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspWrap GSS", String());
  GssWrapResult result;
  if (gssCtx == nullptr) {
    // The two codes can be combined because GSS-API keeps calling errors and routine errors in
    // separate bit fields of the major status.
    result.status = qjgssFailure(logger, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_ERR_INVALID_HANDLE);
    return result;
  }
  WrapOut wrapped = gssIntWrap(logger, *gssCtx, nConfReqFlag, abyIn);
  result.nConfState = wrapped.nConfState;
  if (wrapped.status.Major != GSS_S_COMPLETE) {
    gssDebug(logger, "KRB5 gssIntWrap failed");
    result.status = qjgssFailure(logger, wrapped.status.Major, wrapped.status.Minor, wrapped.status.Err);
    return result;
  }
  gssTokenHeaderBytes abyHeader =
      gssIntBuildTokenHdr(ENCRYPTMSG, NOTAPPLICABLE, 255, static_cast<std::uint32_t>(wrapped.abyOut.size()), 0);
  result.abyOut.reserve(abyHeader.size() + wrapped.abyOut.size());
  result.abyOut.assign(abyHeader.begin(), abyHeader.end());
  result.abyOut.insert(result.abyOut.end(), wrapped.abyOut.begin(), wrapped.abyOut.end());
  result.status = {GSS_S_COMPLETE, wrapped.status.Minor, {}};
  return result;
}

// The reverse of gsspWrap: checks the header and the announced length before the library sees any
// of the input, and returns the plain body without a header.
GssUnwrapResult gssSecContext::gsspUnwrap(std::span<const std::uint8_t> abyIn) {
  QjgssTraceScope trace(logger, "gsspUnwrap GSS", String());
  GssUnwrapResult result;
  if (gssCtx == nullptr) {
    result.status = qjgssFailure(logger, GSS_S_CALL_INACCESSIBLE_READ | GSS_S_NO_CONTEXT, GSSP2GSS_ERR_INVALID_HANDLE);
    return result;
  }
  gssV2TokenHeader header;
  QjgssStatus read = gssIntRetrieveHeader(logger, abyIn, header);
  if (read.Major != GSS_S_COMPLETE) {
    result.status = qjgssFailure(logger, GSS_S_FAILURE, read.Minor, read.Err);
    return result;
  }
  // Summed wide, so that a length near 2^32 cannot wrap around and pass.
  if (abyIn.size() < GSS_TOKEN_HEADER_LENGTH + std::uint64_t{header.MsgLength}) {
    // With the 16-byte header, 100 bytes of input may announce at most 84; 85 is refused. In 32
    // bits an announced 4294967288 plus 16 would come to 8 and slip through.
    result.status = qjgssFailure(logger, GSS_S_FAILURE, 0);
    return result;
  }
  WrapOut unwrapped = gssIntUnwrap(logger, *gssCtx, abyIn.subspan(GSS_TOKEN_HEADER_LENGTH));
  result.nConfState = unwrapped.nConfState;
  if (unwrapped.status.Major != GSS_S_COMPLETE) {
    result.status = qjgssFailure(logger, unwrapped.status.Major, unwrapped.status.Minor, unwrapped.status.Err);
    return result;
  }
  result.status = {GSS_S_COMPLETE, unwrapped.status.Minor, {}};
  result.abyOut = std::move(unwrapped.abyOut);
  return result;
}

QjgssStatus gssSecContext::gsspReleaseCred() {
  QjgssTraceScope trace(logger, "gsspReleaseCred", String());
  // Only the handle is released; the holder stays, and so does the extra logon data. The call
  // always reports success, whatever the library returned.
  gssIntReleaseCred(logger, gssCred.get());
  return {};
}

QjgssStatus gssSecContext::gsspDeleteContext() {
  QjgssTraceScope trace(logger, "gsspDeleteContext", String());
  // The holder and the state are kept, so a later gsspInitSecContext on this object does not count
  // as a first step. A new login needs a new context object.
  gssIntDeleteContext(logger, gssCtx.get());
  return {};
}

}  // namespace kelvgss
