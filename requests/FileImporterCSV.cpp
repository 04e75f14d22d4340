#include "requests/FileImporterCSV.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ErrorUtil.h"
#include "base/StringUtil.h"

namespace kelvorinsql {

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

Error fileOperationError(const char* pcOperation, const std::string& sPath, int nErrno) {
  return Error::New(formatV("%v %v: %v", pcOperation, sPath, std::strerror(nErrno)));
}

std::string_view firstCharacter(std::string_view s) noexcept {
  if (s.empty()) return s;
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
  }
  if (n > s.size()) return s.substr(0, 1);
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return s.substr(0, 1);
  }
  return s.substr(0, n);
}

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;
// Records per segment: the boundary falls before every record number r with r % 16383 == 16382.
constexpr int SEGMENT_RECORD_MODULUS = 16383;
// A value longer than this travels as a 4-byte deferred-LOB token on the batch path.
constexpr std::size_t DEFERRED_LOB_THRESHOLD = 32000;
// Field bytes are gathered in blocks of this size that the long values of many records share.
constexpr std::size_t FIELD_BLOCK_SIZE = 256 * 1024;
// Enough blocks to hold the long values of the segments in flight (a segment carries at most
// max_message_body bytes of field values, 2097000 by default).
constexpr std::size_t MAX_RETIRED_BLOCKS = 24;

// The position of the first byte in [nFrom, nTo) of s that equals c1 or c2, or nTo. Eight bytes
// at a time: a byte equal to c shows as a zero byte of the word XOR c repeated, and the lowest
// zero byte of a word is found exactly (borrows only run towards higher bytes).
std::size_t findEitherByte(const char* s, std::size_t nFrom, std::size_t nTo, unsigned char c1,
                           unsigned char c2) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
  std::size_t i = nFrom;
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t u1 = ONES * c1;
    const std::uint64_t u2 = ONES * c2;
    for (; i + 8 <= nTo; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      std::uint64_t x1 = w ^ u1;
      std::uint64_t x2 = w ^ u2;
      std::uint64_t uHits = ((x1 - ONES) & ~x1 & HIGHS) | ((x2 - ONES) & ~x2 & HIGHS);
      if (uHits != 0) return i + static_cast<std::size_t>(std::countr_zero(uHits)) / 8;
    }
  }
  for (; i < nTo; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == c1 || c == c2) return i;
  }
  return nTo;
}

// One bit per separator, quote or line feed among the 64 bytes from pc + i, bits for bytes at or
// past nEnd cleared. The bytes may be read up to pcStorageEnd (the buffer's storage) even where
// they lie past nEnd.
std::uint64_t specialBytes64(const char* pc, std::size_t i, std::size_t nEnd, const char* pcStorageEnd,
                             char cSep, char cQuote) noexcept {
  std::uint64_t uMask = 0;
#if defined(__SSE2__)
  if (pc + i + 64 <= pcStorageEnd) {
    const __m128i vSep = _mm_set1_epi8(cSep);
    const __m128i vQuote = _mm_set1_epi8(cQuote);
    const __m128i vLF = _mm_set1_epi8('\n');
    for (int k = 0; k < 4; ++k) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pc + i + 16 * k));
      const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, vSep), _mm_cmpeq_epi8(w, vQuote)),
                                        _mm_cmpeq_epi8(w, vLF));
      uMask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << (16 * k);
    }
  } else
#endif
  {
    const std::size_t n = std::min<std::size_t>(64, nEnd - i);
    for (std::size_t k = 0; k < n; ++k) {
      const char c = pc[i + k];
      if (c == cSep || c == cQuote || c == '\n') uMask |= std::uint64_t{1} << k;
    }
  }
  if (nEnd - i < 64) uMask &= (std::uint64_t{1} << (nEnd - i)) - 1;
  return uMask;
}

class fileImporterCSV final : public fileImporter {
 public:
  fileImporterCSV(std::string sFileName, int fd, std::uint64_t uFileSize, std::string_view sSep,
                  std::string_view sQuote)
      : m_sFileName(std::move(sFileName)),
        m_fd(fd),
        m_uFileSize(uFileSize),
        m_sFieldSeparator(firstCharacter(sSep)),
        m_sFieldQuote(firstCharacter(sQuote)),
        m_sExtraneousQuote("extraneous quote (" + m_sFieldQuote + ") in field"),
        m_sBareQuote("bare quote (" + m_sFieldQuote + ") in non-quoted-field"),
        m_nullValue(newKelvorinBoundNull(DT_VARCHAR, 0, 0, 0, 0)) {
    m_bFastSpans = m_sFieldSeparator.size() == 1 && m_sFieldQuote.size() == 1 &&
                   m_sFieldSeparator != m_sFieldQuote &&
                   m_sFieldSeparator.find_first_of("\r\n") == std::string::npos &&
                   m_sFieldQuote.find_first_of("\r\n") == std::string::npos;
  }

  ~fileImporterCSV() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  Error close() override {
    if (m_fd < 0) return Error::New(formatV("close %v: file already closed", m_sFileName));
    int rc = ::close(m_fd);
    m_fd = -1;
    if (rc != 0) return fileOperationError("close", m_sFileName, errno);
    return {};
  }

  std::string getFileName() const override { return m_sFileName; }

  void recycle(std::vector<ImportedRow>&& aRows) override {
    // At most a segment's worth of rows is kept, and one outer list. Rows are used again in the
    // order they came, which walks their memory in the order it was allocated.
    m_aSpareRows.erase(m_aSpareRows.begin(), m_aSpareRows.begin() + m_nSpareNext);
    m_nSpareNext = 0;
    for (ImportedRow& row : aRows) {
      if (m_aSpareRows.size() > static_cast<std::size_t>(SEGMENT_RECORD_MODULUS)) break;
      m_aSpareRows.push_back(std::move(row));
    }
    aRows.clear();
    if (aRows.capacity() > m_aSpareSegment.capacity()) m_aSpareSegment = std::move(aRows);
  }

  std::string String() const override {
    return formatV(
        "fileImporterCSV{file=%v size=%v sep=%v quote=%v line=%v record=%v column=%v segment=%v "
        "fields=%v recordBytes=%v rapidstowing=%v errors=%v}",
        m_sFileName, m_uFileSize, m_sFieldSeparator, m_sFieldQuote, m_nLineNumber,
        m_nRecordNumber, m_nColumnNumber, m_nSegmentNumber, m_nFieldsPerRecord,
        m_nRecordByteCount, m_bRapidstowing, m_errChain);
  }

  BatchSegment getBatchSegment(std::uint32_t nMaxSize, bool bRapidstowing) override;
  void getSpanSegment(std::uint32_t nMaxSize, bool bRapidstowing, CsvSpans& out) override;

 private:
  enum class Outcome { Record, NoRecord, ParseError, ReadError };
  struct RecordResult {
    Outcome outcome = Outcome::NoRecord;
    ImportedRow row;
    Error err;
    bool bLastLine = false;  // the record's last line had no terminator
  };
  struct SetAside {
    ImportedRow row;
    std::uint64_t uByteCount = 0;
    int nRecordNumber = 0;
  };

  // Reads up to and including the next LF. Returns false at end of file (with whatever came
  // before it in the line); a read failure is put into err.
  bool readLine(bool bAppend, Error& err);
  // Reads and parses the next record into m_aFields (no row is made).
  RecordResult parseRecord();
  // The fields of a line up to nContentEnd, split at single-byte separators: true when the line
  // holds no quote byte. Otherwise the fields before the one that holds the first quote byte are
  // in m_aFields, m_nBufferIndex is where that field starts, and the result is false.
  bool splitPlainLine(std::size_t nContentEnd, unsigned char cSep, unsigned char cQuote);
  // The values of the record whose fields have been gathered.
  void makeRow(ImportedRow& row);
  // The record whose fields have been gathered, appended to spans.
  void appendSpans(CsvSpans& spans);
  // The next record cut straight out of the read buffer and appended to spans, with the counted
  // bytes of its fields, when it lies whole in the buffer and is a well-formed data record with
  // the file's number of fields. Otherwise nothing changes and the result is false: the general
  // way then reads that record, with its errors, line reads and blank lines.
  bool fastSpanRecord(CsvSpans& spans, std::uint64_t& uCounted);
  Error parseError(std::string_view sMessage) const;
  // A skipped record's parse error: chained while the segment has shown fewer than
  // SHOWN_PARSE_ERRORS, else only counted. Chaining copies the chain, so chaining them all would
  // cost a file of bad records the square of their number.
  void chainParseError(const Error& err) {
    if (m_nShownParseErrors < SHOWN_PARSE_ERRORS) {
      m_errChain = concatErrors(m_errChain, "Followed by ", err);
      ++m_nShownParseErrors;
    } else {
      ++m_uUnshownParseErrors;
    }
  }
  // The segment's parse errors, the count of those not shown last; the next segment starts afresh.
  Error takeParseErrors() {
    if (m_uUnshownParseErrors != 0) {
      m_errChain = concatErrors(
          m_errChain, "Followed by ",
          formatError({}, formatV("%v more records of the segment could not be parsed and were skipped",
                                  m_uUnshownParseErrors)));
    }
    m_nShownParseErrors = 0;
    m_uUnshownParseErrors = 0;
    Error err = std::move(m_errChain);
    m_errChain = Error();
    return err;
  }

  std::size_t lengthOfNewLine() const noexcept {
    std::size_t n = m_abyLine.size();
    if (n == 0 || m_abyLine[n - 1] != '\n') return 0;
    std::size_t i = n - 1;
    while (i > 0 && m_abyLine[i - 1] == '\r') --i;
    return n - i;
  }
  bool isEndOfLine(std::size_t nIndex) const noexcept {
    std::size_t i = nIndex;
    while (i < m_abyLine.size() && m_abyLine[i] == '\r') ++i;
    return i < m_abyLine.size() && m_abyLine[i] == '\n';
  }
  bool startsWith(std::size_t nIndex, std::string_view s) const noexcept {
    if (s.size() == 1) return nIndex < m_abyLine.size() && m_abyLine[nIndex] == s[0];
    return !s.empty() && nIndex <= m_abyLine.size() && m_abyLine.substr(nIndex, s.size()) == s;
  }
  std::uint64_t countedLength(std::size_t n) const noexcept {
    return (!m_bRapidstowing && n > DEFERRED_LOB_THRESHOLD) ? 4 : n;
  }

  // Appends bytes of the current record's fields to the field block. A block that is full is
  // left to the values that still refer to it; the record's bytes gathered so far move with it
  // into a new block (no value refers to them yet).
  void appendFieldBytes(const char* p, std::size_t n) {
    if (n == 0) return;
    if (n > m_nBlockSize - m_nBlockUsed) newFieldBlock(n);
    std::memcpy(m_pcBlock + m_nBlockUsed, p, n);
    m_nBlockUsed += n;
  }
  void newFieldBlock(std::size_t nMore);

  std::string m_sFileName;
  int m_fd;
  std::uint64_t m_uFileSize;
  bool m_bRapidstowing = false;

  std::string m_sFieldSeparator;  // the separator character's UTF-8 bytes
  std::string m_sFieldQuote;
  const std::string m_sExtraneousQuote;  // the parse error texts
  const std::string m_sBareQuote;
  const KelvorinValue m_nullValue;  // the value of an empty unquoted field
  Error m_errChain;
  int m_nShownParseErrors = 0;
  std::uint64_t m_uUnshownParseErrors = 0;
  int m_nLineNumber = 0;
  int m_nRecordNumber = -1;
  int m_nColumnNumber = 0;
  int m_nSegmentNumber = 0;
  int m_nFieldsPerRecord = 0;
  std::uint64_t m_nRecordByteCount = 0;
  std::optional<SetAside> m_aoLastRecord;
  // getSpanSegment: the record set aside by the last call, which opens the next segment.
  bool m_bPendingRecord = false;
  CsvSpans m_pendingRecord;
  // One-byte separator and quote that differ and are neither CR nor LF: whole records of the
  // span path are then cut straight out of the read buffer (fastSpanRecord).
  bool m_bFastSpans = false;
  // The separators, quotes and line feeds of the 64 bytes of the read buffer from m_nMaskBlock
  // (one bit each), kept from record to record while the buffer holds the same bytes.
  std::size_t m_nMaskBlock = SIZE_MAX;
  std::uint64_t m_uMaskBits = 0;
  bool m_bSawDataRecord = false;

  char m_acBuffer[READ_BUFFER_SIZE];
  std::size_t m_nBufferStart = 0;
  std::size_t m_nBufferEnd = 0;
  bool m_bEndOfFile = false;

  // The current record's text, line terminators included: a view into the read buffer while the
  // record lies in it, which is the common case and costs no copy; else a view of m_sLineCopy,
  // which gathers the record's parts across reads.
  std::string_view m_abyLine;
  std::string m_sLineCopy;
  bool m_bLineCopied = false;
  std::size_t m_nBufferIndex = 0;
  // The fields of the record being parsed, reused from record to record. Unquoted fields are
  // read where they stand in m_abyLine; the parts of a quoted field are joined in the field
  // block, as are long unquoted fields once the record is complete.
  enum class FieldAt : std::uint8_t { Null, Line, Block };
  struct Field {
    FieldAt at;
    std::size_t nStart;  // in m_abyLine, or from m_nRecordStart in the field block
    std::size_t nLength;
  };
  std::vector<Field> m_aFields;
  // The field block: the bytes of the current record's fields from m_nRecordStart on, and before
  // them those of earlier records whose long values share the block.
  std::shared_ptr<const void> m_pBlockOwner;
  char* m_pcBlock = nullptr;
  std::size_t m_nBlockSize = 0;
  std::size_t m_nBlockUsed = 0;
  std::size_t m_nRecordStart = 0;
  // Full blocks of the standard size, kept for use again once no value refers to them.
  struct FieldBlock {
    std::shared_ptr<const void> pOwner;
    char* pcBytes = nullptr;
    std::size_t nSize = 0;
  };
  std::vector<FieldBlock> m_aRetiredBlocks;
  // Storage handed back by the caller, for the rows and the row list of later segments.
  std::vector<ImportedRow> m_aSpareRows;
  std::size_t m_nSpareNext = 0;  // the next spare row to use
  std::vector<ImportedRow> m_aSpareSegment;
};

bool fileImporterCSV::readLine(bool bAppend, Error& err) {
  if (!bAppend) {
    m_abyLine = {};
    m_bLineCopied = false;
  }
  ++m_nLineNumber;
  m_nColumnNumber = -1;
  for (;;) {
    if (m_nBufferStart < m_nBufferEnd) {
      const char* pcStart = m_acBuffer + m_nBufferStart;
      const std::size_t nAvail = m_nBufferEnd - m_nBufferStart;
      const void* pLF = std::memchr(pcStart, '\n', nAvail);
      const std::size_t n = pLF != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pLF) - pcStart) + 1 : nAvail;
      if (!m_bLineCopied && m_abyLine.empty()) {
        m_abyLine = std::string_view(pcStart, n);
      } else if (!m_bLineCopied && m_abyLine.data() + m_abyLine.size() == pcStart) {
        // The next line of a record follows its first in the buffer.
        m_abyLine = std::string_view(m_abyLine.data(), m_abyLine.size() + n);
      } else {
        if (!m_bLineCopied) {
          m_sLineCopy.assign(m_abyLine);
          m_bLineCopied = true;
        }
        m_sLineCopy.append(pcStart, n);
        m_abyLine = m_sLineCopy;
      }
      m_nBufferStart += n;
      if (pLF != nullptr) return true;
    }
    if (m_bEndOfFile) return false;
    if (m_fd < 0) {
      err = Error::New(formatV("read %v: file already closed", m_sFileName));
      return false;
    }
    // The read overwrites the buffer: the part of the record read so far moves out of it.
    if (!m_bLineCopied) {
      m_sLineCopy.assign(m_abyLine);
      m_abyLine = m_sLineCopy;
      m_bLineCopied = true;
    }
    ssize_t n = ::read(m_fd, m_acBuffer, sizeof m_acBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fileOperationError("read", m_sFileName, errno);
      return false;
    }
    if (n == 0) {
      m_bEndOfFile = true;
      return false;
    }
    m_nBufferStart = 0;
    m_nBufferEnd = static_cast<std::size_t>(n);
    m_nMaskBlock = SIZE_MAX;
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

void fileImporterCSV::newFieldBlock(std::size_t nMore) {
  const std::size_t nRecord = m_nBlockUsed - m_nRecordStart;
  const std::size_t nNeed = nRecord + nMore;
  if (m_pBlockOwner && m_pBlockOwner.use_count() == 1 && nNeed <= m_nBlockSize) {
    // No value refers to the block any more: the record moves to its start.
    std::memmove(m_pcBlock, m_pcBlock + m_nRecordStart, nRecord);
    m_nBlockUsed = nRecord;
    m_nRecordStart = 0;
    return;
  }
  FieldBlock next;
  for (auto it = m_aRetiredBlocks.begin(); it != m_aRetiredBlocks.end(); ++it) {
    // Once its values are gone (or overwritten in recycled rows), a block is used again.
    if (it->pOwner.use_count() == 1 && nNeed <= it->nSize) {
      next = std::move(*it);
      m_aRetiredBlocks.erase(it);
      break;
    }
  }
  if (next.pcBytes == nullptr) {
    // Doubling for a record that outgrows a block keeps a long field's copying linear.
    next.nSize = std::max(FIELD_BLOCK_SIZE, 2 * nNeed);
    std::shared_ptr<char[]> pBlock = std::make_shared_for_overwrite<char[]>(next.nSize);
    next.pcBytes = pBlock.get();
    next.pOwner = std::move(pBlock);
  }
  if (nRecord > 0) std::memcpy(next.pcBytes, m_pcBlock + m_nRecordStart, nRecord);
  if (m_pBlockOwner && m_nBlockSize == FIELD_BLOCK_SIZE &&
      m_aRetiredBlocks.size() < MAX_RETIRED_BLOCKS) {
    m_aRetiredBlocks.push_back(FieldBlock{std::move(m_pBlockOwner), m_pcBlock, m_nBlockSize});
  }
  m_pBlockOwner = std::move(next.pOwner);
  m_pcBlock = next.pcBytes;
  m_nBlockSize = next.nSize;
  m_nBlockUsed = nRecord;
  m_nRecordStart = 0;
}

fileImporterCSV::RecordResult fileImporterCSV::parseRecord() {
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
  m_aFields.clear();
  m_nBlockUsed = m_nRecordStart;  // bytes of a record that failed are dropped
  if (m_pcBlock == nullptr) newFieldBlock(0);

  const std::string& sSep = m_sFieldSeparator;
  const std::string& sQuote = m_sFieldQuote;
  const auto cSep = static_cast<unsigned char>(sSep[0]);
  const auto cQuote = static_cast<unsigned char>(sQuote[0]);
  auto fail = [&](const std::string& sMessage) {
    result.outcome = Outcome::ParseError;
    result.err = parseError(sMessage);
    return result;
  };
  auto inBlock = [&] { return m_nBlockUsed - m_nRecordStart; };
  // The end of the text before the last line's terminator; a quoted field that spans lines
  // moves it.
  std::size_t nContentEnd = m_abyLine.size() - lengthOfNewLine();

  // Fields before the first quote byte are split off at once; the general way takes the rest.
  const bool bPlainLine = sSep.size() == 1 && sQuote.size() == 1 && splitPlainLine(nContentEnd, cSep, cQuote);
  for (; !bPlainLine;) {
    std::size_t nPos = m_nBufferIndex;
    if (startsWith(nPos, sQuote)) {
      // Quoted field: parts up to each quote character, a doubled quote standing for one.
      std::size_t nSearch = nPos + sQuote.size();
      bool bRecordEnds = false;
      const std::size_t nFieldStart = inBlock();
      for (;;) {
        std::size_t nQuote = m_abyLine.find(sQuote, nSearch);
        while (nQuote == std::string::npos) {
          if (m_bEndOfFile) return fail(m_sExtraneousQuote);
          // The quote is not in the text read so far, so it is not found before the last bytes
          // that could start it.
          std::size_t nFrom = std::max(nSearch, m_abyLine.size() - std::min(m_abyLine.size(),
                                                                             sQuote.size() - 1));
          Error err;
          readLine(true, err);
          if (err) {
            result.outcome = Outcome::ReadError;
            result.err = std::move(err);
            return result;
          }
          nContentEnd = m_abyLine.size() - lengthOfNewLine();
          nQuote = m_abyLine.find(sQuote, nFrom);
        }
        std::size_t nAfter = nQuote + sQuote.size();
        if (startsWith(nAfter, sQuote)) {
          appendFieldBytes(m_abyLine.data() + nSearch, nAfter - nSearch);
          nSearch = nAfter + sQuote.size();
          continue;
        }
        appendFieldBytes(m_abyLine.data() + nSearch, nQuote - nSearch);
        if (startsWith(nAfter, sSep)) {
          m_nBufferIndex = nAfter + sSep.size();
        } else if (isEndOfLine(nAfter) || (nAfter == m_abyLine.size() && m_bEndOfFile)) {
          bRecordEnds = true;
        } else {
          return fail(m_sExtraneousQuote);
        }
        break;
      }
      m_aFields.push_back(Field{FieldAt::Block, nFieldStart, inBlock() - nFieldStart});
      if (bRecordEnds) break;
      continue;
    }
    // Unquoted field: up to the next separator, else to the line terminator. The scan stops at
    // every byte that may start the separator or the quote.
    const char* pcLine = m_abyLine.data();
    std::size_t nEnd = nContentEnd;
    bool bMayHoldQuote = false;
    for (std::size_t i = nPos; i < nContentEnd; ++i) {
      i = findEitherByte(pcLine, i, nContentEnd, cSep, cQuote);
      if (i == nContentEnd) break;
      if (static_cast<unsigned char>(pcLine[i]) == cSep && startsWith(i, sSep)) {
        nEnd = i;
        break;
      }
      if (static_cast<unsigned char>(pcLine[i]) == cQuote) bMayHoldQuote = true;
    }
    bool bRecordEnds = nEnd == nContentEnd;
    if (bRecordEnds) nEnd = std::max(nPos, nContentEnd);
    std::string_view sField(pcLine + nPos, nEnd - nPos);
    if (bMayHoldQuote && sField.find(sQuote) != std::string_view::npos) return fail(m_sBareQuote);
    if (sField.empty()) {
      m_aFields.push_back(Field{FieldAt::Null, 0, 0});
    } else {
      m_aFields.push_back(Field{FieldAt::Line, nPos, sField.size()});
    }
    if (bRecordEnds) break;
    m_nBufferIndex = nEnd + sSep.size();
  }

  int nFields = static_cast<int>(m_aFields.size());
  if (m_nFieldsPerRecord == 0) {
    m_nFieldsPerRecord = nFields;
  } else if (nFields != m_nFieldsPerRecord) {
    m_nColumnNumber = 0;
    return fail(formatV("wrong number of fields in record, expected value is %v actual value is %v",
                        m_nFieldsPerRecord, nFields));
  }
  result.outcome = Outcome::Record;
  result.bLastLine = lengthOfNewLine() == 0;  // only the file's last line lacks a terminator
  return result;
}

void fileImporterCSV::makeRow(ImportedRow& row) {
  // Short values are stored inline; longer ones refer to the field block, which then stays with
  // them. A record without long values leaves its bytes to be overwritten by the next one.
  bool bShared = false;
  for (Field& f : m_aFields) {
    if (f.nLength <= ValueBody::INLINE_CAPACITY) continue;
    bShared = true;
    if (f.at == FieldAt::Line) {
      std::size_t nStart = m_nBlockUsed - m_nRecordStart;
      appendFieldBytes(m_abyLine.data() + f.nStart, f.nLength);
      f = Field{FieldAt::Block, nStart, f.nLength};
    }
  }
  row.resize(m_aFields.size());
  const auto* pbyLine = reinterpret_cast<const std::uint8_t*>(m_abyLine.data());
  const auto* pbyRecord = reinterpret_cast<const std::uint8_t*>(m_pcBlock) + m_nRecordStart;
  for (std::size_t i = 0; i < m_aFields.size(); ++i) {
    platform::sql::NamedValue& field = row[i];
    field.sName.clear();
    field.nOrdinal = 1;
    // A recycled row's value is overwritten in place.
    KelvorinValue* pValue = field.value.CustomIf<KelvorinValue>();
    if (pValue == nullptr) pValue = &field.value.SetCustom<KelvorinValue>();
    const Field& f = m_aFields[i];
    if (f.at == FieldAt::Null) {
      *pValue = m_nullValue;
      continue;
    }
    KelvorinValue& value = *pValue;
    if (value.m_err) value.m_err = Error();
    value.m_bPresent = true;
    value.m_uCookedDataType = DT_VARCHAR;
    value.m_uScale = 0;
    value.m_uByteCount = 0;
    if (f.at == FieldAt::Line) {
      value.m_abyValue.assignShared(pbyLine + f.nStart, f.nLength, m_pBlockOwner,
                                    m_abyLine.size() - f.nStart);
    } else {
      value.m_abyValue.assignShared(pbyRecord + f.nStart, f.nLength, m_pBlockOwner,
                                    m_nBlockSize - m_nRecordStart - f.nStart);
    }
    m_nRecordByteCount += countedLength(f.nLength);
  }
  if (bShared) {
    m_nRecordStart = m_nBlockUsed;
  } else {
    m_nBlockUsed = m_nRecordStart;
  }
}

BatchSegment fileImporterCSV::getBatchSegment(std::uint32_t nMaxSize, bool bRapidstowing) {
  ++m_nSegmentNumber;
  m_bRapidstowing = bRapidstowing;
  BatchSegment segment;
  segment.aRows = std::move(m_aSpareSegment);
  m_aSpareSegment.clear();
  std::uint64_t uTotal = 0;
  bool bHeaderRow = false;  // the segment's first row is the header record
  int nLastInSegment = 0;
  if (m_aoLastRecord) {
    segment.aRows.push_back(std::move(m_aoLastRecord->row));
    uTotal = m_aoLastRecord->uByteCount;
    nLastInSegment = m_aoLastRecord->nRecordNumber;
    m_aoLastRecord.reset();
  }

  auto finish = [&](int nLast) {
    if (bHeaderRow) segment.aRows.erase(segment.aRows.begin());
    segment.nLastRecordProcessed = nLast;
    segment.bParseError = static_cast<bool>(m_errChain);
    segment.err = takeParseErrors();
    return std::move(segment);
  };

  for (;;) {
    if (m_ctx.Ended()) return BatchSegment{{}, 0, false, m_ctx.Err()};
    RecordResult r = parseRecord();
    if (r.outcome == Outcome::Record) {
      if (m_nSpareNext < m_aSpareRows.size()) r.row = std::move(m_aSpareRows[m_nSpareNext++]);
      makeRow(r.row);
    }
    if (r.outcome == Outcome::ReadError) {
      return BatchSegment{{}, 0, false, std::move(r.err)};
    }
    if (r.outcome == Outcome::ParseError) {
      if (bRapidstowing) return BatchSegment{{}, 0, true, std::move(r.err)};
      chainParseError(r.err);
      continue;  // the next call finds end of file when this was the last record
    }
    if (r.outcome == Outcome::NoRecord) break;

    bool bHeader = m_nRecordNumber == 0;
    std::size_t nDataRows = segment.aRows.size() - (bHeaderRow ? 1 : 0);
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
    return BatchSegment{{}, m_nRecordNumber, false,
                        formatError({}, formatV("the file %v contains no records", m_sFileName))};
  }
  return finish(m_nRecordNumber);
}

bool fileImporterCSV::splitPlainLine(std::size_t nContentEnd, unsigned char cSep, unsigned char cQuote) {
  const char* pcLine = m_abyLine.data();
  std::size_t nStart = 0;
  auto field = [&](std::size_t nEnd) {
    m_aFields.push_back(nEnd == nStart ? Field{FieldAt::Null, 0, 0} : Field{FieldAt::Line, nStart, nEnd - nStart});
    nStart = nEnd + 1;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time: one bit per separator byte and per quote byte.
  const __m128i vSep = _mm_set1_epi8(static_cast<char>(cSep));
  const __m128i vQuote = _mm_set1_epi8(static_cast<char>(cQuote));
  // Sixteen bytes may be loaded past the line's end where they still lie in its storage (the read
  // buffer or the copy); the bits of bytes past the end are dropped.
  const char* pcStorageEnd = m_bLineCopied ? m_sLineCopy.data() + m_sLineCopy.capacity() : m_acBuffer + sizeof m_acBuffer;
  for (std::size_t i = 0; i < nContentEnd; i += 16) {
    __m128i w;
    unsigned uKeep = 0xFFFF;
    if (i + 16 > nContentEnd) uKeep = (1u << (nContentEnd - i)) - 1;
    if (pcLine + i + 16 <= pcStorageEnd) {
      w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcLine + i));
    } else {
      alignas(16) char acTail[16] = {};
      std::memcpy(acTail, pcLine + i, nContentEnd - i);
      w = _mm_load_si128(reinterpret_cast<const __m128i*>(acTail));
    }
    unsigned uSep = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, vSep))) & uKeep;
    const unsigned uQuote = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, vQuote))) & uKeep;
    if (uQuote != 0) uSep &= (1u << std::countr_zero(uQuote)) - 1;  // the separators before it
    for (; uSep != 0; uSep &= uSep - 1) field(i + static_cast<std::size_t>(std::countr_zero(uSep)));
    if (uQuote != 0) break;
  }
#else
  const void* pQuote = std::memchr(pcLine, cQuote, nContentEnd);
  const std::size_t nPlainEnd = pQuote != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pQuote) - pcLine) : nContentEnd;
  for (const void* p; (p = std::memchr(pcLine + nStart, cSep, nPlainEnd - nStart)) != nullptr;) {
    field(static_cast<std::size_t>(static_cast<const char*>(p) - pcLine));
  }
  if (pQuote != nullptr) {
    m_nBufferIndex = nStart;
    return false;
  }
#endif
#if defined(__SSE2__)
  if (std::memchr(pcLine + nStart, cQuote, nContentEnd - nStart) != nullptr) {
    // The field holding the quote, and the rest of the line, take the general way.
    m_nBufferIndex = nStart;
    return false;
  }
#endif
  field(nContentEnd);
  return true;
}

void fileImporterCSV::appendSpans(CsvSpans& spans) {
  const char* pcRecord = m_pcBlock + m_nRecordStart;
  // A record read where it stands in its line is copied in one piece, separators and all.
  std::size_t nLineEnd = 0;
  bool bInLine = true;
  for (const Field& f : m_aFields) {
    if (f.at == FieldAt::Block) bInLine = false;
    if (f.at == FieldAt::Line) nLineEnd = f.nStart + f.nLength;
  }
  if (bInLine) {
    const std::size_t nBase = spans.sBytes.size();
    spans.sBytes.append(m_abyLine.data(), nLineEnd);
    for (const Field& f : m_aFields) {
      spans.aFields.push_back(CsvSpans::Field{nBase + f.nStart, f.nLength, f.at == FieldAt::Null});
    }
    m_nBlockUsed = m_nRecordStart;
    return;
  }
  for (const Field& f : m_aFields) {
    if (f.at == FieldAt::Null) {
      spans.aFields.push_back(CsvSpans::Field{spans.sBytes.size(), 0, true});
      continue;
    }
    spans.aFields.push_back(CsvSpans::Field{spans.sBytes.size(), f.nLength, false});
    spans.sBytes.append((f.at == FieldAt::Line ? m_abyLine.data() : pcRecord) + f.nStart, f.nLength);
  }
  m_nBlockUsed = m_nRecordStart;  // the record's quoted fields are copied; the block is free again
}

bool fileImporterCSV::fastSpanRecord(CsvSpans& spans, std::uint64_t& uCounted) {
  const char* const pc = m_acBuffer;
  const std::size_t nRecord = m_nBufferStart;
  const std::size_t nEnd = m_nBufferEnd;
  // A line that starts with CR or LF may be blank, which the general way skips or takes as a
  // record of one NULL.
  if (nRecord >= nEnd || pc[nRecord] == '\r' || pc[nRecord] == '\n') return false;
  const char cSep = m_sFieldSeparator[0];
  const char cQuote = m_sFieldQuote[0];
  // The record is copied into spans.sBytes at nBase once it is complete, so a byte at i in the
  // buffer lands at i + nDelta (arithmetic modulo 2^64).
  const std::size_t nBase = spans.sBytes.size();
  const std::size_t nDelta = nBase - nRecord;
  std::size_t nLengths = 0;  // the fields' lengths added up
  bool bAnyLong = false;     // a field longer than a deferred LOB's threshold
  const std::size_t nFields = static_cast<std::size_t>(m_nFieldsPerRecord);
  const std::size_t nFieldsBefore = spans.aFields.size();
  spans.aFields.resize(nFieldsBefore + nFields);
  CsvSpans::Field* const pFirst = spans.aFields.data() + nFieldsBefore;
  CsvSpans::Field* const pLast = pFirst + nFields;
  auto giveUp = [&] {
    spans.aFields.resize(nFieldsBefore);
    return false;
  };
  CsvSpans::Field* pField = pFirst;
  int nInnerLines = 0;  // line feeds inside quoted fields
  bool bDoubledAnywhere = false;
  bool bDoubled = false;  // the quoted field being read holds a pair of quotes

  // The separators, quotes and line feeds of the record in order, 64 bytes at a time, each
  // moving the field at hand on: the field starting at nField, quoted or not.
  std::size_t nField = nRecord;
  bool bQuoted = pc[nRecord] == cQuote;
  std::size_t nSkip = bQuoted ? nRecord + 1 : nRecord;  // bytes before it are taken
  std::size_t nRecordEnd = 0;                           // after the record's line feed
  const char* const pcStorageEnd = m_acBuffer + sizeof m_acBuffer;
  // Blocks lie at multiples of 64 in the buffer, so that records share them; the block where the
  // last record ended is looked at again from its mask.
  std::size_t nBlock = nRecord & ~std::size_t{63};
  std::uint64_t uMask = 0;
  auto skipTo = [&](std::size_t n) {
    nSkip = n;
    const std::size_t d = n - nBlock;
    uMask = d >= 64 ? 0 : uMask & (~std::uint64_t{0} << d);
  };
  // A field that starts at n: opens quotes when a quote stands there. The bits before n are
  // taken when bTaken, else they are skipped.
  auto nextField = [&](std::size_t n, bool bTaken) {
    nField = n;
    bQuoted = n < nEnd && pc[n] == cQuote;
    if (bQuoted) {
      skipTo(n + 1);  // the opening quote
    } else if (!bTaken) {
      skipTo(n);
    }
  };
  for (; nRecordEnd == 0; nBlock += 64) {
    if (nBlock >= nEnd) return giveUp();  // the record goes on past what is read
    if (nBlock == m_nMaskBlock) {
      uMask = m_uMaskBits;
    } else {
      uMask = specialBytes64(pc, nBlock, nEnd, pcStorageEnd, cSep, cQuote);
      m_nMaskBlock = nBlock;
      m_uMaskBits = uMask;
    }
    if (nSkip > nBlock) skipTo(nSkip);
    while (uMask != 0) {
      const std::size_t k = nBlock + static_cast<std::size_t>(std::countr_zero(uMask));
      uMask &= uMask - 1;
      const char c = pc[k];
      if (!bQuoted) {
        if (pField == pLast) return giveUp();  // more fields than the file's records have
        if (c == cSep) {
          *pField++ = CsvSpans::Field{nField + nDelta, k - nField, k == nField};
          nLengths += k - nField;
          bAnyLong |= k - nField > DEFERRED_LOB_THRESHOLD;
          nextField(k + 1, true);
          continue;
        }
        if (c != '\n') return giveUp();  // a quote inside an unquoted field
        // The last field ends before the line terminator's CRs.
        std::size_t nFieldEnd = k;
        while (nFieldEnd > nField && pc[nFieldEnd - 1] == '\r') --nFieldEnd;
        *pField++ = CsvSpans::Field{nField + nDelta, nFieldEnd - nField, nFieldEnd == nField};
        nLengths += nFieldEnd - nField;
        bAnyLong |= nFieldEnd - nField > DEFERRED_LOB_THRESHOLD;
        nRecordEnd = k + 1;
        break;
      }
      if (c == '\n') {
        ++nInnerLines;
        continue;
      }
      if (c != cQuote) continue;  // a separator inside the quotes
      if (k + 1 >= nEnd) return giveUp();  // what follows is not read yet
      const char cAfter = pc[k + 1];
      if (cAfter == cQuote) {
        bDoubled = true;
        skipTo(k + 2);
        continue;
      }
      if (pField == pLast) return giveUp();
      // A quoted field with doubled quotes is marked as a NULL of some length (a NULL has none)
      // until its text is collapsed below.
      *pField++ = CsvSpans::Field{nField + 1 + nDelta, k - nField - 1, bDoubled};
      nLengths += k - nField - 1;
      bAnyLong |= k - nField - 1 > DEFERRED_LOB_THRESHOLD;
      bDoubledAnywhere |= bDoubled;
      bDoubled = false;
      if (cAfter == cSep) {
        nextField(k + 2, false);  // past the separator
        continue;
      }
      std::size_t j = k + 1;
      while (j < nEnd && pc[j] == '\r') ++j;
      if (j >= nEnd || pc[j] != '\n') return giveUp();  // anything else after a closing quote
      nRecordEnd = j + 1;
      break;
    }
  }
  if (pField != pLast) return giveUp();  // fewer fields than the file's records have

  spans.sBytes.append(pc + nRecord, nRecordEnd - nRecord);
  for (CsvSpans::Field* pf = pFirst; bDoubledAnywhere && pf != pLast; ++pf) {
    if (pf->bNull && pf->nLength != 0) {
      // Doubled quotes collapse in the copy: the text only gets shorter.
      char* const pcField = spans.sBytes.data() + pf->nStart;
      const std::size_t nRaw = pf->nLength;
      std::size_t nOut = 0;
      for (std::size_t r = 0; r < nRaw;) {
        const void* pQuote = std::memchr(pcField + r, cQuote, nRaw - r);
        // Up to and including the first quote of a pair; the second is dropped.
        const std::size_t nTo = pQuote != nullptr ? static_cast<std::size_t>(static_cast<const char*>(pQuote) - pcField) + 1 : nRaw;
        if (nOut != r) std::memmove(pcField + nOut, pcField + r, nTo - r);
        nOut += nTo - r;
        r = pQuote != nullptr ? nTo + 1 : nTo;
      }
      nLengths -= nRaw - nOut;
      pf->nLength = nOut;
      pf->bNull = false;
    }
  }
  std::uint64_t uBytes = nLengths;
  if (bAnyLong && !m_bRapidstowing) {
    uBytes = 0;
    for (CsvSpans::Field* pf = pFirst; pf != pLast; ++pf) uBytes += countedLength(pf->nLength);
  }
  // What reading the record line by line leaves behind.
  m_nLineNumber += 1 + nInnerLines;
  m_nColumnNumber = -1;
  ++m_nRecordNumber;
  m_nRecordByteCount = 0;
  m_abyLine = std::string_view(pc + nRecord, nRecordEnd - nRecord);
  m_bLineCopied = false;
  m_nBufferStart = nRecordEnd;
  uCounted = uBytes;
  return true;
}

void fileImporterCSV::getSpanSegment(std::uint32_t nMaxSize, bool bRapidstowing, CsvSpans& out) {
  ++m_nSegmentNumber;
  m_bRapidstowing = bRapidstowing;
  out.sBytes.clear();
  out.aFields.clear();
  out.nFields = 0;
  out.nLastRecordProcessed = 0;
  out.bParseError = false;
  out.err = Error();
  auto fail = [&](Error err, bool bParseError) {
    out.sBytes.clear();
    out.aFields.clear();
    out.bParseError = bParseError;
    out.err = std::move(err);
  };
  auto countedBytes = [&](const CsvSpans& spans, std::size_t nFrom) {
    std::uint64_t u = 0;
    for (std::size_t i = nFrom; i < spans.aFields.size(); ++i) {
      if (!spans.aFields[i].bNull) u += countedLength(spans.aFields[i].nLength);
    }
    return u;
  };
  // A record over a limit waits, bytes and fields, for the next call.
  auto setAside = [&](std::size_t nFieldsFrom, std::size_t nBytesFrom) {
    m_pendingRecord.sBytes.assign(out.sBytes, nBytesFrom);
    m_pendingRecord.aFields.clear();
    for (std::size_t i = nFieldsFrom; i < out.aFields.size(); ++i) {
      CsvSpans::Field f = out.aFields[i];
      f.nStart -= nBytesFrom;
      m_pendingRecord.aFields.push_back(f);
    }
    out.sBytes.resize(nBytesFrom);
    out.aFields.resize(nFieldsFrom);
    m_bPendingRecord = true;
  };
  std::uint64_t uTotal = 0;
  int nLastInSegment = 0;
  if (m_bPendingRecord) {
    m_bPendingRecord = false;
    out.sBytes = m_pendingRecord.sBytes;
    out.aFields = m_pendingRecord.aFields;
    uTotal = countedBytes(out, 0);
    nLastInSegment = m_nRecordNumber;
  }
  const bool bFast = m_bFastSpans;
  bool bEndOfFile = false;
  for (;;) {
    if (m_ctx.Ended()) return fail(m_ctx.Err(), false);
    const std::size_t nFieldsFrom = out.aFields.size();
    const std::size_t nBytesFrom = out.sBytes.size();
    std::uint64_t uRecord = 0;
    if (bFast && m_nFieldsPerRecord > 0 && fastSpanRecord(out, uRecord)) {
      if ((nFieldsFrom > 0 && nMaxSize != 0 && uTotal + uRecord > nMaxSize) ||
          m_nRecordNumber % SEGMENT_RECORD_MODULUS == SEGMENT_RECORD_MODULUS - 1) {
        m_bSawDataRecord = true;
        setAside(nFieldsFrom, nBytesFrom);
        break;
      }
      m_bSawDataRecord = true;
      uTotal += uRecord;
      nLastInSegment = m_nRecordNumber;
      continue;
    }
    RecordResult r = parseRecord();
    if (r.outcome == Outcome::ReadError) return fail(std::move(r.err), false);
    if (r.outcome == Outcome::ParseError) {
      if (bRapidstowing) return fail(std::move(r.err), true);
      chainParseError(r.err);
      continue;
    }
    if (r.outcome == Outcome::NoRecord) {
      bEndOfFile = true;
      break;
    }
    const bool bHeader = m_nRecordNumber == 0;
    appendSpans(out);
    uRecord = countedBytes(out, nFieldsFrom);
    if ((nFieldsFrom > 0 && nMaxSize != 0 && uTotal + uRecord > nMaxSize) ||
        m_nRecordNumber % SEGMENT_RECORD_MODULUS == SEGMENT_RECORD_MODULUS - 1) {
      if (!bHeader) m_bSawDataRecord = true;
      setAside(nFieldsFrom, nBytesFrom);
      break;
    }
    if (bHeader) {
      // The header names the columns; it is no row.
      out.sBytes.resize(nBytesFrom);
      out.aFields.resize(nFieldsFrom);
    } else {
      m_bSawDataRecord = true;
    }
    uTotal += uRecord;
    nLastInSegment = m_nRecordNumber;
    if (r.bLastLine) {
      bEndOfFile = true;
      break;
    }
  }
  if (bEndOfFile && !m_bSawDataRecord && !m_errChain) {
    fail(formatError({}, formatV("the file %v contains no records", m_sFileName)), false);
    out.nLastRecordProcessed = m_nRecordNumber;
    return;
  }
  out.nFields = static_cast<std::size_t>(m_nFieldsPerRecord);
  out.nLastRecordProcessed = bEndOfFile ? m_nRecordNumber : nLastInSegment;
  out.bParseError = static_cast<bool>(m_errChain);
  out.err = takeParseErrors();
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
    Error err = fileOperationError("stat", sFileName, errno);
    ::close(fd);
    return err;
  }
  return std::shared_ptr<fileImporter>(std::make_shared<fileImporterCSV>(
      std::move(sFileName), fd, static_cast<std::uint64_t>(st.st_size), sFieldSeparator,
      sFieldQuote));
}

}  // namespace kelvorinsql
