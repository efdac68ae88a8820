// The OSC server's threads: start/stop cycles while datagrams flood in,
// and the state restore and the destruction arriving from another thread
// (as the VST3 wrapper does before a window is attached) while the message
// thread runs ticks and drains.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/osc_rig.h"

using sorvane_test::OscRig;
namespace o = sorvane_test::osc;

namespace
{
// Floods a port from its own thread with good and malformed datagrams.
class Flood
{
public:
  explicit Flood(int port) : target(port)
  {
    thread = std::thread([this] {
      o::UdpPeer peer;
      const std::string good = o::bundle({o::message("/Larkspan/master/volume", {o::f(0.5f)}),
                                          o::message("/Larkspan/remote/1/volume", {o::f(0.5f)}),
                                          o::message("/Larkspan/session/disconnect", {o::f(1.0f)})});
      const std::string bad = o::nested(good, 9);
      for (uint64_t n = 0; !stopFlag.load(); ++n)
      {
        peer.sendTo(target.load(), n % 4 == 3 ? bad : good);
        sent.fetch_add(1);
        if (n % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Flood()
  {
    stopFlag.store(true);
    thread.join();
  }
  std::atomic<int> target;
  std::atomic<uint64_t> sent{0};

private:
  std::atomic<bool> stopFlag{false};
  std::thread thread;
};

// Runs the message loop on this thread until `done`.
void pumpUntil(const std::atomic<bool>& done)
{
  while (!done.load())
  {
    sorvane_test::pumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sorvane_test::pumpMessages();
}
} // namespace

TEST(OscServerThread, StartStopCyclesUnderAFlood)
{
  OscRig rig;
  rig.setRoster({sorvane_test::oscUser("alice@x")});
  ASSERT_TRUE(rig.start());
  auto& server = rig.server();
  Flood flood(rig.receivePort);
  for (int cycle = 0; cycle < 200; ++cycle)
  {
    if (!server.start(rig.receivePort, "127.0.0.1", rig.surface.port()))
    {
      ASSERT_TRUE(rig.start()) << cycle; // the port was taken meanwhile
      flood.target.store(rig.receivePort);
    }
    sorvane_test::pumpMessages(); // drains, and the real timer's ticks
    if (cycle % 2 == 0) server.timerCallback();
    rig.popCommands();
    server.stop();
  }
  EXPECT_FALSE(server.isRunning());
  // A loaded machine may not schedule the receive thread within any of the
  // short cycles: one last run until the flood has been read.
  if (server.counters.datagrams.load() == 0 || server.counters.malformed.load() == 0)
  {
    ASSERT_TRUE(rig.start());
    flood.target.store(rig.receivePort);
    EXPECT_TRUE(sorvane_test::waitFor([&] {
      sorvane_test::pumpMessages();
      rig.popCommands();
      return server.counters.datagrams.load() > 0 && server.counters.malformed.load() > 0;
    }));
    server.stop();
  }
  EXPECT_GT(flood.sent.load(), 0u);
  EXPECT_GT(server.counters.datagrams.load(), 0u);
  EXPECT_GT(server.counters.malformed.load(), 0u);
  sorvane_test::pumpMessages();
  EXPECT_EQ(server.pendingInbound(), 0u);
}

TEST(OscServerThread, DestroyedFromAnotherThreadWhileTicksAndDrainsRun)
{
  for (int round = 0; round < 5; ++round)
  {
    OscRig rig;
    rig.setRoster({sorvane_test::oscUser("alice@x", {"a", "b"})});
    ASSERT_TRUE(rig.start());
    rig.server().getFeedbackTimer().startTimer(1); // ticks as often as they can come
    std::atomic<bool> done{false};
    std::thread other([&] {
      {
        Flood flood(rig.receivePort);
        sorvane_test::waitFor([&] { return rig.server().counters.datagrams.load() > 50; });
      }
      // Not under the message manager's lock: the server alone, while the
      // message thread may be inside a tick or a drain.
      rig.processor->oscServer.reset();
      done.store(true);
    });
    pumpUntil(done);
    other.join();
    EXPECT_EQ(rig.processor->oscServer, nullptr);
  }
}

TEST(OscServerThread, RestoreAndDestructionFromTheHostThread)
{
  for (int round = 0; round < 5; ++round)
  {
    auto processor = std::make_unique<LarkspanJuceProcessor>();
    o::UdpPeer surface;
    const int port = o::freeUdpPort();
    processor->oscEnabled = true;
    processor->oscReceivePort = port;
    processor->oscSendPort = surface.port();
    juce::MemoryBlock state;
    processor->getStateInformation(state);
    processor->oscEnabled = false;

    std::atomic<bool> done{false};
    std::thread host([&] {
      {
        // As the wrapper calls it before a window is attached.
        const juce::MessageManagerLock lock;
        processor->setStateInformation(state.getData(), (int)state.getSize());
      }
      {
        Flood flood(port);
        sorvane_test::waitFor([&] { return processor->oscServer->counters.datagrams.load() > 20; });
      }
      {
        const juce::MessageManagerLock lock;
        processor.reset();
      }
      done.store(true);
    });
    pumpUntil(done);
    host.join();
    EXPECT_EQ(processor, nullptr);
  }
}
