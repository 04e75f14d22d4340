/*
 * Writes rows as CSV records to a file through a growing buffer in memory. newFileExporter checks
 * the settings, opens the file and passes the descriptor to a fileExporterCSV, whose two export
 * methods format one field after another into the buffer and finish in endRecord. Output reaches
 * the file only through flush, at the end of a record that fills the buffer or when the file is
 * closed. The first failed write is remembered and stops further output. Formatting and quoting
 * are shared by both export methods, so that equal values give equal bytes.
 */
#include "requests/FileExporterCSV.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "requests/FileImporterCSV.h"
#include "base/ByteSliceUtil.h"
#include "base/StringUtil.h"

namespace kelvorinsql {

namespace {

// A threshold for flushing, not a limit: a record longer than this stays in the buffer, which
// grows, until the record is complete.
constexpr std::size_t WRITE_BUFFER_SIZE = 10240;

// The decimal digits of u < 10^8 as exactly eight digits, leading zeros included: two halves of
// four digits, each two pairs, so that the steps do not wait on one another.
void writeEightDigits(char* p, std::uint32_t u) noexcept {
  // The pair for k starts at offset 2 * k. For u = 67890123 the halves are 6789 and 123, which
  // give the pairs 67, 89, 01 and 23.
  static constexpr char PAIRS[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const std::uint32_t uHigh = u / 10000;
  const std::uint32_t uLow = u % 10000;
  std::memcpy(p, PAIRS + 2 * (uHigh / 100), 2);
  std::memcpy(p + 2, PAIRS + 2 * (uHigh % 100), 2);
  std::memcpy(p + 4, PAIRS + 2 * (uLow / 100), 2);
  std::memcpy(p + 6, PAIRS + 2 * (uLow % 100), 2);
}

// The decimal text of n at p (at most 20 bytes), as std::to_chars writes it; returns its end.
// Long numbers go in fixed blocks of eight digits after their leading part.
char* writeDecimal(char* p, std::int64_t n) noexcept {
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    *p++ = '-';
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 has
    // no signed form.
    u = 0 - u;
  }
  constexpr std::uint64_t E8 = 100000000;
  if (u < E8) return std::to_chars(p, p + 8, static_cast<std::uint32_t>(u)).ptr;
  // Example: 1234567890123 splits into 12345, written without leading zeros, and 67890123, written
  // as a full block of eight. The block keeps inner zeros: 100000005 becomes 1 and 00000005.
  if (u < E8 * E8) {
    p = std::to_chars(p, p + 8, static_cast<std::uint32_t>(u / E8)).ptr;
    writeEightDigits(p, static_cast<std::uint32_t>(u % E8));
    return p + 8;
  }
  const std::uint64_t uRest = u % (E8 * E8);
  // The leading part is at most 922, since 2^63 is about 9.22 * 10^18, so four bytes are enough.
  // With a sign and two blocks the longest text has 1 + 3 + 16 = 20 bytes.
  p = std::to_chars(p, p + 4, static_cast<std::uint32_t>(u / (E8 * E8))).ptr;
  writeEightDigits(p, static_cast<std::uint32_t>(uRest / E8));
  writeEightDigits(p + 8, static_cast<std::uint32_t>(uRest % E8));
  return p + 16;
}

// Owns the descriptor m_fd, where -1 means closed, and the pending output.
class fileExporterCSV final : public fileExporter {
 public:
  // Separator and quote must not be empty, because mayNeedQuotes reads their first bytes;
  // newFileExporter checks this. m_nQuoteLen is computed from m_sFieldQuote, so that member has to
  // stay declared before it.
  fileExporterCSV(std::string sPath, int fd, std::string_view sSep, std::string_view sQuote)
      : m_sExportFilePath(std::move(sPath)),
        m_fd(fd),
        m_sFieldSeparator(firstCharacter(sSep)),
        m_sFieldQuote(firstCharacter(sQuote)),
        m_nQuoteLen(static_cast<int>(m_sFieldQuote.size())) {
    grow(2 * WRITE_BUFFER_SIZE);
    for (std::string_view s : {std::string_view(m_sFieldQuote), std::string_view(m_sFieldSeparator),
                               std::string_view("\r"), std::string_view("\n")}) {
      // Only first bytes are marked. With a separator of several bytes, another character that
      // shares its first byte is marked too, and writeQuotedField then decides by the whole
      // separator.
      if (!s.empty()) m_abMayNeedQuotes[static_cast<unsigned char>(s[0])] = true;
    }
    for (char c : std::string_view("0123456789-")) {
      m_bDigitsMayNeedQuotes = m_bDigitsMayNeedQuotes || m_abMayNeedQuotes[static_cast<unsigned char>(c)];
    }
  }

  // A destructor cannot return the result of flush; a caller that must know whether the last
  // records were written calls close() first.
  ~fileExporterCSV() override {
    if (m_fd >= 0) {
      flush();
      ::close(m_fd);
    }
  }

  Error close() override {
    if (m_fd < 0) return Error::New(formatV("close %v: file already closed", m_sExportFilePath));
    // The flush error takes precedence over a close error. The descriptor is closed and m_fd reset
    // in either case, so that the destructor does not close the same number again.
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
  // A field as writeField puts it down: as it stands unless it holds a byte that may need
  // quotes, which the general rules then settle.
  void writeField(std::string_view sCol) {
    const std::size_t n = sCol.size();
    if (n == 0 || mayNeedQuotes(sCol.data(), n)) {
      writeQuotedField(sCol);
      return;
    }
    copyBytes(reinterpret_cast<std::uint8_t*>(room(n)), reinterpret_cast<const std::uint8_t*>(sCol.data()), n);
    m_nOut += n;
  }
  // Settles a field by the full quote and separator texts, and also accepts fields that need no
  // quotes.
  void writeQuotedField(std::string_view sCol);
  // Whether any of the n (at least one) bytes at p starts a quote character, a separator, a CR
  // or an LF. Sixteen bytes are looked at together; a shorter text fills them with its own bytes
  // over again, read in a few overlapping pieces that never reach past its end.
  bool mayNeedQuotes(const char* p, std::size_t n) const noexcept {
#if defined(__SSE2__)
    const __m128i vQuote = _mm_set1_epi8(m_sFieldQuote[0]);
    const __m128i vSep = _mm_set1_epi8(m_sFieldSeparator[0]);
    const __m128i vCR = _mm_set1_epi8('\r');
    const __m128i vLF = _mm_set1_epi8('\n');
    auto any = [&](__m128i w) {
      const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, vQuote), _mm_cmpeq_epi8(w, vSep)),
                                        _mm_or_si128(_mm_cmpeq_epi8(w, vCR), _mm_cmpeq_epi8(w, vLF)));
      return _mm_movemask_epi8(hits) != 0;
    };
    auto load = [](const char* pc, auto n) {
      decltype(n) u;
      std::memcpy(&u, pc, sizeof u);
      return u;
    };
    if (n >= 16) {
      // Whole blocks first, then the last sixteen bytes, overlapping what was already seen: 20
      // bytes are read as 0 to 15 and 4 to 19.
      for (std::size_t i = 0; i + 16 <= n; i += 16) {
        if (any(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return true;
      }
      return n % 16 != 0 && any(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    }
    // Two loads of eight that may overlap: 11 bytes are read as 0 to 7 and 3 to 10.
    if (n >= 8) {
      return any(_mm_set_epi64x(static_cast<long long>(load(p + n - 8, std::uint64_t{})),
                                static_cast<long long>(load(p, std::uint64_t{}))));
    }
    std::uint32_t u;
    if (n >= 4) {
      const std::uint32_t uFirst = load(p, std::uint32_t{});
      const std::uint32_t uLast = load(p + n - 4, std::uint32_t{});
      return any(_mm_set_epi32(static_cast<int>(uFirst), static_cast<int>(uFirst), static_cast<int>(uLast),
                               static_cast<int>(uFirst)));
    }
    // For one to three bytes, the first, middle and last cover them all: n = 2 reads positions 0,
    // 1 and 1, n = 3 reads 0, 1 and 2.
    u = static_cast<unsigned char>(p[0]) | static_cast<std::uint32_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(p[n - 1])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 24;
    return any(_mm_set1_epi32(static_cast<int>(u)));
#else
    for (std::size_t i = 0; i < n; ++i) {
      if (m_abMayNeedQuotes[static_cast<unsigned char>(p[i])]) return true;
    }
    return false;
#endif
  }
  // Room for n more bytes at the end of the buffer.
  char* room(std::size_t n) {
    // Growing moves the buffer, so a pointer from room() is good only until the next call that may
    // grow it. The caller adds to m_nOut itself, by what it really wrote.
    if (m_nOutCapacity - m_nOut < n) grow(m_nOut + n);
    return m_pcOut.get() + m_nOut;
  }
  void grow(std::size_t nNeed) {
    // At least doubling keeps the total copying linear for a long record: a full buffer of 20480
    // bytes that needs one more goes to 40960.
    const std::size_t nCapacity = std::max(nNeed, 2 * m_nOutCapacity);
    auto pc = std::make_unique_for_overwrite<char[]>(nCapacity);
    if (m_nOut != 0) std::memcpy(pc.get(), m_pcOut.get(), m_nOut);
    m_pcOut = std::move(pc);
    m_nOutCapacity = nCapacity;
  }
  // s must not point into the output buffer, since growing releases the old storage before the
  // copy is made.
  void append(std::string_view s) {
    if (!s.empty()) std::memcpy(room(s.size()), s.data(), s.size());
    m_nOut += s.size();
  }
  void appendSeparator() {
    if (m_sFieldSeparator.size() == 1) {
      *room(1) = m_sFieldSeparator[0];
      ++m_nOut;
    } else {
      append(m_sFieldSeparator);
    }
  }
  // The plain form of a byte array: its numbers in brackets.
  void writeBytes(std::span<const std::uint8_t> aby);
  void writeInteger(std::int64_t n) {
    // When a digit or '-' is special, for instance with '-' as the separator, numbers take the way
    // of texts: -5 is then written in quotes.
    if (m_bDigitsMayNeedQuotes) {
      char ac[24];
      writeField(std::string_view(ac, writeDecimal(ac, n)));
      return;
    }
    // Room for more than the 20 bytes writeDecimal can produce; only the bytes used are counted.
    char* p = room(24);
    m_nOut += static_cast<std::size_t>(writeDecimal(p, n) - p);
  }
  void writeFloat(double d) {
    m_sScratch.clear();
    appendFloatExponentText(m_sScratch, d);
    writeField(m_sScratch);
  }
  // Ends the record; the buffer goes out once it is full.
  Error endRecord() {
    *room(1) = '\n';
    ++m_nOut;
    // Flushing only here keeps an unfinished record wholly in the buffer, which is what lets
    // exportRecord take it back.
    if (m_nOut >= WRITE_BUFFER_SIZE) return flush();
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
  bool m_bDigitsMayNeedQuotes = false;  // a digit or '-' starts one of them
  // Pending output, m_nOut bytes, written out when it reaches WRITE_BUFFER_SIZE.
  std::unique_ptr<char[]> m_pcOut;
  std::size_t m_nOut = 0;
  std::size_t m_nOutCapacity = 0;
  Error m_errWrite;       // the first failed write; every later call reports it
  std::string m_sScratch;
};

Error fileExporterCSV::flush() {
  if (m_errWrite) return m_errWrite;
  std::size_t nDone = 0;
  while (nDone < m_nOut) {
    // write may accept only part of the bytes; the loop goes on after those. An interrupted call
    // wrote nothing and is repeated.
    ssize_t n = ::write(m_fd, m_pcOut.get() + nDone, m_nOut - nDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      // After a failure m_nOut still covers bytes that may already be in the file. The remembered
      // error keeps a later flush from writing them a second time.
      m_errWrite = fileOperationError("write", m_sExportFilePath, errno);
      return m_errWrite;
    }
    nDone += static_cast<std::size_t>(n);
  }
  m_nOut = 0;
  return {};
}

void fileExporterCSV::writeQuotedField(std::string_view sCol) {
  const std::string& sQuote = m_sFieldQuote;
  // An empty text is written as two quotes, because an empty unquoted field means NULL.
  if (sCol.empty()) {
    append(sQuote);
    append(sQuote);
    return;
  }
  if (sCol.find(sQuote) != std::string_view::npos) {
    append(sQuote);
    std::size_t nStart = 0;
    for (std::size_t n = sCol.find(sQuote); n != std::string_view::npos;
         n = sCol.find(sQuote, n + sQuote.size())) {
      // Each piece runs up to and including a quote, and the append after it doubles that quote.
      // With " as the quote, a"b goes out as the pieces a" and " and then b, all inside the
      // enclosing quotes.
      append(sCol.substr(nStart, n + sQuote.size() - nStart));
      append(sQuote);
      nStart = n + sQuote.size();
    }
    append(sCol.substr(nStart));
    append(sQuote);
    return;
  }
  if (sCol.find(m_sFieldSeparator) != std::string_view::npos ||
      sCol.find_first_of("\r\n") != std::string_view::npos) {
    append(sQuote);
    append(sCol);
    append(sQuote);
    return;
  }
  // Reached when only the first byte of a longer quote or separator matched: the field stands as
  // it is.
  append(sCol);
}

// The bytes 1, 20 and 255 become [1 20 255], and an empty array becomes []. The text still passes
// through writeField, so a space as the separator puts it in quotes.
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
  // Checked before the descriptor, so that after a failed write and a close the caller still sees
  // the write error rather than a closed file.
  if (m_errWrite) return m_errWrite;
  if (m_fd < 0) return Error::New(formatV("write %v: file already closed", m_sExportFilePath));
  // Kept as an offset, not a pointer, because the buffer may move while the record grows. Setting
  // m_nOut back to it drops the fields and separators of a refused record and leaves the earlier
  // records pending.
  std::size_t nRecordStart = m_nOut;
  for (std::size_t i = 0; i < aRecord.size(); ++i) {
    if (i > 0) appendSeparator();
    const platform::sql::Value& v = aRecord[i];
    switch (v.GetKind()) {
      // Nothing is written between the separators: with a comma, 1, NULL, 2 gives 1,,2, where an
      // empty text would give 1,"",2.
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
        // A custom value of another type falls through to the refusal below.
        if (const KelvorinValue* pValue = v.CustomIf<KelvorinValue>()) {
          if (!pValue->m_bPresent) break;  // NULL
          m_sScratch.clear();
          if (Error err = pValue->appendText(m_sScratch)) {
            m_nOut = nRecordStart;
            return err;
          }
          writeField(m_sScratch);
          break;
        }
        [[fallthrough]];
      default:
        m_nOut = nRecordStart;
        return Error::New(formatV("cannot write a value of type %v to the file %v", v.TypeName(),
                                  m_sExportFilePath));
    }
  }
  return endRecord();
}

// Needs no way back to the record's start, unlike exportRecord: none of the cases refuses a value.
// Its formatting must stay in step with exportRecord, since both promise the same bytes.
Error fileExporterCSV::exportHostRecord(std::span<const NemValue> aRecord) {
  if (m_errWrite) return m_errWrite;
  if (m_fd < 0) return Error::New(formatV("write %v: file already closed", m_sExportFilePath));
  for (std::size_t i = 0; i < aRecord.size(); ++i) {
    if (i > 0) appendSeparator();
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
  // Comes before the open, which truncates: wrong settings must not empty an existing file.
  if (Error err = checkCsvSettings(nFileType, sFieldSeparator, sFieldQuote, sFilePath)) return err;
  int fd;
  do {
    fd = ::open(sFilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fileOperationError("open", sFilePath, errno);
  // From here on the exporter owns the descriptor and closes it.
  return std::shared_ptr<fileExporter>(
      std::make_shared<fileExporterCSV>(std::move(sFilePath), fd, sFieldSeparator, sFieldQuote));
}

}  // namespace kelvorinsql
