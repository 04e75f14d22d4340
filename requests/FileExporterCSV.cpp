#include "requests/FileExporterCSV.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "requests/FileImporterCSV.h"
#include "base/StringUtil.h"

namespace kelvorinsql {

namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = 10240;

class fileExporterCSV final : public fileExporter {
 public:
  fileExporterCSV(std::string sPath, int fd, std::string_view sSep, std::string_view sQuote)
      : m_sExportFilePath(std::move(sPath)),
        m_fd(fd),
        m_sFieldSeparator(firstCharacter(sSep)),
        m_sFieldQuote(firstCharacter(sQuote)),
        m_nQuoteLen(static_cast<int>(m_sFieldQuote.size())) {
    m_sBuffer.reserve(WRITE_BUFFER_SIZE);
    for (std::string_view s : {std::string_view(m_sFieldQuote), std::string_view(m_sFieldSeparator),
                               std::string_view("\r"), std::string_view("\n")}) {
      if (!s.empty()) m_abMayNeedQuotes[static_cast<unsigned char>(s[0])] = true;
    }
  }

  ~fileExporterCSV() override {
    if (m_fd >= 0) {
      flush();
      ::close(m_fd);
    }
  }

  Error close() override {
    if (m_fd < 0) return Error::New(formatV("close %v: file already closed", m_sExportFilePath));
    Error err = flush();
    int rc = ::close(m_fd);
    m_fd = -1;
    if (rc != 0 && !err) err = fileOperationError("close", m_sExportFilePath, errno);
    return err;
  }

  Error exportRecord(std::span<const platform::sql::Value> aRecord, int /*nRow*/,
                     bool /*bRapidpulling*/) override;
  Error exportHostRecord(std::span<const NemValue> aRecord) override;

  std::string getFileExportPath() const override { return m_sExportFilePath; }

  std::string String() const override {
    return formatV("fileExporterCSV{path=%v rapidpulling=%v sep=%v quote=%v quoteLen=%v record=%v}",
                   m_sExportFilePath, m_bRapidpulling, m_sFieldSeparator, m_sFieldQuote,
                   m_nQuoteLen, m_nRecordNumber);
  }

 private:
  void writeField(std::string_view sCol);
  // The plain form of a byte array: its numbers in brackets.
  void writeBytes(std::span<const std::uint8_t> aby);
  template <typename T>
  void writeInteger(T n) {
    char ac[24];
    writeField(std::string_view(ac, std::to_chars(ac, ac + sizeof ac, n).ptr));
  }
  void writeFloat(double d) {
    m_sScratch.clear();
    appendFloatExponentText(m_sScratch, d);
    writeField(m_sScratch);
  }
  // Ends the record; the buffer goes out once it is full.
  Error endRecord() {
    m_sBuffer.push_back('\n');
    if (m_sBuffer.size() >= WRITE_BUFFER_SIZE) return flush();
    return {};
  }
  Error flush();

  std::string m_sExportFilePath;
  int m_fd;
  bool m_bRapidpulling = false;
  std::string m_sFieldSeparator;
  std::string m_sFieldQuote;
  int m_nQuoteLen;
  int m_nRecordNumber = -1;
  // The bytes that start a quote character, a separator, a CR or an LF: a field without any of
  // them is written as it stands.
  std::array<bool, 256> m_abMayNeedQuotes{};
  std::string m_sBuffer;  // pending output, written out when it reaches WRITE_BUFFER_SIZE
  Error m_errWrite;       // the first failed write; every later call reports it
  std::string m_sScratch;
};

Error fileExporterCSV::flush() {
  if (m_errWrite) return m_errWrite;
  std::size_t nDone = 0;
  while (nDone < m_sBuffer.size()) {
    ssize_t n = ::write(m_fd, m_sBuffer.data() + nDone, m_sBuffer.size() - nDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      m_errWrite = fileOperationError("write", m_sExportFilePath, errno);
      return m_errWrite;
    }
    nDone += static_cast<std::size_t>(n);
  }
  m_sBuffer.clear();
  return {};
}

void fileExporterCSV::writeField(std::string_view sCol) {
  const std::string& sQuote = m_sFieldQuote;
  // Most fields need no quotes; one pass over the bytes settles that.
  bool bPlain = !sCol.empty();
  for (char ch : sCol) {
    if (m_abMayNeedQuotes[static_cast<unsigned char>(ch)]) {
      bPlain = false;
      break;
    }
  }
  if (bPlain) {
    m_sBuffer.append(sCol);
    return;
  }
  if (sCol.empty()) {
    m_sBuffer.append(sQuote).append(sQuote);
    return;
  }
  if (sCol.find(sQuote) != std::string_view::npos) {
    m_sBuffer.append(sQuote);
    std::size_t nStart = 0;
    for (std::size_t n = sCol.find(sQuote); n != std::string_view::npos;
         n = sCol.find(sQuote, n + sQuote.size())) {
      m_sBuffer.append(sCol.substr(nStart, n + sQuote.size() - nStart)).append(sQuote);
      nStart = n + sQuote.size();
    }
    m_sBuffer.append(sCol.substr(nStart)).append(sQuote);
    return;
  }
  if (sCol.find(m_sFieldSeparator) != std::string_view::npos ||
      sCol.find_first_of("\r\n") != std::string_view::npos) {
    m_sBuffer.append(sQuote).append(sCol).append(sQuote);
    return;
  }
  m_sBuffer.append(sCol);
}

void fileExporterCSV::writeBytes(std::span<const std::uint8_t> aby) {
  char ac[8];
  m_sScratch.clear();
  m_sScratch.push_back('[');
  for (std::size_t k = 0; k < aby.size(); ++k) {
    if (k > 0) m_sScratch.push_back(' ');
    m_sScratch.append(ac, std::to_chars(ac, ac + sizeof ac, aby[k]).ptr);
  }
  m_sScratch.push_back(']');
  writeField(m_sScratch);
}

Error fileExporterCSV::exportRecord(std::span<const platform::sql::Value> aRecord, int, bool) {
  using platform::sql::Kind;
  if (m_errWrite) return m_errWrite;
  if (m_fd < 0) return Error::New(formatV("write %v: file already closed", m_sExportFilePath));
  std::size_t nRecordStart = m_sBuffer.size();
  for (std::size_t i = 0; i < aRecord.size(); ++i) {
    if (i > 0) m_sBuffer.append(m_sFieldSeparator);
    const platform::sql::Value& v = aRecord[i];
    switch (v.GetKind()) {
      case Kind::Null:
        break;
      case Kind::Text:
        writeField(*v.TextIf());
        break;
      case Kind::Double:
        writeFloat(*v.DoubleIf());
        break;
      case Kind::Int64:
        writeInteger(*v.Int64If());
        break;
      case Kind::Int32:
        writeInteger(*v.Int32If());
        break;
      case Kind::Int16:
        writeInteger(*v.Int16If());
        break;
      case Kind::Int8:
        writeInteger(static_cast<int>(*v.Int8If()));
        break;
      case Kind::Bool:
        writeField(*v.BoolIf() ? "true" : "false");
        break;
      case Kind::Bytes:
        writeBytes(*v.BytesIf());
        break;
      case Kind::Custom:
        if (const KelvorinValue* pValue = v.CustomIf<KelvorinValue>()) {
          if (!pValue->m_bPresent) break;  // NULL
          m_sScratch.clear();
          if (Error err = pValue->appendText(m_sScratch)) {
            m_sBuffer.resize(nRecordStart);
            return err;
          }
          writeField(m_sScratch);
          break;
        }
        [[fallthrough]];
      default:
        m_sBuffer.resize(nRecordStart);
        return Error::New(formatV("cannot write a value of type %v to the file %v", v.TypeName(),
                                  m_sExportFilePath));
    }
  }
  return endRecord();
}

Error fileExporterCSV::exportHostRecord(std::span<const NemValue> aRecord) {
  if (m_errWrite) return m_errWrite;
  if (m_fd < 0) return Error::New(formatV("write %v: file already closed", m_sExportFilePath));
  for (std::size_t i = 0; i < aRecord.size(); ++i) {
    if (i > 0) m_sBuffer.append(m_sFieldSeparator);
    const NemValue& v = aRecord[i];
    switch (v.kind()) {
      case NemValue::Kind::Null:
        break;
      case NemValue::Kind::Text:
        writeField(v.asText());
        break;
      case NemValue::Kind::Float64:
        writeFloat(v.asFloat64());
        break;
      case NemValue::Kind::Int8:
      case NemValue::Kind::Int16:
      case NemValue::Kind::Int32:
      case NemValue::Kind::Int64:
        writeInteger(v.asInt64());
        break;
      case NemValue::Kind::Bytes:
        writeBytes(v.asBytes());
        break;
    }
  }
  return endRecord();
}

}  // namespace

platform::Result<std::shared_ptr<fileExporter>> newFileExporter(std::string sFilePath,
                                                                int nFileType,
                                                                std::string_view sFieldSeparator,
                                                                std::string_view sFieldQuote) {
  if (Error err = checkCsvSettings(nFileType, sFieldSeparator, sFieldQuote, sFilePath)) return err;
  int fd;
  do {
    fd = ::open(sFilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fileOperationError("open", sFilePath, errno);
  return std::shared_ptr<fileExporter>(
      std::make_shared<fileExporterCSV>(std::move(sFilePath), fd, sFieldSeparator, sFieldQuote));
}

}  // namespace kelvorinsql
