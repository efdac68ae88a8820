// Starting and stopping the OSC server: ports held by others (with and
// without address reuse, by a second plug-in), invalid ports and targets
// refused before any socket, a failed start that leaves nothing bound, a
// restart that resends everything, the state restore, and calls posted
// before the server went.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/osc_rig.h"

using sorvane_test::OscRig;
namespace o = sorvane_test::osc;

namespace
{
// A UDP socket holding 127.0.0.1:port or 0.0.0.0:port, with or without
// SO_REUSEADDR; -1 when the bind failed.
int holdPort(int port, bool reuse, bool anyAddress)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = reuse ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, (sockaddr*)&a, sizeof(a)) != 0)
  {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool bindable(int port)
{
  const int fd = holdPort(port, false, true);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string bindError(int port) { return "Failed to bind port " + std::to_string(port); }
} // namespace

TEST(OscLifecycle, APortHeldElsewhereFailsTheStart)
{
  struct Case
  {
    const char* what;
    bool reuse, anyAddress;
  };
  for (const Case& c : {Case{"held plainly", false, false}, Case{"held with SO_REUSEADDR", true, false},
                        Case{"held on every address with SO_REUSEADDR", true, true}})
  {
    OscRig rig;
    int port = 0, fd = -1;
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt)
      fd = holdPort(port = o::freeUdpPort(), c.reuse, c.anyAddress);
    ASSERT_GE(fd, 0) << c.what;
    auto& server = rig.server();
    EXPECT_FALSE(server.start(port, "127.0.0.1", rig.surface.port())) << c.what;
    EXPECT_FALSE(server.isRunning()) << c.what;
    EXPECT_TRUE(server.hasError()) << c.what;
    EXPECT_EQ(server.getLastError().toStdString(), bindError(port)) << c.what;
    EXPECT_FALSE(server.getFeedbackTimer().isTimerRunning()) << c.what;
    EXPECT_EQ(server.getFeedbackSourcePort(), -1) << c.what;
    ::close(fd);

    // A later start on a free port succeeds and clears the error.
    ASSERT_TRUE(rig.start()) << c.what;
    EXPECT_TRUE(server.isRunning());
    EXPECT_FALSE(server.hasError());
    EXPECT_EQ(server.getLastError(), "");
  }

  // A second plug-in instance on the same port.
  OscRig first, second;
  ASSERT_TRUE(first.start());
  EXPECT_FALSE(second.server().start(first.receivePort, "127.0.0.1", second.surface.port()));
  EXPECT_EQ(second.server().getLastError().toStdString(), bindError(first.receivePort));
  EXPECT_TRUE(first.server().isRunning());
}

TEST(OscLifecycle, PortsAndTargetsAreCheckedBeforeAnySocket)
{
  OscRig rig;
  const int free = o::freeUdpPort();
  struct Case
  {
    int receivePort;
    const char* target;
    int sendPort;
    std::string error;
  };
  const Case cases[] = {
    {0, "127.0.0.1", 9001, bindError(0)},
    {65536, "127.0.0.1", 9001, bindError(65536)},
    {-5, "127.0.0.1", 9001, bindError(-5)},
    {free, "127.0.0.1", 0, "Failed to connect sender to 127.0.0.1:0"},
    {free, "127.0.0.1", 65536, "Failed to connect sender to 127.0.0.1:65536"},
    {free, "example.org", 9001, "Failed to connect sender to example.org:9001"},
    {free, "", 9001, "Failed to connect sender to :9001"},
    {free, "::1", 9001, "Failed to connect sender to ::1:9001"},
    {free, "1.2.3", 9001, "Failed to connect sender to 1.2.3:9001"},
    {free, "127.0.0.1 ", 9001, "Failed to connect sender to 127.0.0.1 :9001"},
  };
  auto& server = rig.server();
  for (const auto& c : cases)
  {
    ASSERT_TRUE(rig.start()); // running before: the failure stops it
    const int previous = rig.receivePort;
    EXPECT_FALSE(server.start(c.receivePort, c.target, c.sendPort)) << c.error;
    EXPECT_EQ(server.getLastError().toStdString(), c.error);
    EXPECT_FALSE(server.isRunning()) << c.error;
    // What was tried replaces the settings; nothing stays bound.
    EXPECT_EQ(server.getReceivePort(), c.receivePort);
    EXPECT_EQ(server.getSendIp(), c.target);
    EXPECT_EQ(server.getSendPort(), c.sendPort);
    EXPECT_TRUE(bindable(previous)) << c.error;
    EXPECT_TRUE(bindable(free)) << c.error;
  }
  // "localhost" is the loopback address.
  int port = 0;
  for (int attempt = 0; attempt < 20 && !server.isRunning(); ++attempt)
    server.start(port = o::freeUdpPort(), "localhost", rig.surface.port());
  ASSERT_TRUE(server.isRunning());
  server.getFeedbackTimer().stopTimer();
  rig.receivePort = port;
  EXPECT_FALSE(rig.tick().empty());
}

TEST(OscLifecycle, StopAndRestart)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  auto& server = rig.server();
  const int firstPort = rig.receivePort;
  EXPECT_GE(server.getFeedbackSourcePort(), 1);
  EXPECT_FALSE(bindable(firstPort));

  const auto full = rig.tick();
  EXPECT_EQ(full.size(), rig.processor->videoCompanion != nullptr ? 61u : 60u);
  EXPECT_EQ(rig.tick().size(), 10u); // the meters alone

  // A start while running with a new port replaces both sockets and
  // resets every cache: the next tick sends everything again.
  ASSERT_TRUE(rig.start());
  EXPECT_NE(rig.receivePort, firstPort);
  EXPECT_TRUE(bindable(firstPort));
  EXPECT_EQ(rig.tick().size(), full.size());

  server.stop();
  EXPECT_FALSE(server.isRunning());
  EXPECT_FALSE(server.getFeedbackTimer().isTimerRunning());
  EXPECT_TRUE(bindable(rig.receivePort));
  EXPECT_TRUE(rig.tick().empty()); // nothing while stopped
  // A datagram now reaches nobody.
  EXPECT_TRUE(rig.surface.sendTo(rig.receivePort, o::message("/Larkspan/master/mute", {o::f(1.0f)})));
  sorvane_test::pumpMessages();
  EXPECT_EQ(rig.raw("masterMute"), 0.0f);

  // The real timer ticks once started.
  ASSERT_TRUE(server.start(rig.receivePort, "127.0.0.1", rig.surface.port()));
  EXPECT_TRUE(server.getFeedbackTimer().isTimerRunning());
}

TEST(OscLifecycle, RestoreStartsOnTheMessageThreadAndNeverStops)
{
  OscRig saved;
  const int port = o::freeUdpPort();
  saved.processor->oscEnabled = true;
  saved.processor->oscReceivePort = port;
  saved.processor->oscSendIP = "127.0.0.1";
  saved.processor->oscSendPort = saved.surface.port();
  juce::MemoryBlock on;
  saved.processor->getStateInformation(on);
  saved.processor->oscEnabled = false;
  juce::MemoryBlock off;
  saved.processor->getStateInformation(off);

  OscRig rig;
  rig.processor->setStateInformation(on.getData(), (int)on.getSize());
  EXPECT_TRUE(rig.processor->oscEnabled);
  EXPECT_EQ(rig.processor->oscReceivePort, port);
  EXPECT_FALSE(rig.server().isRunning()); // posted, not yet run
  sorvane_test::pumpMessages();
  ASSERT_TRUE(rig.server().isRunning());
  EXPECT_EQ(rig.server().getReceivePort(), port);
  EXPECT_EQ(rig.server().getSendPort(), saved.surface.port());

  // A restore with remote control off leaves the running server alone.
  rig.processor->setStateInformation(off.getData(), (int)off.getSize());
  sorvane_test::pumpMessages();
  EXPECT_FALSE(rig.processor->oscEnabled);
  EXPECT_TRUE(rig.server().isRunning());

  OscRig other;
  other.processor->setStateInformation(off.getData(), (int)off.getSize());
  sorvane_test::pumpMessages();
  EXPECT_FALSE(other.server().isRunning());
  EXPECT_FALSE(other.server().hasError());

  // A restore whose port is taken leaves the error for the dialog.
  OscRig third;
  third.processor->setStateInformation(on.getData(), (int)on.getSize());
  sorvane_test::pumpMessages();
  EXPECT_FALSE(third.server().isRunning());
  EXPECT_EQ(third.server().getLastError().toStdString(), bindError(port));
}

TEST(OscLifecycle, CallsPostedBeforeTheServerWentDoNothing)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  const int port = rig.receivePort;
  // A drain on its way, a restore's start on its way, then the server goes.
  ASSERT_TRUE(rig.surface.sendTo(port, o::message("/Larkspan/master/mute", {o::f(1.0f)})));
  ASSERT_TRUE(sorvane_test::waitFor([&] { return rig.server().counters.datagrams.load() > 0; }));
  rig.server().startOnMessageThread(o::freeUdpPort(), "127.0.0.1", rig.surface.port());
  rig.processor->oscServer.reset();
  sorvane_test::pumpMessages();
  EXPECT_EQ(rig.processor->parameters.getRawParameterValue("masterMute")->load(), 0.0f);
  EXPECT_TRUE(bindable(port));
}
