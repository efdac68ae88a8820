// The slot sync against a real session: a processor logged in to the test
// room, no window open, the mapper's ticks run by this thread (the message
// thread's stand-in) while the session and audio threads run.

#include "engine/njclient.h"
#include "support/ninjam_server.h"
#include "tests/plugin/plugin_test_util.h"

namespace
{
using namespace sorvane_test;

const std::string kAnn = "ann@10.0.0.x";
const std::string kBo = "bo@10.0.0.x";

struct EngineUser
{
  std::string name;
  float volume = -1.0f;
};

EngineUser engineUser(PluginHarness& h, int index)
{
  return h.locked([&] {
    EngineUser u;
    float v = -1.0f;
    if (const char* name = h.engine().GetUserState(index, &v))
    {
      u.name = name;
      u.volume = v;
    }
    return u;
  });
}

// Ticks the mapper until the condition holds (bounded).
bool tickUntil(PluginHarness& h, const std::function<bool()>& condition)
{
  return WaitUntil([&] {
    h.p().midiMapper->timerCallback();
    return condition();
  });
}

void setVolume(PluginHarness& h, const char* id, float plain)
{
  auto* param = h.p().parameters.getParameter(id);
  param->setValueNotifyingHost(param->convertTo0to1(plain));
}

TEST(MidiSessionSyncThread, AfterTheFirstOfTwoLeavesSlotZeroReachesTheOther)
{
  NinjamServerOptions o;
  o.auth = NinjamAuth::AcceptAll;
  NinjamServer srv(o);
  PluginHarness h;
  h.p().midiMapper->stopTimer();
  h.host().start();
  h.push(larkspan::ConnectCommand{srv.address(), "me", ""});
  ASSERT_TRUE(h.events().waitFor<larkspan::StatusChangedEvent>([](auto& e) { return e.status == 0; }));
  const int id = srv.WaitForClient(1);
  srv.SendUserInfo(id, {{true, 0, 0, 0, 0, kAnn, "bass"}, {true, 0, 0, 0, 0, kBo, "drums"}});
  ASSERT_TRUE(WaitUntil([&] { return h.p().cachedUserCount.load() == 2; }));

  setVolume(h, "remoteVol_0", 0.3f);
  setVolume(h, "remoteVol_1", 1.6f);
  ASSERT_TRUE(tickUntil(h, [&] {
    return std::abs(engineUser(h, 0).volume - 0.3f) < 1e-4f && std::abs(engineUser(h, 1).volume - 1.6f) < 1e-4f;
  }));
  EXPECT_EQ(engineUser(h, 0).name, kAnn);

  // Ann leaves; nobody rebuilds strips, the mapper's timer alone follows.
  srv.SendUserInfo(id, {{false, 0, 0, 0, 0, kAnn, "bass"}});
  ASSERT_TRUE(WaitUntil([&] { return h.p().cachedUserCount.load() == 1; }));
  ASSERT_TRUE(tickUntil(h, [&] { return h.p().remoteSlotUserName[0] == kBo; }));
  EXPECT_EQ(h.p().remoteSlotCount, 1);

  // Bo holds slot 0 now: its value reaches Bo, and so does the next change.
  ASSERT_TRUE(tickUntil(h, [&] { return std::abs(engineUser(h, 0).volume - 0.3f) < 1e-4f; }));
  setVolume(h, "remoteVol_0", 0.7f);
  ASSERT_TRUE(tickUntil(h, [&] { return std::abs(engineUser(h, 0).volume - 0.7f) < 1e-4f; }));
  EXPECT_EQ(engineUser(h, 0).name, kBo);
  EXPECT_EQ(h.session().rejectedCommands(), 0u);
}

} // namespace
