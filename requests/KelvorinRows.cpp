#include "requests/KelvorinRows.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/Config.h"
#include "core/KelvorinConnection.h"
#include "base/StringUtil.h"

namespace kelvorinsql {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const config& emptyConfig() {
  static const config s_config;
  return s_config;
}

}  // namespace

RequestTimeoutContext::RequestTimeoutContext(std::uint32_t uRequestTimeoutSeconds)
    : m_ctx(platform::Context::Background()) {
  if (uRequestTimeoutSeconds == 0) return;
  auto [ctx, cancel] = platform::WithTimeout(m_ctx, std::chrono::seconds(uRequestTimeoutSeconds));
  m_ctx = std::move(ctx);
  m_cancel = std::move(cancel);
}

RequestTimeoutContext::~RequestTimeoutContext() {
  if (m_cancel) m_cancel();
}

SessionPartition sessionPartitionOf(std::string_view sPartition) {
  if (equalsIgnoreCase(sPartition, "ZRQCONS")) return SessionPartition::Console;
  if (equalsIgnoreCase(sPartition, "MONITOR")) return SessionPartition::Monitor;
  if (equalsIgnoreCase(sPartition, "RAPIDSTOW")) return SessionPartition::Rapidstow;
  if (equalsIgnoreCase(sPartition, "EXPORT")) return SessionPartition::Export;
  return SessionPartition::Other;
}

std::string kelvorinStatement::String() const {
  constexpr std::size_t MAX_SHOWN = 100;
  std::string_view sShown = limitWidthUTF8(m_sRequestText, MAX_SHOWN);
  std::string sText(sShown);
  if (sShown.size() < m_sRequestText.size()) sText += "...";
  std::string sCon = m_con ? m_con->String() : std::string("<nil>");
  return formatV("%v stmt=%v sql=%v", sCon, static_cast<const void*>(this), sText);
}

KelvorinRows::KelvorinRows(std::shared_ptr<kelvorinStatement> stmt, bool bResultSetExpected)
    : m_stmt(std::move(stmt)) {
  const kelvorinConnection& c = con();
  const ConParams& p = c.m_params;
  const config& cfg = serverConfig();
  m_partition = sessionPartitionOf(p.M_sPartition);
  const bool bConsoleOrMonitor =
      m_partition == SessionPartition::Console || m_partition == SessionPartition::Monitor;

  m_bFakeResultSets = p.M_bFakeResultSets;
  m_bColumnName = p.M_bColumnName;
  m_bPOSIXlt = p.M_bPOSIXlt;
  m_uRequestTimeout = p.M_uRequestTimeout;
  m_uErrorQueryCount = p.M_uErrorQueryCount;
  m_uErrorQueryInterval = p.M_uErrorQueryInterval;
  m_sErrorTable1Suffix = p.M_sErrorTable1Suffix;
  m_sErrorTable2Suffix = p.M_sErrorTable2Suffix;
  m_sErrorTableDatabase = p.M_sErrorTableDatabase;
  m_bManageErrorTables = p.M_bManageErrorTables;
  m_uSessions = p.M_uSessions;
  m_sFieldSeparator = p.M_sFieldSeparator;
  m_sFieldQuote = p.M_sFieldQuote;
  m_bIsGoverned = p.M_bGovern;
  m_bKelvorinValues = p.M_bKelvorinValues;

  m_bUseLOB = p.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport != 0 && bResultSetExpected &&
              !bConsoleOrMonitor;
  m_bWantSIP = p.M_bSIPSupport && cfg.M_uSIPResponseSupport != 0;
  m_bSendSIP = p.M_bSIPSupport && cfg.M_uSIPRequestSupport != 0 && !bConsoleOrMonitor;
  m_uRequestLimit = std::min(p.M_uMaxMessageBodySize, cfg.M_uMaxRequestSizeInBytes);
  m_uResponseLimit = std::min(p.M_uMaxMessageBodySize, cfg.M_uMaxResponseSizeInBytes);
  constexpr std::uint32_t MAX_PLAIN_ROW_BYTES = 0xFD00;
  m_bWantBigRows =
      std::min(p.M_uMaxMessageBodySize, cfg.M_uMaxAvailableBytesInResponseRow) > MAX_PLAIN_ROW_BYTES;
  m_bCommitRequest = c.m_bAutoCommit && !bConsoleOrMonitor;
  m_bBypassTxCommands = bConsoleOrMonitor;
}

KelvorinRows::~KelvorinRows() = default;

const config& KelvorinRows::serverConfig() const {
  const auto& pConfig = con().m_config;
  return pConfig ? *pConfig : emptyConfig();
}

std::string KelvorinRows::String() const {
  std::string sStmt = m_stmt ? m_stmt->String() : std::string("<nil>");
  return formatV(
      "%v rows=%v noex=%v fake=%v freed=%v closed=%v req=%v stmt=%v acttype=%v actcnt=%v "
      "params=%v cols=%v",
      sStmt, static_cast<const void*>(this), m_bNoExecute, m_nFakeState, m_bFreedSpool, m_bClosed,
      m_uRequestNumber, m_uStatementNumber, m_uActivityType, m_uActivityCount,
      m_aParamMetadata.size(), m_aColumnMetadata.size());
}

}  // namespace kelvorinsql
