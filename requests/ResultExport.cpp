// Writing a request's results to CSV files instead of handing them to the application: one file
// per result set, named after the path the request gave, and the text behind CLOB, XML and JSON
// locators fetched so that the file holds the values rather than the server's handles.
#include <algorithm>
#include <array>
#include <exception>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"
#include "requests/FileExporterCSV.h"
#include "requests/FileImporterCSV.h"
#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"
#include "values/KelvorinValue.h"

namespace kelvorinsql {

using platform::Error;
using platform::Result;
using platform::sql::NamedValue;
using platform::sql::Value;

namespace {

constexpr std::int64_t ERROR_EXPORT_FILE_INACCESSIBLE = 548;
constexpr std::uint16_t WARNING_NO_RESULT_SET_TO_EXPORT = 547;

// The statement kinds that leave a result set to export.
constexpr std::array<std::uint16_t, 18> RESULT_PRODUCING_ACTIVITIES = {
    1, 40, 49, 50, 51, 105, 122, 123, 152, 153, 176, 196, 197, 209, 230, 246, 248, 250};

}  // namespace

bool resultProducingActivity(std::uint16_t uActivityType) {
  return std::find(RESULT_PRODUCING_ACTIVITIES.begin(), RESULT_PRODUCING_ACTIVITIES.end(),
                   uActivityType) != RESULT_PRODUCING_ACTIVITIES.end();
}

std::string KelvorinRows::getExportFilePathName(std::string_view sExportPathName,
                                                int nFileExporterResultSet) const {
  if (nFileExporterResultSet < 1 || sExportPathName.empty()) return std::string(sExportPathName);
  // The number goes before the file name's extension. Only a "." of the file name itself counts:
  // one in a folder name would move the file into another folder.
  const std::size_t nSlash = sExportPathName.rfind('/');
  const std::size_t nNameStart = nSlash == std::string_view::npos ? 0 : nSlash + 1;
  const std::size_t nDot = sExportPathName.rfind('.');
  if (nDot == std::string_view::npos || nDot < nNameStart) {
    return formatV("%v_%v", sExportPathName, nFileExporterResultSet);
  }
  return formatV("%v_%v%v", sExportPathName.substr(0, nDot), nFileExporterResultSet,
                 sExportPathName.substr(nDot));
}

Result<std::shared_ptr<fileExporter>> KelvorinRows::createFileExporter(
    const std::string& sExportPathName, const std::vector<std::string>& asColumnNames,
    std::string_view sFieldSeparator, std::string_view sFieldQuote) {
  auto writer = newFileExporter(sExportPathName, FILE_TYPE_CSV, sFieldSeparator, sFieldQuote);
  if (!writer) {
    return con().makeDriverError(
        writer.err(), ERROR_EXPORT_FILE_INACCESSIBLE,
        formatV("Escape function KELVORIN_WRITE_CSV specifies an inaccessible file %v",
                sExportPathName));
  }
  std::vector<Value> aHeader;
  aHeader.reserve(asColumnNames.size());
  for (const std::string& sName : asColumnNames) aHeader.push_back(Value::Text(sName));
  Error err = (*writer)->exportRecord(aHeader, 0, false);
  return Result<std::shared_ptr<fileExporter>>(std::move(writer.value()), err);
}

Error KelvorinRows::exportResultSet(bool bPartitionRapidpull, int nResultSet) {
  kelvorinConnection& c = con();
  Error err;
  KV_TRACE_ENTER_LEAVE(c.hasTraceLog(), ("exportResultSet ", String(), " n=", nResultSet),
                       ("exportResultSet ", String(), " n=", nResultSet, " err=", err));
  if (!resultProducingActivity(m_uActivityType) && !bPartitionRapidpull) {
    if (!m_bFakeResultSets || m_nFakeState != 1) return err;
    // The statement has nothing to export; its fake result set, which carries this warning, is
    // written in its place.
    m_uWarningCode = WARNING_NO_RESULT_SET_TO_EXPORT;
    m_sWarningMsg = c.makeDriverWarning(
        WARNING_NO_RESULT_SET_TO_EXPORT,
        formatV("No result set was produced for statement %v (activity type '%v'). Cannot export "
                "results to file %v.",
                m_uStatementNumber, activityName(m_uActivityType), m_sExportPathName));
  }
  const std::vector<std::string> asColumnNames = Columns();

  // A writer made here lives for this result set only; one handed in by a bulk export stays
  // with its job.
  std::shared_ptr<fileExporter> pOwnWriter;
  if (!m_fileExporter) {
    std::string sPath = getExportFilePathName(m_sExportPathName, nResultSet - 1);
    auto writer = createFileExporter(sPath, asColumnNames, m_sFieldSeparator, m_sFieldQuote);
    if (!writer.ok()) {
      if (writer.has_value() && writer.value()) (void)writer.value()->close();
      return err = writer.err();
    }
    pOwnWriter = std::move(writer.value());
    m_fileExporter = pOwnWriter;
  }
  struct ReleaseOwnWriter {
    KelvorinRows& rows;
    const std::shared_ptr<fileExporter>& pOwn;
    ~ReleaseOwnWriter() {
      if (pOwn && rows.m_fileExporter == pOwn) rows.m_fileExporter.reset();
    }
  } release{*this, pOwnWriter};

  std::vector<Value> aRow(asColumnNames.size());
  // Rows whose host forms can go to the file as they are skip the values of the access layer.
  m_bHostRowOnly = true;
  for (int nRow = 1;; ++nRow) {
    m_bHostRowReady = false;
    err = Next(aRow);
    if (err.Is(platform::ErrorKind::EndOfData)) {
      err = Error();
      break;
    }
    if (err) break;
    err = m_bHostRowReady ? m_fileExporter->exportHostRecord(std::span(m_pHostRow, aRow.size()))
                          : m_fileExporter->exportRecord(aRow, nRow, false);
    if (err) break;
  }
  m_bHostRowOnly = false;
  m_bHostRowReady = false;
  if (pOwnWriter) {
    // The last rows reach the file only when the writer closes: a failure there (a full disk)
    // means the file is incomplete, which must not read as a finished export.
    Error errClose = pOwnWriter->close();
    if (!err) err = errClose;
  }
  return err;
}

Error KelvorinRows::exportResultSets() {
  if (partition() == SessionPartition::Export) return exportResultSet(true, 0);
  int nResultSet = 0;
  for (;;) {
    if (resultProducingActivity(m_uActivityType) || (m_bFakeResultSets && m_nFakeState == 1)) {
      ++nResultSet;
    }
    if (Error err = exportResultSet(false, nResultSet)) return err;
    Error err = NextResultSet();
    if (err.Is(platform::ErrorKind::EndOfData)) return {};
    if (err) return err;
  }
}

Result<std::string> KelvorinRows::fetchClobForExport(const platform::Context& ctx,
                                                     std::span<const std::uint8_t> abyLocator,
                                                     std::uint16_t uCookedDataType, int iColumn) {
  kelvorinConnection& c = con();
  KV_TRACE_SCOPE(c.hasTraceLog(), "fetchClobForExport ", String(), " column=", iColumn);
  std::vector<NamedValue> aArgs;
  aArgs.push_back(NamedValue{"", 1,
                             Value::Custom<KelvorinValue>(KelvorinValue::present(
                                 uCookedDataType, ValueBody(abyLocator)))});
  auto query = c.QueryContext(ctx, "SELECT ?", aArgs);
  if (!query.ok()) {
    if (query.has_value() && query.value()) (void)query.value()->Close();
    return Result<std::string>(std::string(), query.err());
  }
  std::shared_ptr<platform::sql::driver::Rows> pRows = std::move(query.value());
  std::vector<Value> aValue(1);
  Error err = pRows->Next(aValue);
  if (err.Is(platform::ErrorKind::EndOfData)) err = Error();
  std::string sText;
  if (const KelvorinValue* p = aValue[0].CustomIf<KelvorinValue>()) {
    sText = p->String();
  } else if (const std::string* ps = aValue[0].TextIf()) {
    sText = *ps;
  }
  // Each open result of the query holds a spool on the server; one per exported value would
  // pile up until the connection closes.
  Error errClose = pRows->Close();
  if (!err) err = errClose;
  return Result<std::string>(std::move(sText), err);
}

}  // namespace kelvorinsql
