// What the driver asks of the operating system: the process id, the program's path, the user's
// login name, starting a program without a shell, and checking that a file can be written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace kelvorinsql {

class ErrorSource;

// The process id in decimal.
std::string getOSProcessID();
// The full path of the running executable, or "-". With DEBUG on in the source's log mask, a
// failed look-up writes "getOSProgramName err=%v".
std::string getOSProgramName(const ErrorSource& src);
// The part of getOSProgramName after its last "/" ("-" stays "-").
std::string getOSProgramBaseName(const ErrorSource& src);
// The login name of the process's user from the user database, or empty.
std::string getOSUserName();

// Tokens separated by blanks (U+0020 only) outside double quotes; quotes stay in the tokens.
std::vector<std::string> splitCommandLine(std::string_view sCommandLine);

struct Command {
  std::string sPath;                // the program to run, looked up on PATH when it has no "/"
  std::vector<std::string> asArgs;  // argv: the program as written, then the arguments
};
// The program (first token without its surrounding double quotes) and its arguments (the other
// tokens unchanged). With a non-empty sPlaceholder, every occurrence of it inside a token is
// then replaced by sValue: the value stays within the one argument it was written in, whatever
// blanks or quotes it holds, so it can add no argument of its own.
platform::Result<Command> parseCommandLine(std::string_view sCommandLine,
                                           std::string_view sPlaceholder = {},
                                           std::string_view sValue = {});
// Starts the command without a shell and without waiting for it; its standard input and
// output go to the null device and it inherits no other descriptors. Nothing is left behind:
// the program is reaped when it ends. The placeholder is replaced as parseCommandLine does it.
platform::Error execCommandLine(std::string_view sCommandLine, std::string_view sPlaceholder = {},
                                std::string_view sValue = {});

// The whole file, at most nMaxBytes of it ("open %v: reason", "read %v: reason", and a file
// larger than the bound fails with "read %v: file is larger than %v bytes").
platform::Result<std::vector<std::uint8_t>> readWholeFile(const std::string& sFileName, std::size_t nMaxBytes);

// Opens the file for writing, creating it (mode 0666 less the umask) when missing, without
// truncating or appending, and closes it again.
platform::Error ensureWritableFile(const std::string& sFileName);

}  // namespace kelvorinsql
