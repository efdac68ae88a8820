// End to end: a processor with its session thread in a room of the NINJAM
// test server, its video companion switched over OSC by real UDP, a page
// of our own: musicians joining and leaving reach the page, the measured
// delay goes out once per connection and not into the next one, and the
// switch works off and on.
#include <gtest/gtest.h>

#include "control/video_messages.h"
#include "control/osc_server.h"
#include "plugin/plugin_test_util.h"
#include "support/ninjam_server.h"
#include "support/osc_peer.h"
#include "video_test_rig.h"

namespace
{
using namespace sorvane_test;
constexpr const char* kActive = "/Larkspan/video/active";

// A prepared processor with an audio thread, whose companion has a page host, a free port and a
// recording launcher (set before the session thread exists).
class VideoSession
{
public:
  VideoSession()
  {
    EnsureJuce();
    proc = std::make_unique<LarkspanJuceProcessor>();
    larkspan::VideoCompanion::Options o;
    o.pageHost = kPageHost;
    o.port = 0;
    o.launchBrowser = [this](const juce::String& address) {
      std::lock_guard<std::mutex> lock(mutex);
      launched.push_back(address);
    };
    proc->videoCompanion = std::make_unique<larkspan::VideoCompanion>(*proc, o);
    proc->setPlayConfigDetails(2, 2, 48000.0, 512);
    proc->prepareToPlay(48000.0, 512);
    {
      const juce::ScopedLock lock(proc->clientLock);
      proc->njClient->SetMaxAudioBlockSize(512);
    }
    consumer = std::make_unique<SessionConsumer>(*proc);
    audio = std::make_unique<HostAudioThread>(*proc, 48000.0, 512); // the room's tempo applies at an interval start
    audio->start();
    for (int attempt = 0; attempt < 20 && !oscStarted; attempt++)
    {
      oscPort = sorvane_test::osc::freeUdpPort();
      oscStarted = proc->oscServer->start(oscPort, "127.0.0.1", surface.port());
    }
  }

  // "/Larkspan/video/active" with value from the OSC surface, by UDP; waits
  // until the OSC server received it and its posted drain ran.
  bool osc(float value)
  {
    const uint64_t before = proc->oscServer->counters.datagrams.load();
    if (!surface.sendTo(oscPort, sorvane_test::osc::message(kActive, {sorvane_test::osc::f(value)}))) return false;
    return PumpUntil([&] {
      return proc->oscServer->counters.datagrams.load() > before && proc->oscServer->pendingInbound() == 0;
    });
  }
  ~VideoSession()
  {
    audio->stop();
    proc->releaseResources();
    consumer->stop();
    pumpMessages();
    proc.reset();
  }

  larkspan::VideoCompanion& video() { return *proc->videoCompanion; }
  int port() { return video().state().wsPort; }
  std::vector<juce::String> launches()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return launched;
  }
  bool connected(size_t from)
  {
    return consumer->waitFor<larkspan::StatusChangedEvent>(
      [](const larkspan::StatusChangedEvent& e) { return e.status == 0; }, from, 10000);
  }
  void probe(int64_t start, int64_t end)
  {
    const juce::ScopedLock lock(proc->clientLock);
    proc->njClient->m_delay_probe_start_ms.store(start);
    proc->njClient->m_delay_probe_end_ms.store(end);
    proc->njClient->m_delay_probe_state.store(2);
  }
  std::unique_ptr<WsClient> page(size_t openMessages)
  {
    auto p = std::make_unique<WsClient>();
    if (!p->open(port(), kPageOrigin)) return nullptr;
    p->startReading();
    if (!PumpUntil([&] { return p->textCount() >= openMessages; })) return nullptr;
    return p;
  }

  std::unique_ptr<LarkspanJuceProcessor> proc;
  std::unique_ptr<SessionConsumer> consumer;
  std::unique_ptr<HostAudioThread> audio;
  sorvane_test::osc::UdpPeer surface; // the OSC controller
  int oscPort = 0;
  bool oscStarted = false;
  std::mutex mutex;
  std::vector<juce::String> launched;
};

bool Has(const WsClient& page, const std::string& text)
{
  for (const auto& t : page.texts())
    if (t == text) return true;
  return false;
}

int Count(const WsClient& page, const std::string& prefix)
{
  int n = 0;
  for (const auto& t : page.texts())
    if (t.compare(0, prefix.size(), prefix) == 0) n++;
  return n;
}

TEST(VideoSessionTest, RoomReachesThePage)
{
  NinjamServerOptions room;
  room.auth = NinjamAuth::AcceptAll;
  room.bpm = 120;
  room.bpi = 16;
  NinjamServer srv(room);
  VideoSession s;
  ASSERT_TRUE(s.oscStarted);

  ASSERT_TRUE(s.osc(1.0f));
  EXPECT_FALSE(s.video().isActive()) << "no session, no login: nothing to switch on";

  ASSERT_TRUE(s.proc->commandQueue.try_push(larkspan::ConnectCommand{srv.address(), "bob", ""}));
  ASSERT_TRUE(s.connected(0));
  const int id = srv.WaitForClient(1);
  ASSERT_TRUE(WaitUntil([&] { return s.proc->roomBpi.load() == 16; }));

  // The first switch-on takes this session's login.
  ASSERT_TRUE(s.osc(1.0f));
  ASSERT_TRUE(s.video().isActive());
  const auto state = s.video().state();
  EXPECT_EQ(state.roomId, juce::String(larkspan::video::roomIdFor(srv.address(), "")));
  EXPECT_EQ(state.pushStreamId, "anonymousbob");
  ASSERT_EQ(s.launches().size(), 1u);

  auto page = s.page(2); // config and the calculated interval
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->texts()[1], "{\"type\":\"bufferDelay\",\"delayMs\":8000,\"syncMode\":\"calculated\"}");

  const std::string alice = larkspan::video::rosterMessage({"alice@1.2.3.x"});
  const std::string nobody = larkspan::video::rosterMessage({});
  srv.SendUserInfo(id, {{true, 0, 0, 0, 0, "alice@1.2.3.x", "guitar"}});
  ASSERT_TRUE(PumpUntil([&] { return Has(*page, alice); }, 10000)) << "a musician joining";

  s.probe(1000, 1450);
  const std::string measured = "{\"type\":\"bufferDelay\",\"delayMs\":450,\"syncMode\":\"measured\"}";
  ASSERT_TRUE(PumpUntil([&] { return Has(*page, measured); }));
  s.probe(2000, 2900); // handled once per connection

  srv.SendUserInfo(id, {{false, 0, 0, 0, 0, "alice@1.2.3.x", "guitar"}});
  ASSERT_TRUE(PumpUntil([&] { return Has(*page, nobody); }, 10000)) << "a musician leaving";
  EXPECT_EQ(Count(*page, "{\"type\":\"bufferDelay\""), 2) << "the measured delay went out once";

  // A page opened now gets the measurement after its config.
  auto late = s.page(2);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->texts()[1], measured);

  // Off and on again over OSC.
  ASSERT_TRUE(s.osc(0.0f));
  EXPECT_FALSE(s.video().isActive());
  ASSERT_TRUE(page->waitClosed());
  EXPECT_EQ(page->texts().back(), larkspan::video::deactivateMessage());
  ASSERT_TRUE(s.osc(1.0f));
  ASSERT_TRUE(s.video().isActive());
  ASSERT_EQ(s.launches().size(), 2u);
  EXPECT_EQ(s.video().state().roomId, state.roomId);
}

// The session ends: the page sees an empty roster, and a delay measured on
// that connection is not offered to pages of the next one.
TEST(VideoSessionTest, AnEndedSessionLeavesNothingBehind)
{
  NinjamServerOptions room;
  room.auth = NinjamAuth::AcceptAll;
  NinjamServer srv(room);
  VideoSession s;
  ASSERT_TRUE(s.proc->commandQueue.try_push(larkspan::ConnectCommand{srv.address(), "bob", ""}));
  ASSERT_TRUE(s.connected(0));
  const int id = srv.WaitForClient(1);
  s.video().activate(srv.address(), "bob", "");
  ASSERT_TRUE(s.video().isActive());
  srv.SendUserInfo(id, {{true, 0, 0, 0, 0, "alice@1.2.3.x", "guitar"}});
  s.probe(1000, 1600);
  ASSERT_TRUE(PumpUntil([&] { return s.video().state().syncMode == "measured"; }));
  auto page = s.page(2);
  ASSERT_NE(page, nullptr);

  ASSERT_TRUE(s.proc->commandQueue.try_push(larkspan::DisconnectCommand{}));
  ASSERT_TRUE(PumpUntil([&] { return Has(*page, larkspan::video::rosterMessage({})); }, 10000));
  EXPECT_TRUE(s.video().isActive()) << "the companion stays on";
  EXPECT_EQ(s.video().state().bufferDelayMs, 0);
  auto next = s.page(1);
  ASSERT_NE(next, nullptr);
  pumpMessages();
  EXPECT_EQ(next->texts().size(), 1u) << "config alone: no delay of the old room";

  sorvane::LoginDetails login;
  EXPECT_FALSE(s.proc->currentLogin.get(login)) << "the login is forgotten with the session";
}

} // namespace
