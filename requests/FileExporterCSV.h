// The CSV file writer: one record per row of plain values, fields quoted only where needed.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "values/KelvorinValue.h"
#include "platform/Error.h"
#include "platform/SqlValue.h"

namespace kelvorinsql {

class fileExporter {
 public:
  virtual ~fileExporter() = default;
  // Flushes and closes the file; reports a failed write, flush or close.
  virtual Error close() = 0;
  // Writes one record: a NULL as an empty unquoted field, a float in exponent form, a text as it
// stands, an integer in decimal, a byte array as its numbers in brackets, a wire value as its
// text form; other kinds are refused. A write that fails (for example on a full disk) is reported here or by a
  // later call, and every later call reports it too. nRow and bRapidpulling do not change the
  // output.
  virtual Error exportRecord(std::span<const platform::sql::Value> aRecord, int nRow,
                             bool bRapidpulling) = 0;
  // The same record written from the host forms of a decoded row: exactly the bytes
  // exportRecord writes for the values those host forms are stored into.
  virtual Error exportHostRecord(std::span<const NemValue> aRecord) = 0;
  virtual std::string getFileExportPath() const = 0;
  virtual std::string String() const = 0;
};

// Creates or truncates the file (permission bits 0666 before the file-creation mask).
platform::Result<std::shared_ptr<fileExporter>> newFileExporter(std::string sFilePath,
                                                                int nFileType,
                                                                std::string_view sFieldSeparator,
                                                                std::string_view sFieldQuote);

}  // namespace kelvorinsql
