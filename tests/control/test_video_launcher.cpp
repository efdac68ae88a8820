// The real browser launcher, with a stub xdg-open first on PATH that
// records what it got: one argument with the address intact, no socket of
// ours (the companion's port included), nothing left to reap; and a
// companion that serves without any xdg-open at all.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "video_test_rig.h"

namespace
{
using namespace sorvane_test;

// Replaces PATH for the whole process while it lives, so programs started meanwhile inherit it.
// The tests declare it before the rig: locals are destroyed in reverse order, so the old PATH
// returns only after the rig is gone.
class PathOverride
{
public:
  explicit PathOverride(const std::string& path)
  {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* p = std::getenv("PATH")) saved = p;
    setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", saved.c_str(), 1); }
  const std::string& original() const { return saved; }

private:
  std::string saved;
};

// A file that can't be opened reads as an empty string. The wait for the stub's record relies on
// this, and so does the /proc scan when a process vanishes halfway.
std::string ReadFile(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Children of this process that died and were never reaped.
int ZombieChildren()
{
  int zombies = 0;
  const std::string self = std::to_string(getpid());
  if (DIR* d = opendir("/proc"))
  {
    while (dirent* e = readdir(d))
    {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
      // The command name stands in parentheses and may itself hold spaces or ")", so the fields
      // are counted from the last one: "42 (a) b) Z 7" leaves "Z 7", state and parent.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == self && state == "Z") zombies++;
    }
    closedir(d);
  }
  return zombies;
}

TEST(VideoLauncherTest, StubXdgOpenGetsTheAddressAloneAndNoSocket)
{
  TempDir dir("sorvane-xdg");
  ASSERT_FALSE(dir.path().empty());
  const std::string record = dir.path() + "/record";
  const std::string stub = dir.path() + "/xdg-open";
  {
    // The inner scope closes the script before it is run; Linux refuses to execute a file still
    // open for writing.
    std::ofstream s(stub);
    // The record is written under another name and then renamed, so the polling test never reads
    // half of it. The final exec keeps the shell's process id, so the recorded pid is that of the
    // running sleep.
    s << "#!/bin/sh\n"
      << "{ echo \"pid=$$\"; echo \"argc=$#\"; printf 'arg=%s\\n' \"$1\";\n"
      << "  for f in /proc/$$/fd/*; do echo \"fd=${f##*/} $(readlink \"$f\")\"; done; } > '" << record << ".tmp'\n"
      << "mv '" << record << ".tmp' '" << record << "'\n"
      << "exec sleep 20\n";
  }
  ASSERT_EQ(chmod(stub.c_str(), 0755), 0);

  // A socket of the test itself without close-on-exec, like a host's.
  const int hostSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hostSocket, 0);

  // The stub's directory comes first so that it wins, and the system ones stay because the script
  // needs readlink, mv and sleep.
  PathOverride path(dir.path() + ":/usr/bin:/bin");
  VideoRig rig([](VideoRig::Options& o) { o.launchBrowser = nullptr; }); // the real launcher
  rig.activate("127.0.0.1:2049", "kit", "pw");
  ASSERT_TRUE(rig.video->isActive());
  const std::string url = rig.video->state().pageUrl.toStdString();
  ASSERT_NE(url.find("#password="), std::string::npos);

  ASSERT_TRUE(PumpUntil([&] { return !ReadFile(record).empty(); }, 10000)) << "xdg-open never ran";
  const std::string got = ReadFile(record);
  EXPECT_NE(got.find("argc=1\n"), std::string::npos) << got;
  EXPECT_NE(got.find("arg=" + url + "\n"), std::string::npos) << got;
  std::istringstream lines(got);
  int pid = 0;
  for (std::string line; std::getline(lines, line);)
  {
    if (line.compare(0, 4, "pid=") == 0) pid = std::atoi(line.c_str() + 4);
    if (line.compare(0, 3, "fd=") != 0) continue;
    const int fd = std::atoi(line.c_str() + 3);
    // Descriptors 0 to 2 are the standard streams and aren't judged. Linux shows a socket's link
    // as "socket:[inode]", which the search below looks for.
    if (fd >= 3)
    {
      EXPECT_EQ(line.find("socket:"), std::string::npos) << "inherited: " << line;
    }
  }
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(kill(pid, 0), 0) << "the launcher returned while xdg-open still runs";
  EXPECT_EQ(ZombieChildren(), 0);
  kill(pid, SIGTERM);
  ::close(hostSocket);
}

TEST(VideoLauncherTest, WithoutXdgOpenTheCompanionStillServes)
{
  TempDir dir("sorvane-noxdg");
  // PATH holds only an empty directory, so the lookup of xdg-open finds nothing.
  PathOverride path(dir.path());
  VideoRig rig([](VideoRig::Options& o) { o.launchBrowser = nullptr; });
  rig.activate();
  ASSERT_TRUE(rig.video->isActive());
  EXPECT_NE(rig.page(), nullptr);
  EXPECT_EQ(ZombieChildren(), 0);
}

} // namespace
