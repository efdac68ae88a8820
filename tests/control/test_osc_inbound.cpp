// Datagrams sent to a real processor's OSC server over 127.0.0.1 and what
// each one does: a parameter, a popped command, or nothing (and then a
// good datagram still applies). Malformed forms, NaN and infinity, wrong
// argument types, the limits, the remote musicians with bots among them,
// the connect texts, the command ring kept for the window, the inbound
// ring's bound, and the sender filter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/osc_rig.h"

using sorvane_test::at;
using sorvane_test::OscRig;
using sorvane_test::oscUser;
namespace o = sorvane_test::osc;

namespace
{
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The argument type picks the OSC tag: num sends a float32 even when handed a whole number, so
// rows that need an int32 build their message with o::i instead.
std::string num(const std::string& address, float v) { return o::message(address, {o::f(v)}); }
std::string text(const std::string& address, const std::string& v) { return o::message(address, {o::s(v)}); }

// Copies out the commands that hold a C, in queue order, and silently skips the others. A caller
// that must rule out other kinds of command therefore also checks the size of the full list.
template <class C>
std::vector<C> only(const std::vector<larkspan::SessionCommand>& all)
{
  std::vector<C> out;
  for (const auto& c : all)
    if (const auto* x = std::get_if<C>(&c)) out.push_back(*x);
  return out;
}

// Delivers a good datagram after whatever came before and checks it took.
void expectStillApplies(OscRig& rig, const char* what)
{
  // Mute goes back to 0 first because the datagram under test may have left it at 1; without this
  // the check below could pass on the old value. The ASSERT leaves only this helper, so the
  // calling test carries on.
  rig.setRaw("masterMute", 0.0f);
  ASSERT_TRUE(rig.deliver(num("/Larkspan/master/mute", 1.0f))) << what;
  EXPECT_EQ(rig.raw("masterMute"), 1.0f) << "a good datagram after: " << what;
}
} // namespace

TEST(OscInbound, DatagramsToParametersAndCommands)
{
  const std::string mute = num("/Larkspan/master/mute", 1.0f);
  struct Case
  {
    const char* what;
    // A std::string rather than a C string, because OSC padding and numbers put zero bytes inside
    // the datagram.
    std::string datagram;
    float masterVol; // raw gain after it (default 1.0)
    float masterMute;
    // Also the expected number of commands of every kind, since the loop compares it with the
    // whole popped list.
    int disconnects;
  };
  // Volume 0 to 1 spans gain 0 to 2, so 0.25 reads back as 0.5 and int32 1 as 2.0; a row with 1.0,
  // 0.0 and 0 expects no effect. A NaN costs only its own message, while one malformed element
  // drops its whole bundle, the good mute included. The largest accepted row is 24 bytes of
  // address, 4 of tags, 4 of float, 4 of blob size and 65,468 of blob, 65,504 in all; 65,507 is
  // the most a UDP datagram can carry over IPv4.
  const Case cases[] = {
    {"float", num("/Larkspan/master/volume", 0.25f), 0.5f, 0.0f, 0},
    {"int32 1 acts like 1.0", o::message("/Larkspan/master/volume", {o::i(1)}), 2.0f, 0.0f, 0},
    {"first of two arguments", o::message("/Larkspan/master/volume", {o::f(0.25f), o::f(1.0f)}), 0.5f, 0.0f, 0},
    {"blob argument", o::message("/Larkspan/master/volume", {o::blob("ab")}), 1.0f, 0.0f, 0},
    {"no argument", o::message("/Larkspan/master/volume"), 1.0f, 0.0f, 0},
    {"string to a number address", text("/Larkspan/master/volume", "0.1"), 1.0f, 0.0f, 0},
    {"NaN", num("/Larkspan/master/volume", kNaN), 1.0f, 0.0f, 0},
    {"infinity", num("/Larkspan/master/volume/db", kInf), 1.0f, 0.0f, 0},
    {"minus infinity", num("/Larkspan/master/volume/db", -kInf), 1.0f, 0.0f, 0},
    {"bundle in a bundle", o::bundle({o::bundle({mute})}), 1.0f, 1.0f, 0},
    {"depth 8", o::nested(mute, 8), 1.0f, 1.0f, 0},
    {"depth 9", o::nested(mute, 9), 1.0f, 0.0f, 0},
    {"NaN beside a good message", o::bundle({num("/Larkspan/master/volume", kNaN), mute}), 1.0f, 1.0f, 0},
    {"malformed beside a good message", o::bundle({mute, o::padded("/Larkspan/master/volume")}), 1.0f, 0.0f, 0},
    {"disconnect 0.4", num("/Larkspan/session/disconnect", 0.4f), 1.0f, 0.0f, 0},
    {"disconnect 1", num("/Larkspan/session/disconnect", 1.0f), 1.0f, 0.0f, 1},
    {"disconnect as int", o::message("/Larkspan/session/disconnect", {o::i(1)}), 1.0f, 0.0f, 1},
    {"number to connect", num("/Larkspan/session/connect", 1.0f), 1.0f, 0.0f, 0},
    {"unknown address", num("/Larkspan/master/volumes", 0.25f), 1.0f, 0.0f, 0},
    {"wildcard", num("/Larkspan/master/*", 0.25f), 1.0f, 0.0f, 0},
    {"other letter case", num("/Larkspan/Master/Volume", 0.25f), 1.0f, 0.0f, 0},
    {"20-digit user", num("/Larkspan/remote/99999999999999999999/volume", 0.25f), 1.0f, 0.0f, 0},
    {"65,504 bytes", o::message("/Larkspan/master/volume", {o::f(0.25f), o::blob(std::string(65468, 'x'))}), 0.5f,
     0.0f, 0},
    {"not a multiple of 4", num("/Larkspan/master/volume", 0.25f) + "x", 1.0f, 0.0f, 0},
    {"65,507 bytes", std::string(65507, '/'), 1.0f, 0.0f, 0},
    {"no type tags", o::padded("/Larkspan/master/mute"), 1.0f, 0.0f, 0},
    {"unknown tag", o::rawMessage("/Larkspan/master/mute", ",fq", o::f(1.0f).data + o::be32(0)), 1.0f, 0.0f, 0},
    {"address over 127 bytes", num("/Larkspan/master/mute" + std::string(120, 'x'), 1.0f), 1.0f, 0.0f, 0},
    {"string not UTF-8", text("/Larkspan/session/connect", "my\xffhost"), 1.0f, 0.0f, 0},
  };
  for (const auto& c : cases)
  {
    // A new rig for each row, so gain and mute start at their defaults and nothing applied by an
    // earlier row can hide a failure.
    OscRig rig;
    ASSERT_TRUE(rig.start()) << c.what;
    ASSERT_TRUE(rig.deliver(c.datagram)) << c.what;
    EXPECT_NEAR(rig.raw("masterVol"), c.masterVol, 1e-4) << c.what;
    EXPECT_EQ(rig.raw("masterMute"), c.masterMute) << c.what;
    const auto commands = rig.popCommands();
    EXPECT_EQ((int)only<larkspan::DisconnectCommand>(commands).size(), c.disconnects) << c.what;
    // Catches commands of any other kind, such as a connect pushed by the rows that send a number
    // or a broken string to the connect address.
    EXPECT_EQ((int)commands.size(), c.disconnects) << c.what;
    EXPECT_TRUE(std::isfinite(rig.raw("masterVol"))) << c.what;
    expectStillApplies(rig, c.what);
  }
}

TEST(OscInbound, CountersTellWhatWasDropped)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  // A reference to the live counters, so the values read at the end include all four deliveries.
  auto& n = rig.server().counters;
  ASSERT_TRUE(rig.deliver(o::padded("/x")));
  ASSERT_TRUE(rig.deliver(o::nested(num("/x", 1.0f), 9)));
  // One datagram with two messages: nonFinite counts messages and rises by 2, while datagrams
  // rises by 1.
  ASSERT_TRUE(rig.deliver(o::bundle({num("/Larkspan/metro/pan", kNaN), num("/Larkspan/metro/pan", kInf)})));
  ASSERT_TRUE(rig.deliver(num("/Larkspan/master/mute", 1.0f)));
  // Malformed datagrams are counted here as well, so the two bad ones, the bundle and the good one
  // make 4.
  EXPECT_EQ(n.datagrams.load(), 4u);
  EXPECT_EQ(n.malformed.load(), 2u);
  EXPECT_EQ(n.nonFinite.load(), 2u);
  EXPECT_EQ(n.refusedSenders.load(), 0u);
  EXPECT_EQ(n.ringFull.load(), 0u);
  EXPECT_EQ(rig.raw("masterMute"), 1.0f);
  EXPECT_EQ(rig.processor->njClient->m_metro_pan.load(), 0.0f);
}

TEST(OscInbound, FloodsAreBounded)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  auto& server = rig.server();

  // 1024 messages in one datagram: the ring holds 1023, the last is counted
  // as dropped; the drain takes 256 per pass and posts itself again.
  std::vector<std::string> many;
  // Each message carries its own value, k / 2048, so the final gain tells how far into the bundle
  // the drain got.
  for (int k = 0; k < 1024; ++k) many.push_back(num("/Larkspan/master/volume", (float)k / 2048.0f));
  const uint64_t before = server.counters.datagrams.load();
  // Sent straight from the surface, with no message pumping before the counts are read, so that
  // the ring is still full when they are.
  ASSERT_TRUE(rig.surface.sendTo(rig.receivePort, o::bundle(many)));
  // The checks below read ringFull and the ring right after this wait, so they depend on the
  // server raising datagrams only once it has pushed the messages of that datagram.
  ASSERT_TRUE(sorvane_test::waitFor([&] { return server.counters.datagrams.load() > before; }));
  EXPECT_EQ(server.counters.ringFull.load(), 1u);
  // The count reads one above the messages held: 1024 here and 768 after one pass of 256. It
  // reaches 0 only when everything is done.
  EXPECT_EQ(server.pendingInbound(), 1023u + 1u);
  server.drainInbound();
  EXPECT_EQ(server.pendingInbound(), 1023u - 256u + 1u);
  // The 767 messages left take three more passes, of 256, 256 and 255. Those passes are posted, so
  // the wait has to pump messages for them to run.
  ASSERT_TRUE(sorvane_test::waitFor([&] {
    sorvane_test::pumpMessages();
    return server.pendingInbound() == 0;
  }));
  // Message 1022 sent 1022 / 2048, and the gain is twice that, about 0.998.
  EXPECT_NEAR(rig.raw("masterVol"), 1022.0f / 1024.0f, 0.006f); // the last one that fit

  // OSC leaves the command ring's last 64 slots to the window.
  const auto fillTo = [&](size_t freeSlots) {
    rig.popCommands();
    while (rig.processor->commandQueue.write_available() > freeSlots)
      rig.processor->commandQueue.try_push(larkspan::SessionCommand{larkspan::SyncCommand{}});
  };
  fillTo(64);
  ASSERT_TRUE(rig.deliver(num("/Larkspan/session/disconnect", 1.0f)));
  EXPECT_TRUE(only<larkspan::DisconnectCommand>(rig.popCommands()).empty());
  EXPECT_EQ(server.counters.commandsHeldBack.load(), 1u);
  // One slot above the reserve is enough: the disconnect takes the 65th and leaves 64 free.
  fillTo(65);
  ASSERT_TRUE(rig.deliver(num("/Larkspan/session/disconnect", 1.0f)));
  EXPECT_EQ(only<larkspan::DisconnectCommand>(rig.popCommands()).size(), 1u);
}

TEST(OscInbound, RemoteMusiciansByRosterPosition)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  // A bot first: slot 0 stands for roster position 1 (alice), slot 1 for
  // position 2 (bob, who has nine channels).
  std::vector<std::string> nine;
  for (int c = 0; c < 9; ++c) nine.push_back("c" + std::to_string(c));
  // Addresses count musicians from 1 and userIndex from 0, both with bots, while parameter slots
  // count from 0 without them: alice is remote/2, userIndex 1 and remoteVol_0. Bob's name holds a
  // byte that is not valid UTF-8, and its literal is split because the hex escape would otherwise
  // swallow the next b.
  rig.setRoster({oscUser("ninbot@server"), oscUser("alice@1.2.3.x", {"gtr", "vox"}), oscUser("b\xf6" "b@x", nine)});
  auto& server = rig.server();
  // Pops everything after each datagram, so a result never holds commands from an earlier step. It
  // uses EXPECT because a gtest ASSERT cannot return from a lambda that yields a value.
  const auto deliver = [&](const std::string& d) {
    EXPECT_TRUE(rig.deliver(d));
    return rig.popCommands();
  };

  // Channel addresses use the roster position directly, bots included.
  auto cmds = deliver(num("/Larkspan/remote/3/ch/1/mute", 1.0f));
  auto channel = only<larkspan::SetUserChannelStateCommand>(cmds);
  ASSERT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel[0].userIndex, 2);
  EXPECT_EQ(channel[0].channelIndex, 0);
  EXPECT_EQ(channel[0].userName, "b\xf6" "b@x"); // the raw bytes
  EXPECT_TRUE(channel[0].setMute && channel[0].mute);
  // The set flags say which fields count, so a mute message must leave the other settings of the
  // channel alone.
  EXPECT_FALSE(channel[0].setVolume || channel[0].setPan || channel[0].setSolo || channel[0].setSubscribed ||
               channel[0].setOutputChannel);
  EXPECT_TRUE(server.remoteChannelEcho[2][0][2]);

  channel = only<larkspan::SetUserChannelStateCommand>(deliver(num("/Larkspan/remote/2/ch/2/volume/db", -100.0f)));
  ASSERT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel[0].channelIndex, 2); // the engine's index of the second channel
  EXPECT_TRUE(channel[0].setVolume);
  // The bottom of the dB range is true silence: -100 dB gives exactly 0, not the 0.00001 that the
  // formula would.
  EXPECT_EQ(channel[0].volume, 0.0f);
  // Echo flags go by the channel's place in the list, here 1, and not by the engine's index, which
  // is 2.
  EXPECT_TRUE(server.remoteChannelEcho[1][1][0]);

  channel = only<larkspan::SetUserChannelStateCommand>(deliver(num("/Larkspan/remote/3/ch/9/solo", 1.0f)));
  ASSERT_EQ(channel.size(), 1u); // past the eighth: a command, no echo flag
  // The engine's index is twice the zero-based place in this roster, so the ninth channel is 8 * 2
  // = 16.
  EXPECT_EQ(channel[0].channelIndex, 16);

  channel = only<larkspan::SetUserChannelStateCommand>(deliver(num("/Larkspan/remote/1/ch/1/pan", 0.25f)));
  ASSERT_EQ(channel.size(), 1u); // the bot's channel too
  // Pan 0 to 1 spans -1 to 1: 0.25 * 2 - 1 = -0.5.
  EXPECT_EQ(channel[0].pan, -0.5f);

  // User-level addresses act on the musician's own slot; the bot has none.
  deliver(num("/Larkspan/remote/1/volume", 0.0f));
  // Slot 0 belongs to alice, so a volume sent to the bot must not land there.
  EXPECT_EQ(rig.raw("remoteVol_0"), 1.0f);
  EXPECT_FALSE(server.remoteUserEcho[0][0]);
  deliver(num("/Larkspan/remote/2/volume/db", 20.0f));
  // 20 dB would be a gain of 10; it is held to the parameter's top, 2.
  EXPECT_EQ(rig.raw("remoteVol_0"), 2.0f);
  EXPECT_TRUE(server.remoteUserEcho[1][0]);
  deliver(num("/Larkspan/remote/2/volume/db", -100.0f));
  EXPECT_EQ(rig.raw("remoteVol_0"), 0.0f);
  deliver(num("/Larkspan/remote/3/pan", 0.0f));
  EXPECT_EQ(rig.raw("remotePan_1"), -1.0f);
  EXPECT_TRUE(server.remoteUserEcho[2][1]);
  deliver(num("/Larkspan/remote/3/mute", 0.5f));
  // 0.5 already counts as on.
  EXPECT_EQ(rig.raw("remoteMute_1"), 1.0f);

  // Solo does two things: it sets the slot's parameter and also pushes a command for each channel.
  // With no slot, the bot gets neither commands nor an error.
  cmds = deliver(num("/Larkspan/remote/2/solo", 1.0f));
  EXPECT_EQ(rig.raw("remoteSolo_0"), 1.0f);
  channel = only<larkspan::SetUserChannelStateCommand>(cmds);
  ASSERT_EQ(channel.size(), 2u); // one per channel of alice
  for (const auto& c : channel)
  {
    EXPECT_EQ(c.userIndex, 1);
    EXPECT_EQ(c.userName, "alice@1.2.3.x");
    EXPECT_TRUE(c.setSolo && c.solo);
  }
  EXPECT_EQ(channel[1].channelIndex, 2);
  EXPECT_TRUE(only<larkspan::SetUserChannelStateCommand>(deliver(num("/Larkspan/remote/1/solo", 1.0f))).empty());

  // Nothing at all.
  for (const char* address :
       {"/Larkspan/remote/4/volume", "/Larkspan/remote/4/ch/1/mute", "/Larkspan/remote/0/volume",
        "/Larkspan/remote/17/volume", "/Larkspan/remote/2", "/Larkspan/remote/2/name", "/Larkspan/remote/2/ch/3/mute",
        "/Larkspan/remote/2/ch/0/mute", "/Larkspan/remote/2/ch/1", "/Larkspan/remote/2/ch/1/name",
        "/Larkspan/remote/-2/volume", "/Larkspan/remote/2/volumes"})
  {
    // Alice's volume is 0 by now, left by the -100 dB step, so a wrongly accepted 1.0 would show
    // up as 2.0.
    const float before = rig.raw("remoteVol_0");
    EXPECT_TRUE(deliver(num(address, 1.0f)).empty()) << address;
    EXPECT_EQ(rig.raw("remoteVol_0"), before) << address;
  }
  // A lenient number: " 2x" is position 2.
  deliver(num("/Larkspan/remote/ 2x/volume", 0.25f));
  EXPECT_EQ(rig.raw("remoteVol_0"), 0.5f);

  // The slot follows its musician by name when positions shift.
  rig.setRoster({oscUser("alice@1.2.3.x", {"gtr", "vox"})}, false);
  // With the bot gone alice answers to remote/1, yet her volume is still remoteVol_0.
  deliver(num("/Larkspan/remote/1/volume", 1.0f));
  EXPECT_EQ(rig.raw("remoteVol_0"), 2.0f);
}

TEST(OscInbound, ConnectTexts)
{
  struct Case
  {
    const char* text;
    const char* lastUsername;
    const char* host; // nullptr: nothing pushed
    const char* user;
  };
  // Has to outlive the table, which keeps only a pointer to its characters.
  const std::string longText(300, 'h');
  // Outer spaces and brackets around a name are stripped, a missing port becomes 2049 and an empty
  // last name becomes anonymous. Ports above 65535, IPv6 literals, an unclosed bracket, an empty
  // host, inner spaces, non-ASCII names and 300 characters push nothing.
  const Case cases[] = {
    {"  myhost  ", "mia", "myhost:2049", "mia"},
    {"myhost", "", "myhost:2049", "anonymous"},
    {"myhost:2050", "mia", "myhost:2050", "mia"},
    {"[myhost]:2051", "mia", "myhost:2051", "mia"},
    {"[myhost]", "mia", "myhost:2049", "mia"},
    {"myhost:70000", "mia", nullptr, nullptr},
    {"myhost:99999999999999999999", "mia", nullptr, nullptr},
    {"[::1]:2050", "mia", nullptr, nullptr},
    {"[::1]", "mia", nullptr, nullptr},
    {"[::1]:0", "mia", nullptr, nullptr},
    {"[myhost", "mia", nullptr, nullptr},
    {":2050", "mia", nullptr, nullptr},
    {"my host:2049", "mia", nullptr, nullptr},
    {"\xe6\x9c\x8d\xe5\x8a\xa1:2049", "mia", nullptr, nullptr},
    {"   ", "mia", nullptr, nullptr},
    {longText.c_str(), "mia", nullptr, nullptr},
  };
  OscRig rig;
  ASSERT_TRUE(rig.start());
  for (const auto& c : cases)
  {
    rig.processor->lastUsername = juce::String::fromUTF8(c.lastUsername);
    ASSERT_TRUE(rig.deliver(text("/Larkspan/session/connect", c.text))) << c.text;
    const auto connects = only<larkspan::ConnectCommand>(rig.popCommands());
    if (c.host == nullptr)
    {
      EXPECT_TRUE(connects.empty()) << c.text;
      // Also keeps the null host and user of such a row away from the string comparisons below.
      continue;
    }
    ASSERT_EQ(connects.size(), 1u) << c.text;
    EXPECT_EQ(connects[0].host, c.host);
    EXPECT_EQ(connects[0].user, c.user);
    EXPECT_EQ(connects[0].password, "");
  }
  // A string anywhere else does nothing.
  ASSERT_TRUE(rig.deliver(text("/Larkspan/session/disconnect", "1")));
  // The text "1" is not converted to a number, so it does not disconnect.
  EXPECT_TRUE(rig.popCommands().empty());
}

TEST(OscSenderFilter, SourceAndTargetTable)
{
  using sorvane::osc::checkSender;
  using sorvane::osc::SenderVerdict;
  // The first octet sits in the top byte, so 0x7f marks both loopback addresses; they differ in
  // the lower bytes to show that the whole loopback range counts.
  const uint32_t loopback = 0x7f000001, otherLoopback = 0x7f000105, lan = 0xc0a80005, otherLan = 0xc0a80006;
  struct Case
  {
    uint32_t source;
    int sourcePort;
    uint32_t target;
    SenderVerdict expected;
  };
  // A loopback source passes for either target, and any other source must equal the target. The
  // address is judged before the port: 4242 turns an allowed source into OwnFeedback, but otherLan
  // from 4242 is still Refused.
  const Case cases[] = {
    {loopback, 5000, loopback, SenderVerdict::Accepted},
    {otherLoopback, 5000, loopback, SenderVerdict::Accepted},
    {loopback, 5000, lan, SenderVerdict::Accepted},
    {lan, 5000, lan, SenderVerdict::Accepted},
    {lan, 1, lan, SenderVerdict::Accepted},
    {otherLan, 5000, lan, SenderVerdict::Refused},
    {lan, 5000, loopback, SenderVerdict::Refused},
    {0, 5000, loopback, SenderVerdict::Refused},
    {loopback, 4242, loopback, SenderVerdict::OwnFeedback},
    {lan, 4242, lan, SenderVerdict::OwnFeedback},
    {otherLan, 4242, lan, SenderVerdict::Refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkSender({c.target, 4242}, c.source, c.sourcePort), c.expected)
      << std::hex << c.source << " " << std::dec << c.sourcePort << " " << std::hex << c.target;

  uint32_t a = 0;
  // Only four full octets of 0 to 255 or the exact lowercase word localhost parse; short forms, a
  // leading space and other host names do not.
  for (const char* good : {"127.0.0.1", "localhost", "192.168.1.20", "255.255.255.255", "0.0.0.0"})
    EXPECT_TRUE(sorvane::osc::parseIpv4(good, a)) << good;
  for (const char* bad : {"", "example.org", "127.1", "1.2.3.4.5", "256.1.1.1", " 127.0.0.1", "::1", "LOCALHOST"})
    EXPECT_FALSE(sorvane::osc::parseIpv4(bad, a)) << bad;
}

TEST(OscSenderFilter, DatagramsFromTheNetworkAndFromOurOwnFeedback)
{
  // Our own feedback coming back (send port = receive port) is dropped.
  {
    OscRig rig;
    // Another process can take the free port before start binds it, so a failed attempt tries
    // again with a new one.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
      const int port = o::freeUdpPort();
      if (rig.server().start(port, "127.0.0.1", port)) break;
    }
    ASSERT_TRUE(rig.server().isRunning());
    // With the timer stopped, the single tick called by hand below is what sends the feedback.
    rig.server().getFeedbackTimer().stopTimer();
    rig.server().timerCallback();
    ASSERT_TRUE(sorvane_test::waitFor([&] { return rig.server().counters.ownFeedback.load() > 0; }));
    // The feedback is dropped by its sender before it can count as malformed or reach the ring.
    EXPECT_EQ(rig.server().counters.malformed.load(), 0u);
    EXPECT_EQ(rig.server().pendingInbound(), 0u);
  }

  const std::string lan = o::localNonLoopbackAddress();
  // The skip comes after the feedback block, which needs loopback alone and so runs on every
  // machine.
  if (lan.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  o::UdpPeer fromLan(lan.c_str());
  ASSERT_TRUE(fromLan.ok());

  // A loopback target: a sender on the machine's network address is refused.
  {
    OscRig rig;
    ASSERT_TRUE(rig.start());
    // The second argument makes the network socket the sender in place of the rig's own surface.
    ASSERT_TRUE(rig.deliver(num("/Larkspan/master/mute", 1.0f), &fromLan));
    EXPECT_EQ(rig.raw("masterMute"), 0.0f);
    EXPECT_EQ(rig.server().counters.refusedSenders.load(), 1u);
  }
  // That address as the target: it may control, and loopback still may.
  {
    OscRig rig;
    ASSERT_TRUE(rig.start(juce::String(lan)));
    ASSERT_TRUE(rig.deliver(num("/Larkspan/master/mute", 1.0f), &fromLan));
    EXPECT_EQ(rig.raw("masterMute"), 1.0f);
    ASSERT_TRUE(rig.deliver(num("/Larkspan/metro/mute", 1.0f)));
    EXPECT_EQ(rig.raw("metroMute"), 1.0f);
    EXPECT_EQ(rig.server().counters.refusedSenders.load(), 0u);
  }
}
