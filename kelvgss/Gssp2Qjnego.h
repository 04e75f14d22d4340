// QJNEGO, the negotiating mechanism: client and server agree on one of the real mechanisms
// (Kerberos, LDAP, QJ2) instead of fixing one in advance. The client offers every candidate that
// can start, with the candidate's first token, in one initial token; the server answers with
// response tokens until it selects a candidate, whose context then does all later work. Every
// decision goes into a negotiation log that only the debug output shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvgss/Gssp.h"
#include "kelvgss/Gssp2QjnegoTokenInit.h"
#include "kelvgss/Gssp2QjnegoTokenResp.h"
#include "kelvgss/Gssp2QjnegoUtil.h"
#include "kelvgss/KvorUtil.h"
#include "kelvgss/Mechanism.h"
#include "kelvgss/Qjgss.h"

namespace kelvgss {

inline constexpr std::uint8_t QJNEGO_CTX_NEW = 0;
inline constexpr std::uint8_t QJNEGO_CTX_SEND_KEYS = 1;
inline constexpr std::uint8_t QJNEGO_CTX_COMPUTE_KEY = 2;  // never entered
inline constexpr std::uint8_t QJNEGO_CTX_VERIFY_KEY = 3;   // never entered
inline constexpr std::uint8_t QJNEGO_CTX_SETUP_COMPLETE = 4;

// Makes a candidate's security context; the registry's factory unless a caller supplies another.
using CandidateContextMaker =
    std::function<NewSecContextResult(QjgssLogger&, const std::shared_ptr<mechanismInfo>&)>;

class qjnegoSecContext final : public gssp {
 public:
  qjnegoSecContext(QjgssLogger& logger, std::shared_ptr<mechanismInfo> pMechInfo,
                   CandidateContextMaker makeCandidate = newSecContext);
  ~qjnegoSecContext() override;

  GsspAcquireCredResult gsspAcquireCred(std::string_view sUserLgnMechName, int nCredUsage,
                                        std::string_view sDesiredName) override;
  QjgssStatus gsspConfigure() override;
  QjgssStatus gsspDeleteContext() override;
  mechanismInfo& gsspGetMechInfo() override;
  GsspInitSecContextResult gsspInitSecContext(std::string_view sTargetName,
                                              std::span<const std::uint8_t> abyIn) override;
  bool gsspIsEstablished() override;
  QjgssStatus gsspReleaseCred() override;
  GssUnwrapResult gsspUnwrap(std::span<const std::uint8_t> abyIn) override;
  GssWrapResult gsspWrap(int nConfReqFlag, std::uint32_t uQopReq,
                         std::span<const std::uint8_t> abyIn) override;
  const mechanismInfo* gsspSelectedMechInfo() const override;

  std::string String() const;

  std::shared_ptr<mechanismInfo> m_mechInfo;
  QjgssLogger& m_logger;
  confInteg m_cI;
  int m_nTokenNumber = 0;
  std::uint8_t m_completionStatus = QJNEGO_CTX_NEW;
  std::shared_ptr<negTokenInit> m_initToken;
  int m_nNegState = NEG_STATE_INCOMPLETE;
  int m_nNegStateFromPeer = NEG_STATE_INCOMPLETE;
  bool m_bIsPolicyApplied = false;
  std::shared_ptr<negMechHashTable> m_initMechHT = std::make_shared<negMechHashTable>();
  std::shared_ptr<negMechHashTable> m_respMechHT;
  std::string m_sAuthID;
  std::string m_sProfileID;
  std::string m_sUserID;
  bool m_bIsSSO = false;
  gssp* m_selectedCtx = nullptr;  // held by its record in m_initMechHT
  kvorCred m_qjnegoCred;  // principalName holds the whole desired name, password included
  std::chrono::steady_clock::time_point m_startTime;
  std::string m_logBuffer;
  int m_nInitCall = 1;
  int m_nRecordNumber = 0;
  std::string m_sVersion;
  std::unique_ptr<qjnegoLogRecord> m_logRecord;

 private:
  void debug(std::string_view sText) const;
  // Clears the stored desired name, bytes first: it may hold the password.
  void wipeDesiredName();
  void writeLogHeader();
  // Makes a record of the event; with bDebugLine also writes it as a debug line.
  void logRecord(std::string_view sEvent, const negMech* pRecord, bool bDebugLine = true);
  void debugWholeLog() const;
  QjgssStatus initMechData();
  void rejectNonSSOmechs();
  GsspInitSecContextResult buildInitToken(std::string_view sTargetName);
  GsspInitSecContextResult buildRespToken(std::string_view sTargetName, std::span<const std::uint8_t> abyIn);
  // A failed end of the negotiation: the debug lines with the whole log, then the status.
  GsspInitSecContextResult negotiationFailed(std::uint32_t uMinor, std::string_view sCause = {});

  CandidateContextMaker m_makeCandidate;
};

// The factory's constructor of a QJNEGO context.
NewSecContextResult newQjnegoSecContext(QjgssLogger& logger, const std::shared_ptr<mechanismInfo>& pMi);

}  // namespace kelvgss
