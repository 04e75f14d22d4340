/*
 * Wraps Linux process, user-database and file calls so that failures come back as error values or
 * as a fallback text. Starting a program is a chain: the command line is split into tokens, the
 * placeholder is replaced inside each token, the program is looked up on PATH, and the result is
 * spawned with its standard streams on the null device. The order matters, since replacing before
 * splitting would let a value create extra arguments. The file helpers open, use and close their
 * descriptor within one call.
 */
#include "base/OSUtil.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "base/StringUtil.h"

extern char** environ;

namespace kelvorinsql {

namespace {

// Takes the error number as a parameter because errno can change in any later call; callers copy
// it first. The returned string is a copy, so the local buffer may go away.
std::string errnoText(int nErrno) {
  char ac[256];
  // The GNU variant returns the text, which may or may not be the buffer.
  return strerror_r(nErrno, ac, sizeof ac);
}

bool isExecutableFile(const std::string& sPath) {
  struct stat st {};
  // Folders can pass the X_OK check too, so the regular-file test is what keeps them out. stat
  // follows symbolic links, so a link to a program counts.
  return ::stat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(sPath.c_str(), X_OK) == 0;
}

platform::Result<std::string> lookPath(const std::string& sName) {
  // A name with a slash bypasses PATH and is not checked here; if it cannot be run, the spawn
  // reports it.
  if (sName.find('/') != std::string::npos) return sName;
  const char* pcPath = std::getenv("PATH");
  std::string_view sPath = pcPath != nullptr ? pcPath : "";
  std::size_t nStart = 0;
  // The bound is inclusive so that the last entry is handled like the others; nStart then becomes
  // size + 1 and ends the loop. An unset PATH is one empty entry, which leads to the not-found
  // error.
  while (nStart <= sPath.size()) {
    std::size_t nEnd = sPath.find(':', nStart);
    if (nEnd == std::string_view::npos) nEnd = sPath.size();
    std::string sDir(sPath.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
    // An empty entry would mean the current folder, where anyone who can write there could
    // place a program of the browser's name: it is skipped.
    if (sDir.empty()) continue;
    std::string sCandidate = sDir + "/" + sName;
    if (isExecutableFile(sCandidate)) return sCandidate;
  }
  return platform::Error::New(
      formatV("exec: \"%v\": executable file not found in $PATH", sName));
}

}  // namespace

std::string getOSProcessID() { return catV(static_cast<long long>(::getpid())); }

std::string getOSProgramName(const ErrorSource& src) {
  std::string sPath(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", sPath.data(), sPath.size());
  if (n < 0) {
    int nErrno = errno;
    if (src.hasDebugLog()) {
      debugLog(formatV("getOSProgramName err=%v", "readlink /proc/self/exe: " + errnoText(nErrno)));
    }
    return "-";
  }
  // readlink writes no terminating zero, so its returned count is what cuts the buffer to the
  // path.
  sPath.resize(static_cast<std::size_t>(n));
  return sPath.empty() ? "-" : sPath;
}

std::string getOSProgramBaseName(const ErrorSource& src) {
  std::string sPath = getOSProgramName(src);
  std::size_t n = sPath.rfind('/');
  return n == std::string::npos ? sPath : sPath.substr(n + 1);
}

std::string getOSUserName() {
  long nSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> ac(nSize > 0 ? static_cast<std::size_t>(nSize) : 16384);
  struct passwd pw {};
  struct passwd* ppw = nullptr;
  for (;;) {
    int nErr = ::getpwuid_r(::getuid(), &pw, ac.data(), ac.size(), &ppw);
    // ERANGE means the entry did not fit: the buffer doubles and the look-up repeats, until the
    // buffer has reached 1 MiB.
    if (nErr == ERANGE && ac.size() < (1u << 20)) {
      ac.resize(ac.size() * 2);
      continue;
    }
    if (nErr != 0 || ppw == nullptr || ppw->pw_name == nullptr) return "";
    // pw_name points into ac, so the name must be copied into the returned string before ac is
    // destroyed.
    return ppw->pw_name;
  }
}

// Walks the text one UTF-8 character at a time with two states, inside or between tokens. For
// example, run "a b" c gives three tokens: run, "a b" with its quotes, and c. A quote in the
// middle of a token also toggles quoting, and an unclosed quote makes the rest of the text one
// token.
std::vector<std::string> splitCommandLine(std::string_view sCommandLine) {
  std::string_view s = trimSpace(sCommandLine);
  std::vector<std::string> asTokens;
  std::string sToken;
  bool bInToken = false;
  bool bQuoted = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t nLen = validUTF8SequenceLength(s.substr(i));
    // An invalid byte is replaced by U+FFFD and skipped alone, so the loop always advances.
    std::string_view sChar = nLen == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, nLen);
    i += nLen == 0 ? 1 : nLen;
    if (bInToken) {
      if (sChar == " " && !bQuoted) {
        asTokens.push_back(std::move(sToken));
        // A moved-from string has unspecified content; clearing it gives a known state.
        sToken.clear();
        bInToken = false;
        continue;
      }
      sToken.append(sChar);
      if (sChar == "\"") bQuoted = !bQuoted;
    } else {
      if (sChar == " ") continue;
      sToken.assign(sChar);
      bInToken = true;
      bQuoted = sChar == "\"";
    }
  }
  // The last token has no blank after it, so it is stored here.
  if (bInToken) asTokens.push_back(std::move(sToken));
  return asTokens;
}

platform::Result<Command> parseCommandLine(std::string_view sCommandLine, std::string_view sPlaceholder,
                                           std::string_view sValue) {
  std::vector<std::string> asTokens = splitCommandLine(sCommandLine);
  if (asTokens.empty()) {
    return platform::Error::New("Program name is missing from command line");
  }
  std::string_view sProgram = asTokens[0];
  while (!sProgram.empty() && sProgram.front() == '"') sProgram.remove_prefix(1);
  while (!sProgram.empty() && sProgram.back() == '"') sProgram.remove_suffix(1);
  Command cmd;
  // This must be a copy: sProgram still views asTokens[0] when the next line stores the stripped
  // name.
  cmd.asArgs = asTokens;
  cmd.asArgs[0] = std::string(sProgram);
  for (std::string& s : cmd.asArgs) s = replaceAll(s, sPlaceholder, sValue);
  // Looked up after the replacement, so a placeholder in the program token takes effect too.
  // argv[0] keeps the name as written while sPath gets the path found.
  auto path = lookPath(cmd.asArgs[0]);
  if (!path) return path.err();
  cmd.sPath = std::move(*path);
  return cmd;
}

platform::Error execCommandLine(std::string_view sCommandLine, std::string_view sPlaceholder,
                                std::string_view sValue) {
  auto cmd = parseCommandLine(sCommandLine, sPlaceholder, sValue);
  if (!cmd) return cmd.err();

  // argv for the spawn: a null-terminated array of pointers into cmd's strings, so cmd must stay
  // alive and unchanged until posix_spawn returns.
  std::vector<char*> apcArgs;
  for (std::string& s : cmd->asArgs) apcArgs.push_back(s.data());
  apcArgs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order added, first replacing descriptors 0 to 2.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The program gets none of the driver's sockets or files.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, hence errnoText(nErr)
  // below.
  int nErr = ::posix_spawn(&pid, cmd->sPath.c_str(), &actions, nullptr, apcArgs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (nErr != 0) {
    return platform::Error::New(formatV("fork/exec %v: %v", cmd->sPath, errnoText(nErr)));
  }
  // The driver does not wait for the program, but reaps it when it ends so no zombie stays.
  std::thread([pid] {
    int nStatus = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped. The exit
    // status is not used.
    while (::waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return platform::Error();
}

// Reads in blocks until end of file instead of asking for the size first. Errors leave the loop by
// break, not return, so that the descriptor is closed in one place.
platform::Result<std::vector<std::uint8_t>> readWholeFile(const std::string& sFileName, std::size_t nMaxBytes) {
  int fd = ::open(sFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int nErrno = errno;
    return platform::Error::New(formatV("open %v: %v", sFileName, errnoText(nErrno)));
  }
  std::vector<std::uint8_t> aby;
  platform::Error err;
  std::uint8_t abyBuf[16384];
  for (;;) {
    ssize_t n = ::read(fd, abyBuf, sizeof abyBuf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int nErrno = errno;
      err = platform::Error::New(formatV("read %v: %v", sFileName, errnoText(nErrno)));
      break;
    }
    if (n == 0) break;
    // Checked before appending, so aby never exceeds the bound; a file of exactly nMaxBytes is
    // accepted.
    if (aby.size() + static_cast<std::size_t>(n) > nMaxBytes) {
      err = platform::Error::New(formatV("read %v: file is larger than %v bytes", sFileName, nMaxBytes));
      break;
    }
    aby.insert(aby.end(), abyBuf, abyBuf + n);
  }
  ::close(fd);
  if (err) return err;
  return aby;
}

platform::Error ensureWritableFile(const std::string& sFileName) {
  // Without O_TRUNC an existing file keeps its content; a newly created one stays behind empty.
  int fd = ::open(sFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int nErrno = errno;
    return platform::Error::New(formatV("open %v: %v", sFileName, errnoText(nErrno)));
  }
  ::close(fd);
  return platform::Error();
}

}  // namespace kelvorinsql
