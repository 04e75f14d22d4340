// Helpers for tests that talk to real peers on the loopback address: temporary folders, child
// processes whose output is watched, test certificates made with the openssl command, and
// started openssl s_server and tinyproxy instances on ephemeral ports.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace nettest {

class TempDir {
 public:
  TempDir() {
    std::string sTemplate = (std::filesystem::temp_directory_path() / "kvnet-XXXXXX").string();
    std::vector<char> buf(sTemplate.begin(), sTemplate.end());
    buf.push_back('\0');
    char* p = ::mkdtemp(buf.data());
    m_path = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  const std::filesystem::path& path() const { return m_path; }
  std::string file(const std::string& sName) const { return (m_path / sName).string(); }

 private:
  std::filesystem::path m_path;
};

inline void writeFile(const std::string& sPath, const std::string& sText) {
  std::ofstream(sPath, std::ios::binary) << sText;
}

inline std::string readFile(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process whose standard output and error go to one pipe that the test reads.
class Child {
 public:
  explicit Child(const std::vector<std::string>& asArgs) {
    int afd[2], afdIn[2];
    if (::pipe2(afd, O_CLOEXEC) != 0) return;
    if (::pipe2(afdIn, O_CLOEXEC) != 0) return;
    // Standard input stays open (and silent) while the child lives: some servers end at its end.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, afd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, afd[1], 2);
    posix_spawn_file_actions_adddup2(&fa, afdIn[0], 0);
    std::vector<char*> argv;
    for (const std::string& s : asArgs) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(afd[1]);
    ::close(afdIn[0]);
    m_fd = afd[0];
    m_fdIn = afdIn[1];
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int st;
      ::waitpid(m_pid, &st, 0);
    }
    if (m_fd >= 0) ::close(m_fd);
    if (m_fdIn >= 0) ::close(m_fdIn);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return m_pid > 0; }
  // Still running (not yet reaped).
  bool alive() {
    int st;
    if (m_pid <= 0) return false;
    if (::waitpid(m_pid, &st, WNOHANG) == 0) return true;
    m_pid = -1;
    return false;
  }
  // Reads output until a line matches; the first group of the match, or none on time-out or
  // when the child's output ends. The default bound is minutes: a peer starts slowly on a loaded
  // machine, and the wait ends at once when the line comes.
  std::optional<std::string> waitFor(const RE2& re, int nTimeoutMs = 180000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
      std::size_t iNl;
      while ((iNl = m_sBuf.find('\n')) != std::string::npos) {
        std::string sLine = m_sBuf.substr(0, iNl);
        m_sBuf.erase(0, iNl + 1);
        m_sSeen += sLine + "\n";
        std::string sGroup;
        if (re.NumberOfCapturingGroups() > 0 ? RE2::PartialMatch(sLine, re, &sGroup)
                                              : RE2::PartialMatch(sLine, re)) {
          return re.NumberOfCapturingGroups() > 0 ? sGroup : sLine;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      m_sBuf.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& seen() const { return m_sSeen; }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  int m_fdIn = -1;
  std::string m_sBuf;
  std::string m_sSeen;
};

// Children of this process that have ended and not been reaped.
inline int zombieChildren() {
  int n = 0;
  DIR* pDir = ::opendir("/proc");
  while (dirent* pEntry = ::readdir(pDir)) {
    std::ifstream in(std::string("/proc/") + pEntry->d_name + "/stat");
    std::string sStat;
    if (!std::getline(in, sStat)) continue;
    std::size_t nClose = sStat.rfind(')');
    if (nClose == std::string::npos) continue;
    std::istringstream fields(sStat.substr(nClose + 2));
    char cState = 0;
    long nParent = 0;
    fields >> cState >> nParent;
    if (nParent == ::getpid() && cState == 'Z') ++n;
  }
  ::closedir(pDir);
  return n;
}

// Runs a command to its end; true when it exits with status 0.
inline bool runOk(const std::vector<std::string>& asArgs, std::string* pOutput = nullptr) {
  int afd[2];
  if (::pipe2(afd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, afd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, afd[1], 2);
  std::vector<char*> argv;
  for (const std::string& s : asArgs) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(afd[1]);
  std::string sOut;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(afd[0], buf, sizeof buf)) > 0) sOut.append(buf, static_cast<std::size_t>(n));
  ::close(afd[0]);
  if (pOutput) *pOutput = sOut;
  if (rc != 0) return false;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A certificate authority and a server certificate for "localhost" and 127.0.0.1 signed by it.
struct TestCerts {
  std::string sCaCert, sCaKey, sCert, sKey;
};

inline std::optional<TestCerts> makeTestCerts(const TempDir& dir, const std::string& sKeyType = "rsa:2048") {
  TestCerts c{dir.file("ca.pem"), dir.file("ca.key"), dir.file("srv.pem"), dir.file("srv.key")};
  writeFile(dir.file("ext.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // "ec" gives P-256 keys, which are made much faster than RSA keys.
  std::vector<std::string> asKey = {"-newkey", sKeyType};
  if (sKeyType == "ec") asKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
  std::vector<std::string> asCa = {"openssl", "req", "-x509", "-nodes", "-days", "2", "-subj",
                                   "/CN=Test CA", "-keyout", c.sCaKey, "-out", c.sCaCert};
  asCa.insert(asCa.begin() + 2, asKey.begin(), asKey.end());
  if (!runOk(asCa)) return std::nullopt;
  std::vector<std::string> asSrv = {"openssl", "req", "-nodes", "-subj", "/CN=localhost",
                                    "-keyout", c.sKey, "-out", dir.file("srv.csr")};
  asSrv.insert(asSrv.begin() + 2, asKey.begin(), asKey.end());
  if (!runOk(asSrv)) return std::nullopt;
  if (!runOk({"openssl", "x509", "-req", "-in", dir.file("srv.csr"), "-CA", c.sCaCert, "-CAkey",
              c.sCaKey, "-CAcreateserial", "-days", "2", "-extfile", dir.file("ext.cnf"), "-out",
              c.sCert})) {
    return std::nullopt;
  }
  return c;
}

// Starts "openssl s_server" on an ephemeral loopback port with extra arguments; the port, or 0.
inline std::uint16_t startSslServer(std::unique_ptr<Child>& pChild, const TestCerts& certs,
                                    const std::vector<std::string>& asExtra) {
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                   certs.sCert, "-key", certs.sKey, "-cert_chain", certs.sCaCert};
  args.insert(args.end(), asExtra.begin(), asExtra.end());
  pChild = std::make_unique<Child>(args);
  auto sPort = pChild->waitFor(RE2("^ACCEPT .*:([0-9]+)"));
  return sPort ? static_cast<std::uint16_t>(std::stoi(*sPort)) : 0;
}

// A port that was free a moment ago (for servers that cannot be told to choose their own).
inline std::uint16_t probeFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  return ntohs(sin.sin_port);
}

// Starts tinyproxy on a free loopback port, with Basic credentials when given; the port, or 0.
inline std::uint16_t startTinyproxy(std::unique_ptr<Child>& pChild, const TempDir& dir,
                                    const std::string& sUser = "", const std::string& sPassword = "") {
  for (int nTry = 0; nTry < 5; ++nTry) {
    std::uint16_t uPort = probeFreePort();
    std::string sConf = "Port " + std::to_string(uPort) + "\nListen 127.0.0.1\nTimeout 30\n" +
                        "MaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n";
    if (::geteuid() == 0) sConf += "User nobody\nGroup nogroup\n";
    if (!sUser.empty()) sConf += "BasicAuth " + sUser + " " + sPassword + "\n";
    std::string sConfPath = dir.file("tinyproxy-" + std::to_string(uPort) + ".conf");
    writeFile(sConfPath, sConf);
    pChild = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", sConfPath});
    // Ready once a connection is accepted.
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(uPort);
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
      ::close(fd);
      // A proxy that could not bind has ended; whoever answered then is someone else.
      if (!pChild->alive()) break;
      if (bOk) {
        ::usleep(20000);
        if (pChild->alive()) return uPort;
        break;
      }
      ::usleep(10000);
    }
    pChild.reset();
  }
  return 0;
}

}  // namespace nettest
