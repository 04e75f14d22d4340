// The CSV file reader: turns a CSV file into rows of VARCHAR bind values, delivered in segments
// that each fit one request (or one round of a bulk load).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "values/KelvorinValue.h"
#include "platform/Context.h"
#include "platform/Error.h"
#include "platform/SqlDriver.h"

namespace kelvorinsql {

// The only file type there is.
inline constexpr int FILE_TYPE_CSV = 1;

// A row read from a file: one named value per field, with empty name, ordinal 1, and as value a
// VARCHAR KelvorinValue (present with the field's bytes, or the VARCHAR NULL for an empty
// unquoted field).
using ImportedRow = std::vector<platform::sql::NamedValue>;

// The outcome of one getBatchSegment call.
struct BatchSegment {
  std::vector<ImportedRow> aRows;
  int nLastRecordProcessed = 0;  // number of the last record of the segment (header = 0)
  bool bParseError = false;      // err holds parse errors rather than a read failure
  Error err;
};

// The records of one segment as byte spans: the bytes of every field one after the other in one
// buffer, and per field where its bytes are. Record r's fields are aFields[r * nFields] on. The
// storage is kept from segment to segment when the same object is passed again.
struct CsvSpans {
  struct Field {
    std::size_t nStart = 0;  // in sBytes
    std::size_t nLength = 0;
    bool bNull = false;  // an empty unquoted field
  };
  std::string sBytes;
  std::vector<Field> aFields;
  std::size_t nFields = 0;       // fields per record
  int nLastRecordProcessed = 0;  // as in BatchSegment
  bool bParseError = false;
  Error err;

  std::size_t records() const noexcept { return nFields == 0 ? 0 : aFields.size() / nFields; }
  const Field& at(std::size_t nRecord, std::size_t nField) const noexcept {
    return aFields[nRecord * nFields + nField];
  }
  std::string_view text(const Field& f) const noexcept { return std::string_view(sBytes).substr(f.nStart, f.nLength); }
};

class fileImporter {
 public:
  virtual ~fileImporter() = default;
  virtual Error close() = 0;
  // The next segment: at most nMaxSize bytes of field values (0 = no byte limit) unless a single
  // record is larger, and at most 16383 records. On the batch path (bRapidstowing false) records
  // that fail to parse are skipped and their errors returned together with the good rows (the
  // first SHOWN_PARSE_ERRORS of the segment in full, then one error that counts the rest); on the
  // bulk-load path the first parse error ends the read. No rows and no error: the file is done.
  virtual BatchSegment getBatchSegment(std::uint32_t nMaxSize, bool bRapidstowing) = 0;
  // The same segments, records and errors as getBatchSegment, with the fields as byte spans
  // rather than values. A reader is read through one of the two only.
  virtual void getSpanSegment(std::uint32_t nMaxSize, bool bRapidstowing, CsvSpans& out) = 0;
  // Takes back the rows of segments that the caller is done with, so that later segments reuse
  // their storage rather than allocating it anew; rows that are not handed back are just freed.
  virtual void recycle(std::vector<ImportedRow>&& aRows) = 0;
  virtual std::string getFileName() const = 0;
  virtual std::string String() const = 0;

  // The context of the request that reads: once it ends (a cancel, a deadline) the read stops
  // before the next record and returns no rows and the context's error, as a read failure.
  void setContext(platform::Context ctx) { m_ctx = std::move(ctx); }

 protected:
  platform::Context m_ctx;
};

// The parse errors of one segment that are reported each in full.
inline constexpr int SHOWN_PARSE_ERRORS = 10;

// Opens the file read-only. The separator and the quote are the first characters of the texts.
platform::Result<std::shared_ptr<fileImporter>> newFileImporter(std::string sFileName,
                                                                int nFileType,
                                                                std::string_view sFieldSeparator,
                                                                std::string_view sFieldQuote);

// The refusal of a file type other than CSV or of an empty separator or quote text; none when
// the settings can be used.
Error checkCsvSettings(int nFileType, std::string_view sFieldSeparator,
                       std::string_view sFieldQuote, const std::string& sPath);
// A failed file operation: "<operation> <path>: <system message>".
Error fileOperationError(const char* pcOperation, const std::string& sPath, int nErrno);

// The bytes of the first UTF-8 character of a text (one byte when it starts no valid sequence).
std::string_view firstCharacter(std::string_view s) noexcept;

}  // namespace kelvorinsql
