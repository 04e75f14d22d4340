/*
 * Reads a delimited text file record by record and groups the records into segments of rows for a
 * bulk load. The factory checks the settings, opens the file and hands the descriptor to the
 * importer, which owns it from then on. Each segment request pulls records from the parser, which
 * in turn pulls lines from a fixed read buffer. Position, record number, expected field count and
 * a record that did not fit stay in the object between calls, so segments come strictly in file
 * order. The file's first record is taken as a header and is not delivered.
 */
#include "bulk/FileImporterCSV.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/ErrorUtil.h"
#include "base/StringUtil.h"

namespace kelvorinsql {

// Only emptiness is tested for the two settings: a longer one is accepted, and the importer's
// constructor cuts it down to its first character.
Error checkCsvSettings(int nFileType, std::string_view sFieldSeparator,
                       std::string_view sFieldQuote, const std::string& sPath) {
  if (nFileType != FILE_TYPE_CSV) {
    return Error::New(formatV("unsupported file type %v for file %v", nFileType, sPath));
  }
  if (sFieldSeparator.empty() || sFieldQuote.empty()) {
    return Error::New("the field separator and the field quote must not be empty");
  }
  return {};
}

// The errno value is passed in, so the caller reads it right after the failing call, before
// another call can change it.
Error fileOperationError(const char* pcOperation, const std::string& sPath, int nErrno) {
  return Error::New(formatV("%v %v: %v", pcOperation, sPath, std::strerror(nErrno)));
}

// Returns a view into s, so the result must not outlive it. The first byte gives the length: a
// euro sign (E2 82 AC) yields three bytes, "||" yields "|". Bytes that form no proper UTF-8
// sequence fall back to a single byte.
std::string_view firstCharacter(std::string_view s) noexcept {
  if (s.empty()) return s;
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = 1;
  // 0xC0 and 0xC1 could only start overlong encodings and 0xF5 upwards lies beyond U+10FFFF, so
  // these lead bytes keep the length one.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
  }
  // Tested before the loop so that s[i] stays in range when the sequence is cut off by the end of
  // the string.
  if (n > s.size()) return s.substr(0, 1);
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return s.substr(0, 1);
  }
  return s.substr(0, n);
}

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 4096;
// Records per segment: the boundary falls before every record number r with r % 16383 == 16382.
constexpr int SEGMENT_RECORD_MODULUS = 16383;
// A value longer than this travels as a 4-byte deferred-LOB token on the batch path.
constexpr std::size_t DEFERRED_LOB_THRESHOLD = 32000;

// Delivers every field as a VARCHAR value or as NULL, without type conversion or trimming of
// blanks. Calls change shared buffers and counters and take no lock, so they must not overlap.
class fileImporterCSV final : public fileImporter {
 public:
  fileImporterCSV(std::string sFileName, int fd, std::uint64_t uFileSize, std::string_view sSep,
                  std::string_view sQuote)
      : m_sFileName(std::move(sFileName)),
        m_fd(fd),
        m_uFileSize(uFileSize),
        m_sFieldSeparator(firstCharacter(sSep)),
        m_sFieldQuote(firstCharacter(sQuote)) {}

  ~fileImporterCSV() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  Error close() override {
    if (m_fd < 0) return Error::New(formatV("close %v: file already closed", m_sFileName));
    int rc = ::close(m_fd);
    // Cleared whatever close returned: a second call or the destructor would otherwise close a
    // descriptor number that may belong to another file by then.
    m_fd = -1;
    if (rc != 0) return fileOperationError("close", m_sFileName, errno);
    return {};
  }

  std::string getFileName() const override { return m_sFileName; }

  std::string String() const override {
    return formatV(
        "fileImporterCSV{file=%v size=%v sep=%v quote=%v line=%v record=%v column=%v segment=%v "
        "fields=%v recordBytes=%v rapidstowing=%v errors=%v}",
        m_sFileName, m_uFileSize, m_sFieldSeparator, m_sFieldQuote, m_nLineNumber,
        m_nRecordNumber, m_nColumnNumber, m_nSegmentNumber, m_nFieldsPerRecord,
        m_nRecordByteCount, m_bRapidstowing, m_errChain);
  }

  BatchSegment getBatchSegment(std::uint32_t nMaxSize, bool bRapidstowing) override;

 private:
  // The caller treats the two failures differently: after a ParseError reading can go on with the
  // next line, while a ReadError discards the whole segment.
  enum class Outcome { Record, NoRecord, ParseError, ReadError };
  struct RecordResult {
    Outcome outcome = Outcome::NoRecord;
    ImportedRow row;
    Error err;
    bool bLastLine = false;  // the record's last line had no terminator
  };
  // A record that was read but would have gone over the segment's limit. Its size and number are
  // stored with it because the counters of the parser move on before the next segment uses them.
  struct SetAside {
    ImportedRow row;
    std::uint64_t uByteCount = 0;
    int nRecordNumber = 0;
  };

  // Reads up to and including the next LF. Returns false at end of file (with whatever came
  // before it in the line); a read failure is put into err.
  bool readLine(bool bAppend, Error& err);
  RecordResult processRecord();
  Error parseError(std::string_view sMessage) const;

  // Counts the LF together with all CRs directly before it: "a\r\n" gives 2, "a\r\r\n" gives 3,
  // and a line without LF gives 0 even when it ends in CR.
  std::size_t lengthOfNewLine() const noexcept {
    std::size_t n = m_abyLine.size();
    if (n == 0 || m_abyLine[n - 1] != '\n') return 0;
    std::size_t i = n - 1;
    while (i > 0 && m_abyLine[i - 1] == '\r') --i;
    return n - i;
  }
  // Sees the same terminator from its front end. It has to accept the same CR runs as
  // lengthOfNewLine, or quoted and unquoted last fields would end differently.
  bool isEndOfLine(std::size_t nIndex) const noexcept {
    std::size_t i = nIndex;
    while (i < m_abyLine.size() && m_abyLine[i] == '\r') ++i;
    return i < m_abyLine.size() && m_abyLine[i] == '\n';
  }
  bool startsWith(std::size_t nIndex, std::string_view s) const noexcept {
    return !s.empty() && nIndex <= m_abyLine.size() &&
           std::string_view(m_abyLine).substr(nIndex, s.size()) == s;
  }
  // The bytes a value adds towards the segment limit: 40000 bytes count as 4 on the batch path but
  // as 40000 when rapidstowing, and exactly 32000 count in full on both.
  std::uint64_t countedLength(std::size_t n) const noexcept {
    return (!m_bRapidstowing && n > DEFERRED_LOB_THRESHOLD) ? 4 : n;
  }

  std::string m_sFileName;
  int m_fd;
  std::uint64_t m_uFileSize;
  bool m_bRapidstowing = false;

  std::string m_sFieldSeparator;  // the separator character's UTF-8 bytes
  std::string m_sFieldQuote;
  Error m_errChain;
  int m_nLineNumber = 0;
  // Starts at -1 so that the header becomes record 0 and the first data record 1. Malformed
  // records use up a number too, skipped blank lines do not.
  int m_nRecordNumber = -1;
  int m_nColumnNumber = 0;
  int m_nSegmentNumber = 0;
  // Zero until a first record has been split; its field count then binds all later records.
  int m_nFieldsPerRecord = 0;
  std::uint64_t m_nRecordByteCount = 0;
  std::optional<SetAside> m_aoLastRecord;
  bool m_bSawDataRecord = false;

  char m_acBuffer[READ_BUFFER_SIZE];
  std::size_t m_nBufferStart = 0;
  std::size_t m_nBufferEnd = 0;
  bool m_bEndOfFile = false;

  std::string m_abyLine;  // the current record's text, line terminators included
  // The fields of the record being parsed: their bytes one after the other, and per field its
  // end offset in m_sFieldBytes, or -1 for a NULL. Reused from record to record.
  std::string m_sFieldBytes;
  std::vector<std::ptrdiff_t> m_aFieldIndex;
  std::size_t m_nBufferIndex = 0;
};

// With bAppend the new line is added to the current text, which is how a quoted field spans lines.
// Loops because a line can be longer than what the buffer still holds. A false result can mean end
// of file or failure, so callers look at err first.
bool fileImporterCSV::readLine(bool bAppend, Error& err) {
  if (!bAppend) m_abyLine.clear();
  ++m_nLineNumber;
  // Marks the column as unknown, which makes parseError leave it out of the message.
  m_nColumnNumber = -1;
  for (;;) {
    if (m_nBufferStart < m_nBufferEnd) {
      const char* pcStart = m_acBuffer + m_nBufferStart;
      std::size_t nAvail = m_nBufferEnd - m_nBufferStart;
      const void* pLF = std::memchr(pcStart, '\n', nAvail);
      if (pLF != nullptr) {
        std::size_t n = static_cast<const char*>(pLF) - pcStart + 1;
        m_abyLine.append(pcStart, n);
        m_nBufferStart += n;
        return true;
      }
      m_abyLine.append(pcStart, nAvail);
      m_nBufferStart = m_nBufferEnd;
    }
    if (m_bEndOfFile) return false;
    if (m_fd < 0) {
      err = Error::New(formatV("read %v: file already closed", m_sFileName));
      return false;
    }
    ssize_t n = ::read(m_fd, m_acBuffer, sizeof m_acBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fileOperationError("read", m_sFileName, errno);
      return false;
    }
    if (n == 0) {
      // Remembered so that later calls do not read again, and so that the quoted-field loop knows
      // no closing quote can follow.
      m_bEndOfFile = true;
      return false;
    }
    m_nBufferStart = 0;
    m_nBufferEnd = static_cast<std::size_t>(n);
  }
}

Error fileImporterCSV::parseError(std::string_view sMessage) const {
  if (m_nColumnNumber >= 1) {
    return Error::New(formatV("parse error in record %v; line %v, column %v: %v", m_nRecordNumber,
                              m_nLineNumber, m_nColumnNumber, sMessage));
  }
  return Error::New(formatV("parse error in record %v; line %v: %v", m_nRecordNumber,
                            m_nLineNumber, sMessage));
}

// Splits one record into m_sFieldBytes and m_aFieldIndex, then builds the row from them. For
// a,,"b""c" the bytes are ab"c and the end offsets 1, -1 and 4. After a parse error the consumed
// lines are gone, and the next call starts on the line after them.
fileImporterCSV::RecordResult fileImporterCSV::processRecord() {
  RecordResult result;
  m_nRecordByteCount = 0;

  // The next line that is not blank.
  bool bLineComplete;
  for (;;) {
    Error err;
    bLineComplete = readLine(false, err);
    if (err) {
      result.outcome = Outcome::ReadError;
      result.err = std::move(err);
      return result;
    }
    if (!bLineComplete && m_abyLine.empty()) return result;  // end of file, no record
    // A blank line is skipped, except in a file of one field per record: there it is the record
    // of one NULL, which is how the writer puts such a record down.
    if (bLineComplete && lengthOfNewLine() == m_abyLine.size() && m_nFieldsPerRecord != 1) continue;
    break;
  }
  m_nBufferIndex = 0;
  ++m_nRecordNumber;
  m_sFieldBytes.clear();
  m_aFieldIndex.clear();

  const std::string& sSep = m_sFieldSeparator;
  const std::string& sQuote = m_sFieldQuote;
  auto fail = [&](const std::string& sMessage) {
    result.outcome = Outcome::ParseError;
    result.err = parseError(sMessage);
    return result;
  };
  const std::string sExtraneous = "extraneous quote (" + sQuote + ") in field";

  for (;;) {
    std::size_t nPos = m_nBufferIndex;
    if (startsWith(nPos, sQuote)) {
      // Quoted field: pieces up to each quote character, a doubled quote standing for one.
      std::size_t nSearch = nPos + sQuote.size();
      bool bRecordEnds = false;
      for (;;) {
        // nSearch is an offset and not a pointer, so it stays valid when readLine appends to
        // m_abyLine and the string reallocates.
        std::size_t nQuote = m_abyLine.find(sQuote, nSearch);
        while (nQuote == std::string::npos) {
          if (m_bEndOfFile) return fail(sExtraneous);
          Error err;
          readLine(true, err);
          if (err) {
            result.outcome = Outcome::ReadError;
            result.err = std::move(err);
            return result;
          }
          nQuote = m_abyLine.find(sQuote, nSearch);
        }
        std::size_t nAfter = nQuote + sQuote.size();
        // For "a""b" the first piece is a plus the first quote of the pair, and the search resumes
        // behind the second quote, so one quote reaches the value.
        if (startsWith(nAfter, sQuote)) {
          m_sFieldBytes.append(m_abyLine, nSearch, nAfter - nSearch);
          nSearch = nAfter + sQuote.size();
          continue;
        }
        m_sFieldBytes.append(m_abyLine, nSearch, nQuote - nSearch);
        if (startsWith(nAfter, sSep)) {
          m_nBufferIndex = nAfter + sSep.size();
        } else if (isEndOfLine(nAfter) || (nAfter == m_abyLine.size() && m_bEndOfFile)) {
          bRecordEnds = true;
        } else {
          return fail(sExtraneous);
        }
        break;
      }
      m_aFieldIndex.push_back(static_cast<std::ptrdiff_t>(m_sFieldBytes.size()));
      if (bRecordEnds) break;
      continue;
    }
    // Unquoted field: up to the next separator, else to the line terminator.
    std::size_t nContentEnd = m_abyLine.size() - lengthOfNewLine();
    // After a trailing separator nPos equals nContentEnd: "a," therefore gives a second, empty
    // field. A match inside the line terminator does not count as a separator.
    std::size_t nEnd = nPos < nContentEnd ? m_abyLine.find(sSep, nPos) : std::string::npos;
    bool bRecordEnds = nEnd == std::string::npos || nEnd >= nContentEnd;
    if (bRecordEnds) nEnd = std::max(nPos, nContentEnd);
    std::string_view sField(m_abyLine.data() + nPos, nEnd - nPos);
    if (sField.find(sQuote) != std::string_view::npos) {
      return fail("bare quote (" + sQuote + ") in non-quoted-field");
    }
    // Only an unquoted empty field is NULL; a field written as "" takes the quoted branch and
    // becomes a present value of length zero.
    if (sField.empty()) {
      m_aFieldIndex.push_back(-1);
    } else {
      m_sFieldBytes.append(sField);
      m_aFieldIndex.push_back(static_cast<std::ptrdiff_t>(m_sFieldBytes.size()));
    }
    if (bRecordEnds) break;
    m_nBufferIndex = nEnd + sSep.size();
  }

  int nFields = static_cast<int>(m_aFieldIndex.size());
  if (m_nFieldsPerRecord == 0) {
    m_nFieldsPerRecord = nFields;
  } else if (nFields != m_nFieldsPerRecord) {
    m_nColumnNumber = 0;
    return fail(formatV("wrong number of fields in record, expected value is %v actual value is %v",
                        m_nFieldsPerRecord, nFields));
  }

  // Values: short ones inline, longer ones sharing one copy of the record's field bytes.
  std::shared_ptr<const std::string> pShared;
  result.row.reserve(m_aFieldIndex.size());
  std::size_t nStart = 0;
  for (std::ptrdiff_t nEnd : m_aFieldIndex) {
    KelvorinValue value;
    if (nEnd < 0) {
      value = newKelvorinBoundNull(DT_VARCHAR, 0, 0, 0, 0);
    } else {
      std::size_t nLen = static_cast<std::size_t>(nEnd) - nStart;
      ValueBody body;
      if (nLen <= ValueBody::INLINE_CAPACITY) {
        body = ValueBody(std::string_view(m_sFieldBytes).substr(nStart, nLen));
      } else {
        // The copy is needed because m_sFieldBytes is cleared for the next record while the rows
        // live on. It is made once, at the first long value, and kept alive by each value that
        // points into it.
        if (!pShared) pShared = std::make_shared<const std::string>(m_sFieldBytes);
        body = ValueBody::shared(
            {reinterpret_cast<const std::uint8_t*>(pShared->data()) + nStart, nLen}, pShared);
      }
      value = KelvorinValue::present(DT_VARCHAR, std::move(body));
      m_nRecordByteCount += countedLength(nLen);
      nStart = static_cast<std::size_t>(nEnd);
    }
    result.row.push_back(platform::sql::NamedValue{
        std::string(), 1, platform::sql::Value::Custom<KelvorinValue>(std::move(value))});
  }
  result.outcome = Outcome::Record;
  result.bLastLine = lengthOfNewLine() == 0;  // only the file's last line lacks a terminator
  return result;
}

// An nMaxSize of 0 means no size limit. On the batch path malformed records are left out and their
// errors chained next to the good rows; when rapidstowing the first one ends the segment without
// rows.
BatchSegment fileImporterCSV::getBatchSegment(std::uint32_t nMaxSize, bool bRapidstowing) {
  ++m_nSegmentNumber;
  m_bRapidstowing = bRapidstowing;
  BatchSegment segment;
  std::uint64_t uTotal = 0;
  bool bHeaderRow = false;  // the segment's first row is the header record
  int nLastInSegment = 0;
  if (m_aoLastRecord) {
    segment.aRows.push_back(std::move(m_aoLastRecord->row));
    uTotal = m_aoLastRecord->uByteCount;
    nLastInSegment = m_aoLastRecord->nRecordNumber;
    m_aoLastRecord.reset();
  }

  // The header can be erased by position because record 0 is read before any other row. Resetting
  // m_errChain makes each parse error appear in one segment only.
  auto finish = [&](int nLast) {
    if (bHeaderRow) segment.aRows.erase(segment.aRows.begin());
    segment.nLastRecordProcessed = nLast;
    segment.bParseError = static_cast<bool>(m_errChain);
    segment.err = std::move(m_errChain);
    m_errChain = Error();
    return std::move(segment);
  };

  for (;;) {
    RecordResult r = processRecord();
    if (r.outcome == Outcome::ReadError) {
      return BatchSegment{{}, 0, false, std::move(r.err)};
    }
    if (r.outcome == Outcome::ParseError) {
      if (bRapidstowing) return BatchSegment{{}, 0, true, std::move(r.err)};
      m_errChain = concatErrors(m_errChain, "Followed by ", r.err);
      continue;  // the next call finds end of file when this was the last record
    }
    if (r.outcome == Outcome::NoRecord) break;

    bool bHeader = m_nRecordNumber == 0;
    std::size_t nDataRows = segment.aRows.size() - (bHeaderRow ? 1 : 0);
    // With a limit of 100 and 80 bytes collected, a record of 30 is set aside. Requiring a data
    // row first lets an oversized record travel alone instead of being put off forever. By the
    // modulus, record 16382 is set aside and the first segment ends with 16381 at the latest.
    if ((nDataRows > 0 && nMaxSize != 0 && uTotal + m_nRecordByteCount > nMaxSize) ||
        m_nRecordNumber % SEGMENT_RECORD_MODULUS == SEGMENT_RECORD_MODULUS - 1) {
      if (!bHeader) m_bSawDataRecord = true;
      m_aoLastRecord = SetAside{std::move(r.row), m_nRecordByteCount, m_nRecordNumber};
      return finish(nLastInSegment);
    }
    segment.aRows.push_back(std::move(r.row));
    uTotal += m_nRecordByteCount;
    nLastInSegment = m_nRecordNumber;
    if (bHeader) {
      bHeaderRow = true;
    } else {
      m_bSawDataRecord = true;
    }
    if (r.bLastLine) break;
  }

  // End of file.
  if (!m_bSawDataRecord && !m_errChain) {
    if (bHeaderRow) segment.aRows.erase(segment.aRows.begin());
    // A file with nothing but a header counts as empty. If records failed to parse, their errors
    // are reported instead.
    return BatchSegment{{}, m_nRecordNumber, false,
                        formatError({}, formatV("the file %v contains no records", m_sFileName))};
  }
  return finish(m_nRecordNumber);
}

}  // namespace

platform::Result<std::shared_ptr<fileImporter>> newFileImporter(std::string sFileName,
                                                                int nFileType,
                                                                std::string_view sFieldSeparator,
                                                                std::string_view sFieldQuote) {
  if (Error err = checkCsvSettings(nFileType, sFieldSeparator, sFieldQuote, sFileName)) return err;
  int fd;
  do {
    fd = ::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fileOperationError("open", sFileName, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The error is built before close, which could overwrite errno.
    Error err = fileOperationError("stat", sFileName, errno);
    ::close(fd);
    return err;
  }
  return std::shared_ptr<fileImporter>(std::make_shared<fileImporterCSV>(
      std::move(sFileName), fd, static_cast<std::uint64_t>(st.st_size), sFieldSeparator,
      sFieldQuote));
}

}  // namespace kelvorinsql
