// A virtual X display of the test program's own.
//
// Every test program of a run shares the one display xvfb-run gives them,
// and with it the pointer and the keyboard focus: a window another program
// opens over ours, or the focus it takes, reaches our windows as pointer
// and focus events in the middle of a test (menus close, a focused box
// loses its focus). A program that opens windows asks for a display of its
// own instead: an Xvfb server it starts before JUCE connects, which ends
// with the program (a connection that outlives the tests never finds its
// server gone). Without a display in use (DISPLAY unset) nothing starts;
// when Xvfb cannot start, the shared display is kept.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace sorvane_test
{

// Asked for at static initialisation by the programs that open windows.
inline bool& ownDisplayWanted()
{
  static bool wanted = false;
  return wanted;
}
inline bool requestOwnDisplay()
{
  ownDisplayWanted() = true;
  return true;
}

class OwnDisplay
{
public:
  // Screen 0, where JUCE opens every window, has the size of xvfb-run's
  // screen, so layouts meet the same desktop. The small screen 1 holds the
  // pointer, off every window (see WindowManagerAtoms).
  static constexpr int kParkingScreen = 1;

  OwnDisplay()
  {
    const char* shared = std::getenv("DISPLAY");
    if (shared == nullptr || *shared == 0) return;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before fork (no allocation after).
    const std::string fd = std::to_string(kReadyFd);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
                          "-screen", "1", "8x8x24", nullptr};
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0)
    {
      // The server ends with this program, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(1);
      // The write end as the descriptor named on the command line, kept
      // open across exec.
      if (ready[1] == kReadyFd ? fcntl(kReadyFd, F_SETFD, 0) < 0 : dup2(ready[1], kReadyFd) < 0) _exit(1);
      execvp(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    close(ready[1]);
    if (pid < 0)
    {
      pid = 0;
      close(ready[0]);
      return;
    }
    const std::string number = readDisplayNumber(ready[0]);
    close(ready[0]);
    if (number.empty())
    {
      stop();
      return;
    }
    name = ":" + number;
    setenv("DISPLAY", name.c_str(), 1);
  }
  ~OwnDisplay() = default;
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // True once the program's own server runs and DISPLAY names it.
  bool running() const { return pid > 0; }

private:
  static constexpr int kReadyFd = 3;

  // The server writes its display number and a newline once it takes
  // connections; a loaded machine may take a while.
  static std::string readDisplayNumber(int fd)
  {
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;)
    {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      const int n = poll(&p, 1, int(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      char c = 0;
      const ssize_t got = read(fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return {};
      if (c == '\n') return number;
      if (c < '0' || c > '9') return {};
      number += c;
    }
  }

  // Only a server that never became ready is ended here.
  void stop()
  {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    pid = 0;
  }

  pid_t pid = 0;
  std::string name;
};

} // namespace sorvane_test
