// Shared by the video companion tests: a companion built against a real
// processor, given a page host and a free port, whose browser launches are
// recorded; pages are our own WebSocket clients. The test thread is the
// message thread and runs the posted calls itself.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/video_companion.h"
#include "plugin/processor.h"
#include "support/gui_test_env.h"
#include "support/ws_client.h"

namespace sorvane_test
{

inline constexpr const char* kPageHost = "video.test";
inline const std::string kPageOrigin = "https://video.test";

// Waits for pred while running the message loop (the companion's roster
// rebuild is a posted call).
inline bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;)
  {
    pumpMessages();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Counts of this process's threads and open descriptors.
inline int EntriesOf(const char* dir)
{
  int n = 0;
  if (DIR* d = opendir(dir))
  {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}
inline int ThreadCount() { return EntriesOf("/proc/self/task"); }
inline int DescriptorCount() { return EntriesOf("/proc/self/fd") - 1; } // less the directory's own

struct VideoRig
{
  using Options = larkspan::VideoCompanion::Options;

  explicit VideoRig(const std::function<void(Options&)>& tweak = {})
  {
    EnsureJuce();
    processor = std::make_unique<LarkspanJuceProcessor>();
    Options o;
    o.pageHost = kPageHost;
    o.port = 0;
    o.launchBrowser = [this](const juce::String& address) {
      std::lock_guard<std::mutex> lock(launchMutex);
      launched.push_back(address);
    };
    if (tweak) tweak(o);
    video = std::make_unique<larkspan::VideoCompanion>(*processor, o);
  }
  ~VideoRig()
  {
    video.reset();
    pumpMessages();
    processor.reset();
  }

  void activate(const juce::String& server = "127.0.0.1:2049", const juce::String& user = "red fox",
                const juce::String& password = "")
  {
    video->activate(server, user, password);
  }
  int port() const { return video->state().wsPort; }
  std::vector<juce::String> launches() const
  {
    std::lock_guard<std::mutex> lock(launchMutex);
    return launched;
  }

  // A page that opened, reading, after its open messages (n of them) came.
  std::unique_ptr<WsClient> page(size_t openMessages = 1, bool answerPings = true)
  {
    auto p = std::make_unique<WsClient>();
    if (!p->open(port(), kPageOrigin)) return nullptr;
    p->startReading(answerPings);
    if (!p->waitTexts(openMessages)) return nullptr;
    return p;
  }

  // Reports a roster as the session thread does (from another thread) and
  // runs the posted rebuild.
  void roster(const std::vector<std::string>& names)
  {
    std::thread([&] { video->onRosterChanged(names); }).join();
    pumpMessages();
  }

  std::unique_ptr<LarkspanJuceProcessor> processor;
  std::unique_ptr<larkspan::VideoCompanion> video;
  mutable std::mutex launchMutex;
  std::vector<juce::String> launched;
};

// Waits until the counts are back to what they were (threads and sockets
// end a moment after the calls that end them return).
inline bool CountsBackTo(int threads, int descriptors, int timeoutMs = 5000)
{
  return PumpUntil([&] { return ThreadCount() <= threads && DescriptorCount() <= descriptors; }, timeoutMs);
}

// Threads and descriptors of this process once what stays for the
// process's life (JUCE's own threads, first started by a processor) exists.
inline std::pair<int, int> SettledCounts()
{
  {
    VideoRig warm;
    warm.activate();
    warm.page();
  }
  pumpMessages();
  return {ThreadCount(), DescriptorCount()};
}

} // namespace sorvane_test
