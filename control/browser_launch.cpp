#include "control/browser_launch.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace larkspan
{
namespace
{

// The first executable xdg-open on PATH, resolved before forking (the
// child may only make async-signal-safe calls).
std::string findXdgOpen()
{
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size())
  {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') // a relative PATH entry would depend on the host's working folder
    {
      const std::string candidate = dir + "/xdg-open";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

void closeFrom3(int maxFd)
{
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; fd++) close(fd);
}

} // namespace

bool openInBrowser(const std::string& address)
{
  const std::string program = findXdgOpen();
  if (program.empty()) return false;

  std::vector<char> arg0(program.begin(), program.end());
  arg0.push_back('\0');
  std::vector<char> arg1(address.begin(), address.end());
  arg1.push_back('\0');
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  struct rlimit limit{};
  const int maxFd = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? (int)limit.rlim_cur : 65536;

  // Twice forked: the middle child exits at once and is reaped here, so the
  // launcher returns without waiting for xdg-open and leaves no zombie; the
  // grandchild belongs to init from then on.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0)
  {
    const pid_t grandchild = fork();
    if (grandchild == 0)
    {
      closeFrom3(maxFd);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv, environ);
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR)
  {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace larkspan
