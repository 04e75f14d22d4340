#include "base/OSUtil.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/ErrorUtil.h"
#include "platform/NetTestUtil.h"

namespace kelvorinsql {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string sTemplate = (fs::temp_directory_path() / "kv-osutil-XXXXXX").string();
    m_path = ::mkdtemp(sTemplate.data());
  }
  ~TempDir() { fs::remove_all(m_path); }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OSUtil, SplitCommandLine) {
  struct Case {
    std::string sIn;
    std::vector<std::string> asTokens;
  };
  const Case aCases[] = {
      {R"("/opt/my browser/run" --new-window  https://idp/x)",
       {R"("/opt/my browser/run")", "--new-window", "https://idp/x"}},
      {R"(prog "two words" x)", {"prog", R"("two words")", "x"}},
      {"  a   b  ", {"a", "b"}},
      {"a\tb c", {"a\tb", "c"}},
      {"", {}},
      {"    ", {}},
      {"a\xFF" "b", {"a\xEF\xBF\xBD" "b"}},
      {R"(x"y z"w v)", {R"(x"y z"w)", "v"}},
  };
  for (const Case& c : aCases) EXPECT_EQ(splitCommandLine(c.sIn), c.asTokens) << c.sIn;
}

TEST(OSUtil, ParseCommandLine) {
  auto cmd = parseCommandLine(R"("/opt/my browser/run" one  "two words")");
  ASSERT_TRUE(cmd.ok()) << cmd.err().Text();
  EXPECT_EQ(cmd->sPath, "/opt/my browser/run");
  EXPECT_EQ(cmd->asArgs,
            (std::vector<std::string>{"/opt/my browser/run", "one", R"("two words")"}));
  auto sh = parseCommandLine("sh -c true");
  ASSERT_TRUE(sh.ok());
  EXPECT_TRUE(sh->sPath.ends_with("/sh")) << sh->sPath;
  // A value put in for a placeholder stays within the token it was written in, whatever it holds.
  auto withValue = parseCommandLine(R"(sh -c PLACEHOLDER "x PLACEHOLDER")", "PLACEHOLDER", R"(a b" --c)");
  ASSERT_TRUE(withValue.ok());
  EXPECT_EQ(withValue->asArgs, (std::vector<std::string>{"sh", "-c", R"(a b" --c)", R"("x a b" --c")"}));
  EXPECT_EQ(parseCommandLine("   ").err().Text(), "Program name is missing from command line");
  EXPECT_EQ(parseCommandLine("no-such-program-kv").err().Text(),
            "exec: \"no-such-program-kv\": executable file not found in $PATH");
}

// An empty PATH entry does not stand for the current folder: a program placed there under the
// browser's name is not found by name.
TEST(OSUtil, EmptyPathEntriesDoNotSearchTheCurrentFolder) {
  TempDir dir;
  fs::path pProgram = dir.path() / "kv-planted-program";
  {
    std::ofstream out(pProgram);
    out << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(pProgram, fs::perms::owner_all);
  const fs::path pWasAt = fs::current_path();
  const char* pcPath = std::getenv("PATH");
  const std::string sOldPath = pcPath != nullptr ? pcPath : "";
  fs::current_path(dir.path());
  for (const char* pcTry : {"", ":", "/usr/bin:", ":/usr/bin", "/usr/bin::/bin"}) {
    ::setenv("PATH", pcTry, 1);
    EXPECT_EQ(parseCommandLine("kv-planted-program").err().Text(),
              "exec: \"kv-planted-program\": executable file not found in $PATH")
        << "PATH=" << pcTry;
  }
  // A folder named in PATH is searched.
  ::setenv("PATH", dir.path().c_str(), 1);
  EXPECT_TRUE(parseCommandLine("kv-planted-program").ok());
  ::setenv("PATH", sOldPath.c_str(), 1);
  fs::current_path(pWasAt);
}

TEST(OSUtil, ExecStartsWithoutShellAndLeavesNoZombie) {
  TempDir dir;
  fs::path pScriptDir = dir.path() / "with blank";
  fs::create_directories(pScriptDir);
  fs::path pScript = pScriptDir / "record";
  fs::path pOut = dir.path() / "args.txt";
  {
    std::ofstream out(pScript);
    // The program waits (up to three minutes) until the test has seen the call return: a call
    // that waited for the program would take those minutes.
    fs::path pGo = dir.path() / "go";
    out << "#!/bin/sh\nn=0\nwhile [ ! -e \"" << pGo.string() << "\" ] && [ $n -lt 1800 ]; do sleep 0.1; n=$((n+1)); done\n"
        << "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" << pOut.string()
        << ".tmp\"\nmv \"" << pOut.string() << ".tmp\" \"" << pOut.string() << "\"\n";
  }
  fs::permissions(pScript, fs::perms::owner_all);

  auto tStart = std::chrono::steady_clock::now();
  platform::Error err =
      execCommandLine("\"" + pScript.string() + "\" plain \"quoted arg\" $HOME;echo");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(fs::exists(pOut)) << "does not wait for the program";
  std::ofstream(dir.path() / "go").put('x');
  while (!fs::exists(pOut) && std::chrono::steady_clock::now() - tStart < 240s) {
    std::this_thread::sleep_for(10ms);
  }
  // No shell: quotes and shell syntax arrive as they were written.
  EXPECT_EQ(readFile(pOut), R"([plain]["quoted arg"][$HOME;echo])");
  int nZombies = 1;
  while (std::chrono::steady_clock::now() - tStart < 240s && (nZombies = nettest::zombieChildren()) != 0) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(nZombies, 0);
}

TEST(OSUtil, ExecFailures) {
  EXPECT_EQ(execCommandLine("").Text(), "Program name is missing from command line");
  platform::Error err = execCommandLine("/no/such/dir/program arg");
  EXPECT_EQ(err.Text(), "fork/exec /no/such/dir/program: No such file or directory");
}

TEST(OSUtil, EnsureWritableFile) {
  TempDir dir;
  fs::path pExisting = dir.path() / "existing.csv";
  {
    std::ofstream out(pExisting);
    out << "keep me";
  }
  EXPECT_FALSE(ensureWritableFile(pExisting.string()));
  EXPECT_EQ(readFile(pExisting), "keep me");

  fs::path pNew = dir.path() / "new.csv";
  EXPECT_FALSE(ensureWritableFile(pNew.string()));
  EXPECT_TRUE(fs::exists(pNew));
  EXPECT_EQ(fs::file_size(pNew), 0u);

  fs::path pMissing = dir.path() / "missing" / "x.csv";
  EXPECT_EQ(ensureWritableFile(pMissing.string()).Text(),
            "open " + pMissing.string() + ": No such file or directory");
  EXPECT_EQ(ensureWritableFile(dir.path().string()).Text(),
            "open " + dir.path().string() + ": Is a directory");
}

TEST(OSUtil, ProcessFacts) {
  DetachedErrorSource src;
  EXPECT_EQ(getOSProcessID(), std::to_string(::getpid()));
  std::string sProgram = getOSProgramName(src);
  EXPECT_TRUE(sProgram.starts_with("/")) << sProgram;
  EXPECT_EQ(getOSProgramBaseName(src), fs::path(sProgram).filename().string());
  struct passwd* ppw = ::getpwuid(::getuid());
  ASSERT_NE(ppw, nullptr);
  EXPECT_EQ(getOSUserName(), ppw->pw_name);
}

}  // namespace
}  // namespace kelvorinsql
