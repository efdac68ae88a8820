// The companion's switch and lifetime: the OSC switch and its first
// activation, a port someone else holds, switching off and on with pages
// open, destruction with every kind of page attached, and what must never
// leave the companion (secrets in logs or the saved state).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "control/video_messages.h"
#include "plugin/processor_fixture.h"
#include "video_test_rig.h"

namespace
{
using namespace sorvane_test;
using larkspan::handleVideoOsc;

constexpr const char* kActive = "/Larkspan/video/active";

// A listening socket held on addr (any free port when port is 0).
struct HeldPort
{
  explicit HeldPort(const char* addr, int wanted = 0)
  {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons((uint16_t)wanted);
    socklen_t len = sizeof(a);
    if (::bind(fd, (sockaddr*)&a, sizeof(a)) == 0 && ::listen(fd, 4) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  void release()
  {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  int port = 0;
};

// A port nobody listens on now.
int FreePort()
{
  HeldPort p("127.0.0.1");
  return p.port;
}

// The local address of our listening socket on port, read from the socket.
std::string ListeningAddress(int port)
{
  for (int fd = 0; fd < 4096; fd++)
  {
    int listening = 0;
    socklen_t optLen = sizeof(listening);
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || !listening) continue;
    if (getsockname(fd, (sockaddr*)&a, &len) != 0 || a.sin_family != AF_INET || ntohs(a.sin_port) != port) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
  }
  return {};
}

TEST(VideoLifecycleTest, DelayAcrossActivations)
{
  VideoRig rig;
  rig.processor->roomBpm = 120.0f;
  rig.processor->roomBpi = 16;
  std::thread([&] { rig.video->setMeasuredBufferDelay(450); }).join();
  rig.activate("127.0.0.1:2049", "kit", "pw");
  EXPECT_EQ(rig.video->state().bufferDelayMs, 450) << "a measured delay survives activation";
  EXPECT_EQ(rig.video->state().syncMode, "measured");
  EXPECT_TRUE(rig.video->state().pageUrl.endsWith("#password=" + rig.video->state().passwordHash));
  EXPECT_EQ(rig.video->state().passwordHash.length(), 16);

  rig.video->deactivate();
  EXPECT_EQ(rig.video->state().bufferDelayMs, 0);
  rig.activate("127.0.0.1:2049", "kit", "pw");
  EXPECT_EQ(rig.video->state().bufferDelayMs, 8000) << "deactivation forgot the measurement";
  EXPECT_EQ(rig.video->state().syncMode, "calculated");

  // The connection it was measured on ends: a measurement goes, a
  // calculated value stays.
  std::thread([&] {
    rig.video->setMeasuredBufferDelay(300);
    rig.video->clearMeasuredBufferDelay();
  }).join();
  EXPECT_EQ(rig.video->state().bufferDelayMs, 0);
  rig.video->deactivate();
  rig.activate("127.0.0.1:2049", "kit", "pw");
  std::thread([&] { rig.video->clearMeasuredBufferDelay(); }).join();
  EXPECT_EQ(rig.video->state().bufferDelayMs, 8000);
}

TEST(VideoLifecycleTest, TheOscSwitch)
{
  const int port = FreePort();
  VideoRig rig([&](VideoRig::Options& o) { o.port = port; });
  // Fresh, no session: nothing to switch on.
  handleVideoOsc(rig.video.get(), kActive, 1.0f);
  EXPECT_FALSE(rig.video->isActive());
  EXPECT_TRUE(rig.launches().empty());
  handleVideoOsc(nullptr, kActive, 1.0f); // no companion: ignored

  // The first switch-on takes the current session's login.
  rig.processor->currentLogin.attempt("127.0.0.1:2049", "anonymous:red fox", "");
  rig.processor->currentLogin.loggedIn();
  handleVideoOsc(rig.video.get(), kActive, 1.0f);
  ASSERT_TRUE(rig.video->isActive());
  const auto first = rig.video->state();
  EXPECT_EQ(first.roomId, juce::String(larkspan::video::roomIdFor("127.0.0.1:2049", "")));
  EXPECT_EQ(first.pushStreamId, "anonymousredfox");
  EXPECT_FALSE(first.pageUrl.contains("#password="));
  ASSERT_EQ(rig.launches().size(), 1u);
  EXPECT_EQ(rig.launches()[0], first.pageUrl);

  handleVideoOsc(rig.video.get(), kActive, 1.0f); // a second switch-on changes nothing
  EXPECT_EQ(rig.launches().size(), 1u);

  handleVideoOsc(rig.video.get(), kActive, std::numeric_limits<float>::quiet_NaN()); // NaN is off
  EXPECT_FALSE(rig.video->isActive());
  EXPECT_TRUE(rig.video->state().roomId.isEmpty());
  handleVideoOsc(rig.video.get(), kActive, 0.0f); // off while off: nothing
  EXPECT_FALSE(rig.video->isActive());

  // Another session now: the switch reactivates the stored login.
  rig.processor->currentLogin.attempt("other.example:2049", "bob", "pw");
  rig.processor->currentLogin.loggedIn();
  handleVideoOsc(rig.video.get(), kActive, 0.7f);
  ASSERT_TRUE(rig.video->isActive());
  EXPECT_EQ(rig.video->state().roomId, first.roomId);
  EXPECT_EQ(rig.video->state().pushStreamId, first.pushStreamId);
  ASSERT_EQ(rig.launches().size(), 2u);
  EXPECT_EQ(rig.launches()[1], first.pageUrl);
}

TEST(VideoLifecycleTest, PortHeldElsewhere)
{
  for (const char* addr : {"127.0.0.1", "0.0.0.0"})
  {
    SCOPED_TRACE(addr);
    HeldPort held(addr);
    ASSERT_GT(held.port, 0);
    VideoRig rig([&](VideoRig::Options& o) { o.port = held.port; });
    SettledCounts();
    const int threads = ThreadCount(), fds = DescriptorCount();
    rig.activate();
    EXPECT_FALSE(rig.video->isActive());
    EXPECT_TRUE(rig.launches().empty());
    EXPECT_FALSE(rig.video->state().hasLastSession);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(DescriptorCount(), fds);

    held.release();
    rig.activate();
    EXPECT_TRUE(rig.video->isActive()) << "a later activation tries again";
  }
}

TEST(VideoLifecycleTest, BoundToLoopbackOnly)
{
  VideoRig rig;
  rig.activate();
  ASSERT_TRUE(rig.video->isActive());
  EXPECT_EQ(ListeningAddress(rig.port()), "127.0.0.1");
}

TEST(VideoLifecycleTest, OffAndOn50TimesWithAPageOpen)
{
  const int port = FreePort();
  VideoRig rig([&](VideoRig::Options& o) { o.port = port; });
  rig.activate();
  const auto url = rig.video->state().pageUrl;
  for (int i = 0; i < 50; i++)
  {
    SCOPED_TRACE(i);
    ASSERT_TRUE(rig.video->isActive());
    auto page = rig.page();
    ASSERT_NE(page, nullptr);
    handleVideoOsc(rig.video.get(), kActive, 0.0f);
    ASSERT_TRUE(page->waitClosed());
    EXPECT_EQ(page->texts().back(), "{\"type\":\"deactivate\"}");
    EXPECT_EQ(page->closeCode(), 1000);
    // The page's closed connection may sit in TIME_WAIT on our side.
    handleVideoOsc(rig.video.get(), kActive, 1.0f);
  }
  ASSERT_TRUE(rig.video->isActive());
  EXPECT_EQ(rig.launches().size(), 51u);
  EXPECT_EQ(rig.launches().back(), url);
}

// Destruction with pages in every state: it ends, and leaves no thread or
// descriptor behind.
TEST(VideoLifecycleTest, DestructionWithTwentyPages)
{
  const auto [threads, fds] = SettledCounts();
  auto rig = std::make_unique<VideoRig>();
  rig->activate();
  const int port = rig->port();

  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 5; i++) // connected, nothing sent
  {
    pages.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(pages.back()->connect(port));
  }
  for (int i = 0; i < 5; i++) // half a request
  {
    pages.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(pages.back()->connect(port));
    pages.back()->sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgr");
  }
  for (int i = 0; i < 5; i++) // open, never reading, with a queue
  {
    pages.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(pages.back()->open(port, kPageOrigin, 4096));
  }
  std::vector<std::unique_ptr<WsClient>> flooders;
  std::atomic<bool> flooding{true};
  std::vector<std::thread> floods;
  for (int i = 0; i < 5; i++) // open, sending without pause
  {
    flooders.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(flooders.back()->open(port, kPageOrigin));
    floods.emplace_back([&, c = flooders.back().get()] {
      while (flooding && c->sendFrame(0x1, std::string(4000, 'f')))
      {
      }
    });
  }
  std::vector<std::string> names(300, std::string(100, 'n'));
  for (int i = 0; i < 20; i++) rig->roster(names);

  const auto t0 = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [&] { rig->video.reset(); });
  const bool ended = PumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               10000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("destruction_ms", (int)(seconds * 1000));
  ASSERT_TRUE(ended) << "destruction hangs";
  flooding = false;
  for (auto& t : floods) t.join();
  pages.clear();
  flooders.clear();
  rig.reset();
  EXPECT_TRUE(CountsBackTo(threads, fds)) << ThreadCount() << " threads, " << DescriptorCount() << " descriptors";
}

// Destroyed right after a switch-off, the companion waits for the stopped
// server's background destruction: no thread of it is left afterwards.
TEST(VideoLifecycleTest, DestructionRightAfterSwitchOff)
{
  const int threads = SettledCounts().first;
  auto rig = std::make_unique<VideoRig>();
  rig->activate();
  WsClient stuck;
  ASSERT_TRUE(stuck.open(rig->port(), kPageOrigin, 4096)); // never answers the closure
  std::vector<std::string> names(500, std::string(100, 'n'));
  for (int i = 0; i < 10; i++) rig->roster(names);
  rig->video->deactivate();
  rig->video.reset();
  EXPECT_EQ(ThreadCount(), threads) << "every server thread joined before the companion went";
}

TEST(VideoLifecycleTest, WithoutAPageHostNothingOpens)
{
  CapturingLogger log;
  const int threads = SettledCounts().first;
  VideoRig rig([](VideoRig::Options& o) { o.pageHost = ""; });
  rig.activate();
  EXPECT_FALSE(rig.video->isActive());
  EXPECT_TRUE(rig.launches().empty());
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(log.lines().size(), 1);
}

TEST(VideoLifecycleTest, SecretsStayInside)
{
  CapturingLogger log;
  VideoRig rig;
  const juce::String password = "hunter2-secret";
  rig.activate("127.0.0.1:2049", "kit", password);
  ASSERT_TRUE(rig.video->isActive());
  auto page = rig.page();
  ASSERT_NE(page, nullptr);
  const auto s = rig.video->state();

  juce::MemoryBlock saved;
  rig.processor->getStateInformation(saved);
  const std::string stateBytes((const char*)saved.getData(), saved.getSize());
  rig.video->deactivate();
  for (const juce::String& secret : {password, s.roomId, s.passwordHash, s.pageUrl})
  {
    ASSERT_FALSE(secret.isEmpty());
    EXPECT_EQ(stateBytes.find(secret.toStdString()), std::string::npos) << secret;
    for (const auto& line : log.lines()) EXPECT_FALSE(line.contains(secret)) << line;
  }
}

} // namespace
