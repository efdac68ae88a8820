// The companion's threads against each other (run under TSan too): session
// reports, pages connecting and going, switching off and on, and
// destruction off the message thread while pages keep arriving and a
// roster rebuild is still posted.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "video_test_rig.h"

namespace
{
using namespace sorvane_test;

// Pages opening, reading a little and going, until stopped.
class PageChurn
{
public:
  explicit PageChurn(std::function<int()> port)
  {
    thread = std::thread([this, port] {
      while (!stop)
      {
        const int p = port();
        if (p <= 0) continue;
        WsClient page;
        if (page.open(p, kPageOrigin))
        {
          page.startReading();
          page.waitTexts(1, 200);
          opened++;
        }
      }
    });
  }
  ~PageChurn()
  {
    stop = true;
    thread.join();
  }
  std::atomic<int> opened{0};

private:
  std::atomic<bool> stop{false};
  std::thread thread;
};

TEST(VideoReportsThreadTest, ReportsWhileSwitchingAndPagesChurn)
{
  VideoRig rig;
  rig.activate();
  std::atomic<int> port{rig.port()};
  std::atomic<bool> stop{false};
  std::thread session([&] {
    for (int i = 0; !stop; i++)
    {
      rig.video->onRosterChanged({"kit", "kit", "bo" + std::to_string(i % 7)});
      if (i % 5 == 0) rig.video->setMeasuredBufferDelay(400 + i % 100);
      if (i % 11 == 0) rig.video->clearMeasuredBufferDelay();
      (void)rig.video->isActive();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    PageChurn churn([&] { return port.load(); });
    for (int cycle = 0; cycle < 30; cycle++)
    {
      PumpUntil([&] { return churn.opened.load() > cycle; }, 2000);
      larkspan::handleVideoOsc(rig.video.get(), "/Larkspan/video/popout/1", 1.0f);
      rig.video->deactivate();
      pumpMessages();
      rig.activate();
      port = rig.port();
    }
    stop = true;
    session.join();
  }
  pumpMessages();
  EXPECT_TRUE(rig.video->isActive());
  rig.video->deactivate();
  EXPECT_TRUE(rig.video->state().cachedRoster.empty());
}

TEST(VideoLifecycleThreadTest, DestroyedOffTheMessageThreadWhilePagesArrive)
{
  const int threads = SettledCounts().first;
  for (int round = 0; round < 10; round++)
  {
    SCOPED_TRACE(round);
    auto rig = std::make_unique<VideoRig>();
    rig->activate();
    const int port = rig->port();
    {
      PageChurn churn([port] { return port; });
      PumpUntil([&] { return churn.opened.load() >= 2; }, 2000);
      // A rebuild posted and not yet run when the companion goes.
      std::thread([&] { rig->video->onRosterChanged({"late"}); }).join();
      std::thread([&] { rig->video.reset(); }).join();
    }
    pumpMessages(); // the stale post finds the companion gone
    rig.reset();
  }
  EXPECT_TRUE(CountsBackTo(threads, 1 << 20));
}

} // namespace
