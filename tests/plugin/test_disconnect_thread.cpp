// The safe disconnect against live audio: a remote musician streams into
// the room, the processor hears it, and some audio blocks take far longer
// than a block (over 100 ms) inside the engine. No teardown of the engine's
// connection may overlap an audio block inside the engine.
#include <cmath>

#include "plugin_test_util.h"
#include "support/ninjam_server.h"
#include "support/session_driver.h"

namespace
{
using namespace sorvane_test;
using namespace larkspan;

// A block of 512 frames lasts about 10.7 ms at this rate, so a 120 ms stay inside the hook spans
// some eleven block periods.
constexpr int kRate = 48000;
constexpr int kBlock = 512;

// Runs inside AudioProc for the processor's local channel: the place to
// make a block slow and to look at the session thread meanwhile.
struct EngineProbe
{
  // The hook follows this pointer without a null check, so it must be set before the hook is
  // installed.
  LarkspanJuceProcessor* proc = nullptr;
  std::atomic<int> slowMs{0};
  std::atomic<int> calls{0};
  std::atomic<int> slowBlocks{0};
  std::atomic<int> overlaps{0};   // teardown running while a block was inside
  std::atomic<int> unmarked{0};   // a block inside the engine without the audio side's mark

  // Static, because the engine takes a plain function pointer; the probe itself arrives through
  // user. Teardown is looked at on entry and again after the sleep, so one bad block may add two
  // to overlaps. The test requires zero, so the double count does no harm.
  static int hook(void* user, float**, int, int, int, float*, int)
  {
    auto* self = (EngineProbe*)user;
    self->calls.fetch_add(1);
    if (self->proc->audioInsideEngine.load(std::memory_order_seq_cst) != 1) self->unmarked.fetch_add(1);
    auto* thread = self->proc->runThread.get();
    // The count is kept from entry because a teardown could both begin and end during the sleep.
    // The flag would then read false at both looks, and only the changed count would show it.
    const uint64_t teardowns = thread ? thread->teardowns() : 0;
    if (thread && thread->tearingDown()) self->overlaps.fetch_add(1);
    const int ms = self->slowMs.load();
    if (ms > 0)
    {
      // Counted before sleeping, so a test that sees the number rise knows a block has entered its
      // slow stretch.
      self->slowBlocks.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (thread && (thread->tearingDown() || thread->teardowns() != teardowns)) self->overlaps.fetch_add(1);
    return 0; // the input is used as it is
  }
};

// A second musician on a plain engine, streaming a tone on channel 0.
struct RemoteMusician
{
  // Declared first and so destroyed last: both drivers below are built on this raw pointer.
  std::unique_ptr<NJClient> client = std::make_unique<NJClient>();
  std::unique_ptr<SessionDriver> session;
  std::unique_ptr<AudioDriver> audio;
  bool channelSet = false;

  // The pass hook and the Connect call are in place before the session thread starts, so its first
  // pass already finds both.
  void join(const NinjamServer& srv)
  {
    NJClient* c = client.get();
    c->m_metro_mute = true;
    session = std::make_unique<SessionDriver>(c);
    // The hook runs on many passes but must announce the channel once, and only after status 0. It
    // captures this, so the object must stay where it is after join.
    session->SetPassHook([this](NJClient* cl) {
      if (channelSet || cl->GetStatus() != 0) return;
      channelSet = true;
      cl->SetLocalChannelInfo(0, "tone", true, 1024, true, 64, true, true);
      cl->NotifyServerOfChannelChange();
    });
    session->Locked([&] { c->Connect(srv.address().c_str(), "alice", ""); });
    session->Start();
    audio = std::make_unique<AudioDriver>(c, kRate, kBlock, 2, 34);
    // The phase comes from the position, so no state is kept between blocks. A peak of 0.3 lies
    // far above the 0.01 that HearsRemote asks for.
    audio->SetGenerator([](float** in, int nch, int frames, int64_t pos) {
      for (int ch = 0; ch < nch; ch++)
        for (int i = 0; i < frames; i++) in[ch][i] = 0.3f * (float)std::sin(0.03 * (double)(pos + i));
    });
    audio->Start(1.0);
  }
  // Both drivers stop before Disconnect, so neither is still working on the client by then. The
  // null checks cover an object that never joined.
  ~RemoteMusician()
  {
    if (audio) audio->Stop();
    if (session) session->Stop();
    client->Disconnect();
  }
};

// The processor hears alice: her channel's peak, published by the pass.
bool HearsRemote(PluginHarness& h, int timeoutMs = 10000)
{
  return WaitUntil(
    [&] {
      std::lock_guard<std::mutex> lock(h.p().usersMutex);
      for (auto& u : h.p().cachedUsers)
        for (auto& ch : u.channels)
          if (ch.peakL > 0.01f) return true;
      return false;
    },
    timeoutMs);
}

// Callers pass the event count taken before their command, so a status 0 left by an earlier
// connection cannot satisfy the wait.
bool SeenStatus(PluginHarness& h, int status, size_t from)
{
  return h.events().waitFor<StatusChangedEvent>([&](const StatusChangedEvent& e) { return e.status == status; },
                                                from, 10000);
}

TEST(DisconnectThreadTest, SafeDisconnectAgainstLiveAudioWithSlowBlocks)
{
  NinjamServerOptions o;
  o.auth = NinjamAuth::AcceptAll;
  // In NINJAM a remote player is heard an interval late, so short intervals keep each wait for
  // alice short.
  o.bpm = 240;
  o.bpi = 2; // half-second intervals
  NinjamServer srv(o);
  RemoteMusician alice;
  alice.join(srv);

  PluginHarness h(kRate, kBlock);
  EngineProbe probe;
  probe.proc = &h.p();
  // Both fields are set under the lock and before the host starts, so no audio block can meet the
  // hook without its user pointer.
  h.locked([&] {
    h.engine().m_channel_mixer = &EngineProbe::hook;
    h.engine().m_channel_mixer_user = &probe;
    return 0;
  });
  h.host().start();

  h.push(ConnectCommand{srv.address(), "bob", ""});
  ASSERT_TRUE(SeenStatus(h, 0, 0));
  ASSERT_TRUE(HearsRemote(h)) << "the room is heard";

  struct Step
  {
    const char* name;
    std::function<void()> run;
  };
  // The steps depend on their order: each starts from the connection state the previous one left.
  // A failed ASSERT leaves only its own lambda, and the later steps still run.
  const Step steps[] = {
    {"disconnect during slow blocks",
     [&] {
       probe.slowMs.store(120);
       ASSERT_TRUE(WaitUntil([&] { return probe.slowBlocks.load() >= 1; }));
       const size_t from = h.events().eventCount();
       h.push(DisconnectCommand{});
       // The barrier comes before the checks because the command is handled on another thread.
       ASSERT_GT(h.barrier(10000), 0u);
       EXPECT_EQ(h.status(), -3);
       EXPECT_EQ(h.p().cachedUserCount.load(), 0);
       EXPECT_TRUE(h.events().eventsOf<StatusChangedEvent>(from).empty());
     }},
    {"disconnect again",
     [&] {
       const size_t from = h.events().eventCount();
       h.push(DisconnectCommand{});
       ASSERT_GT(h.barrier(10000), 0u);
       EXPECT_EQ(h.status(), -3);
       EXPECT_TRUE(h.events().eventsOf<StatusChangedEvent>(from).empty());
     }},
    {"reconnect and hear the room again, blocks still slow",
     [&] {
       const size_t from = h.events().eventCount();
       h.push(ConnectCommand{srv.address(), "bob", ""});
       ASSERT_TRUE(SeenStatus(h, 0, from));
       ASSERT_TRUE(HearsRemote(h));
     }},
    {"connect while connected",
     [&] {
       // Waiting for a number above the one just read proves that a new slow block began in this
       // step, not in an earlier one.
       const int before = probe.slowBlocks.load();
       ASSERT_TRUE(WaitUntil([&] { return probe.slowBlocks.load() > before; }));
       const size_t from = h.events().eventCount();
       h.push(ConnectCommand{srv.address(), "bob", ""});
       ASSERT_TRUE(SeenStatus(h, 0, from));
       ASSERT_GT(h.barrier(10000), 0u);
       auto st = h.events().eventsOf<StatusChangedEvent>(from);
       ASSERT_EQ(st.size(), 1u) << "no event for the connection it replaced";
       ASSERT_TRUE(HearsRemote(h));
     }},
    {"listen while connected",
     [&] {
       const int before = probe.slowBlocks.load();
       ASSERT_TRUE(WaitUntil([&] { return probe.slowBlocks.load() > before; }));
       // Both waits below can share this starting point, since they look for different states, 1
       // and then 2.
       const size_t from = h.events().eventCount();
       h.push(PrelistenCommand{"127.0.0.1", srv.port(), "bob"});
       ASSERT_TRUE(h.events().waitFor<PrelistenStateEvent>(
         [](const PrelistenStateEvent& e) { return e.state == 1; }, from, 10000));
       EXPECT_TRUE(HearsRemote(h)) << "a visit hears the room too";
       h.push(DisconnectCommand{});
       ASSERT_TRUE(h.events().waitFor<PrelistenStateEvent>(
         [](const PrelistenStateEvent& e) { return e.state == 2; }, from, 10000));
       EXPECT_FALSE(h.p().prelistenActive.load());
     }},
  };
  for (const auto& s : steps)
  {
    SCOPED_TRACE(s.name);
    s.run();
  }
  probe.slowMs.store(0);
  // Guards against an empty success. The first step and both "while connected" steps each wait for
  // at least one further slow block, which makes three.
  EXPECT_GT(probe.slowBlocks.load(), 2);
  EXPECT_EQ(probe.overlaps.load(), 0) << "the engine was torn down under an audio block";
  EXPECT_EQ(probe.unmarked.load(), 0) << "an audio block inside the engine without the mark";
}

} // namespace
