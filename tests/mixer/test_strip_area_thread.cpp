// Roster churn under the area: the test room adds and removes musicians
// without pause while the message thread (this one) passes every new roster
// to the area, runs its meter timer, expands musicians and uses their
// controls, and the session thread carries out what they send and refreshes
// the peaks. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "plugin/plugin_test_util.h"
#include "strip_area_rig.h"
#include "support/ninjam_server.h"

using namespace sorvane_test;

namespace
{

TEST(StripAreaThread, RosterChurnWhileTheAreaTicksAndItsControlsAreUsed)
{
  NinjamServerOptions o;
  o.auth = NinjamAuth::AcceptAll;
  NinjamServer server(o);
  PluginHarness h;
  auto& p = h.p();
  p.sessionThreadRunning.store(true);
  h.host().start();
  h.push(larkspan::ConnectCommand{server.address(), "me", ""});
  ASSERT_TRUE(h.events().waitFor<larkspan::StatusChangedEvent>(
    [](const larkspan::StatusChangedEvent& e) { return e.status == 0; }, 0, 10000));
  const int id = server.WaitForClient(1, 10000);
  ASSERT_GT(id, 0);

  // The room: twelve musicians come and go, with one to three channels.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::mt19937 rng(7);
    std::vector<bool> present(12, false);
    while (!stop.load())
    {
      const int who = (int)(rng() % 12);
      const std::string name = "m" + std::to_string(who) + "@10.0.0.x";
      const int chans = 1 + who % 3;
      std::vector<NinjamUserInfo> recs;
      for (int c = 0; c < chans; ++c)
        recs.push_back({!present[(size_t)who], c * 2, 0, 0, 0, name, "c" + std::to_string(c)});
      present[(size_t)who] = !present[(size_t)who];
      server.SendUserInfo(id, recs);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  {
    Hosted<ChannelStripArea> area(p);
    area->stopTimer();
    area->setSize(852, 454);
    area->setConnectedState();
    std::mt19937 rng(11);
    uint64_t seen = ~(uint64_t)0;
    // At least 1.5 s of churn and a dozen rosters taken in, however slowly
    // this machine runs the loop (bounded).
    const auto start = std::chrono::steady_clock::now();
    const auto churning = [&start](int rosters) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      return elapsed < std::chrono::seconds(60) && (elapsed < std::chrono::milliseconds(1500) || rosters <= 10);
    };
    int rosters = 0;
    while (churning(rosters))
    {
      if (p.rosterGeneration.load() != seen)
      {
        std::vector<NJClient::RemoteUserInfo> copy;
        {
          const std::lock_guard<std::mutex> lock(p.usersMutex);
          copy = p.cachedUsers;
          seen = p.rosterGeneration.load();
        }
        area->refreshFromUsers(copy);
        ++rosters;
      }
      area->timerCallback();
      auto& strips = area->remoteStrips;
      if (!strips.empty())
      {
        ChannelStrip& s = *strips[rng() % strips.size()];
        switch (rng() % 6)
        {
          case 0: s.muteButton.setToggleState(!s.muteButton.getToggleState(), juce::sendNotificationSync); break;
          case 1: s.soloButton.setToggleState(!s.soloButton.getToggleState(), juce::sendNotificationSync); break;
          case 2: s.toggleButton.setToggleState(!s.toggleButton.getToggleState(), juce::sendNotificationSync); break;
          case 3: s.setVolume(float(rng() % 200) / 100.0f); break;
          case 4: s.panSlider.setValue(double(rng() % 200) / 100.0 - 1.0, juce::sendNotificationSync); break;
          case 5:
            if (s.childCount > 1) s.expandButton.onClick();
            break;
        }
      }
      pumpMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.store(true);
    churn.join();
    EXPECT_GT(rosters, 10);

    // Settled: the area shows the last roster as a fresh build would.
    ASSERT_GT(h.barrier(10000), 0u);
    std::vector<NJClient::RemoteUserInfo> last;
    {
      const std::lock_guard<std::mutex> lock(p.usersMutex);
      last = p.cachedUsers;
    }
    area->refreshFromUsers(last);
    EXPECT_EQ(dumpRemote(*area, p), freshDump(p, last));
  }
}

} // namespace
