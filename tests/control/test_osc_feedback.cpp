// The feedback as a surface receives it over 127.0.0.1: the first tick's
// full state in order, changes only afterwards, the echo hold-back, the
// roster's names (equal-length replacements and vacated positions
// included), bots, the limits of 16 users and 8 channels, datagrams that
// fit the network, a failed write resent, and nothing non-finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/osc_rig.h"
#include "control/video_companion.h"

using sorvane_test::at;
using sorvane_test::OscRig;
using sorvane_test::oscUser;
using sorvane_test::pumpMessages;
namespace o = sorvane_test::osc;

namespace
{
// User numbers count from 1, as in the addresses, while the roster vectors in these tests count
// from 0: users[1] is remote(2, ...). The leaf brings its own leading slash.
std::string remote(int u, const std::string& leaf) { return "/Larkspan/remote/" + std::to_string(u) + leaf; }
// Channel numbers count from 1 too: channel(2, 1, "/mute") gives /Larkspan/remote/2/ch/1/mute,
// which is users[1].channels[0].
std::string channel(int u, int c, const std::string& leaf)
{
  return remote(u, "/ch/" + std::to_string(c) + leaf);
}

// Matches the meters of master, local channels, remote users and remote channels alike, since they
// share the /vu/ part. Meters are sent on each tick whether or not they moved, so tests about
// changes have to leave them out.
bool isMeter(const o::Decoded& d) { return d.address.find("/vu/") != std::string::npos; }

// Keeps the order of arrival, so tests may still check results by position after the meters are
// gone.
std::vector<o::Decoded> withoutMeters(const std::vector<o::Decoded>& all)
{
  std::vector<o::Decoded> out;
  for (const auto& d : all)
    if (!isMeter(d)) out.push_back(d);
  return out;
}

// The resize makes each name exactly the given length, padding with x or cutting. A length shorter
// than prefix plus number would cut the digits off and make names equal: "c" with length 2 works
// for the ten names c0 to c9, but not beyond.
std::vector<std::string> channelNames(int n, const std::string& prefix, size_t length)
{
  std::vector<std::string> out;
  for (int c = 0; c < n; ++c)
  {
    std::string name = prefix + std::to_string(c);
    name.resize(length, 'x');
    out.push_back(name);
  }
  return out;
}
} // namespace

TEST(OscFeedback, FirstTickSendsTheWholeStateInOrder)
{
  OscRig rig;
  // These are stored before the first tick so that the full state has to carry them; the read-outs
  // below expect the same three numbers.
  rig.processor->oscSampleRate.store(44100.0);
  rig.processor->roomBpm.store(96.0f);
  rig.processor->roomBpi.store(16);
  ASSERT_TRUE(rig.start());
  const auto first = rig.tick();
  const bool video = rig.processor->videoCompanion != nullptr;
  // The sum is 6 master and metronome parameters, 16 local ones, the metronome pan, 4 solos, 7
  // session values, 10 meters and 16 names, which makes 60. The video switch adds one when a
  // companion exists.
  ASSERT_EQ(first.size(), video ? 61u : 60u);

  // The order of sending is not the order of the address table. Parameters go first, then the
  // values held by the engine, so the metronome pan, entry 5 of the table, comes after the last
  // local mute.
  std::vector<std::string> expected = {"/Larkspan/master/volume", "/Larkspan/master/volume/db",
                                       "/Larkspan/master/mute", "/Larkspan/metro/volume",
                                       "/Larkspan/metro/volume/db", "/Larkspan/metro/mute"};
  for (int n = 1; n <= 4; ++n)
    for (const char* leaf : {"/volume", "/volume/db", "/pan", "/mute"})
      expected.push_back("/Larkspan/local/" + std::to_string(n) + leaf);
  expected.push_back("/Larkspan/metro/pan");
  for (int n = 1; n <= 4; ++n) expected.push_back("/Larkspan/local/" + std::to_string(n) + "/solo");
  for (const char* s : {"bpm", "bpi", "beat", "status", "users", "samplerate", "codec"})
    expected.push_back(std::string("/Larkspan/session/") + s);
  expected.push_back("/Larkspan/master/vu/left");
  expected.push_back("/Larkspan/master/vu/right");
  for (int n = 1; n <= 4; ++n)
  {
    expected.push_back("/Larkspan/local/" + std::to_string(n) + "/vu/left");
    expected.push_back("/Larkspan/local/" + std::to_string(n) + "/vu/right");
  }
  for (int u = 1; u <= 16; ++u) expected.push_back(remote(u, "/name"));
  if (video) expected.push_back("/Larkspan/video/active");
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(first[k].address, expected[k]) << k;

  // Types and values of the read-outs.
  const auto one = [&](const std::string& a) { return at(first, a).at(0); };
  EXPECT_EQ(one("/Larkspan/master/volume").f, 0.5f);
  EXPECT_EQ(one("/Larkspan/master/volume/db").f, 0.0f);
  // A mute goes out as a float even though its parameter is a switch, while bpi, status and users
  // are integers. A surface depends on the type tag, so a change of type matters as much as a
  // change of value.
  EXPECT_EQ(one("/Larkspan/master/mute").tag, 'f');
  EXPECT_EQ(one("/Larkspan/metro/pan").f, 0.5f);
  EXPECT_EQ(one("/Larkspan/session/bpm").f, 96.0f);
  EXPECT_EQ(one("/Larkspan/session/bpi").tag, 'i');
  EXPECT_EQ(one("/Larkspan/session/bpi").i, 16);
  EXPECT_EQ(one("/Larkspan/session/status").i, -3);
  EXPECT_EQ(one("/Larkspan/session/users").i, 0);
  EXPECT_EQ(one("/Larkspan/session/samplerate").f, 44100.0f);
  EXPECT_EQ(one("/Larkspan/session/codec").s, "Vorbis");
  EXPECT_EQ(one(remote(16, "/name")).tag, 's');
  // An unoccupied position is sent as an empty string instead of being skipped, so a surface that
  // still shows an old name clears it.
  EXPECT_EQ(one(remote(16, "/name")).s, "");

  // With nothing changing, the meters alone.
  const auto second = rig.tick();
  // Two master meters and two for each of the four local channels; with nobody in the roster there
  // are no remote ones.
  ASSERT_EQ(second.size(), 10u);
  for (const auto& d : second) EXPECT_TRUE(isMeter(d)) << d.address;

  // Changes come once.
  rig.processor->njClient->m_encoder_format.store(0x43414C46);
  // The codec and the beat both change before the same tick, so one tick must bring both, with the
  // beat ahead of the codec as in the full state.
  rig.processor->currentBeat.store(3);
  auto third = withoutMeters(rig.tick());
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].address, "/Larkspan/session/beat");
  EXPECT_EQ(third[1].s, "FLAC");
  // A format that is not recognised is still a change and is reported as text, rather than leaving
  // the previous codec name on the surface.
  rig.processor->njClient->m_encoder_format.store(0x12345678);
  third = withoutMeters(rig.tick());
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].s, "Unknown");

  // Without an engine: no status and no codec.
  OscRig bare;
  bare.processor->njClient.reset();
  ASSERT_TRUE(bare.start());
  const auto noEngine = bare.tick();
  // Exactly two messages fewer: the meters and solos still go out without an engine, and the
  // metronome pan falls back to its centre value.
  EXPECT_EQ(noEngine.size(), first.size() - 2);
  EXPECT_TRUE(at(noEngine, "/Larkspan/session/status").empty());
  EXPECT_TRUE(at(noEngine, "/Larkspan/session/codec").empty());
  EXPECT_EQ(at(noEngine, "/Larkspan/metro/pan").at(0).f, 0.5f);
}

TEST(OscFeedback, EchoHoldsBackOneTick)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  // Takes the full state out of the way, so that the ticks below show changes alone.
  rig.tick();
  ASSERT_TRUE(rig.deliver(o::message("/Larkspan/master/volume", {o::f(0.25f)})));
  auto t1 = withoutMeters(rig.tick());
  ASSERT_EQ(t1.size(), 1u);
  // The flag belongs to one address, not to the parameter behind it. Setting the volume to 0.25
  // gives a gain of 0.5, and its decibel twin reports about -6.02 at once, because no value came
  // in at that address.
  EXPECT_EQ(t1[0].address, "/Larkspan/master/volume/db");
  EXPECT_NEAR(t1[0].f, 20.0f * std::log10(0.5f), 1e-3);
  // Holding back postpones the value, it does not drop it: the first tick uses the flag up and the
  // second sends the volume, so the surface ends up with what was really stored.
  auto t2 = withoutMeters(rig.tick());
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0].address, "/Larkspan/master/volume");
  EXPECT_EQ(t2[0].f, 0.25f);
  EXPECT_TRUE(withoutMeters(rig.tick()).empty());

  // A remote user: one flag holds back both the volume and its decibels;
  // the solo is never held back.
  rig.setRoster({oscUser("alice@x", {"gtr"})});
  // The new roster brings names and values of its own; they are sent here so that they do not mix
  // with the replies to the bundle.
  rig.tick();
  ASSERT_TRUE(rig.deliver(o::bundle({o::message(remote(1, "/volume"), {o::f(0.25f)}),
                                     o::message(remote(1, "/solo"), {o::f(1.0f)}),
                                     o::message(channel(1, 1, "/mute"), {o::f(1.0f)})})));
  // Empties the command queue. The checks that follow look at the feedback alone.
  rig.popCommands();
  auto r1 = withoutMeters(rig.tick());
  EXPECT_TRUE(at(r1, remote(1, "/volume")).empty());
  EXPECT_TRUE(at(r1, remote(1, "/volume/db")).empty());
  ASSERT_EQ(at(r1, remote(1, "/solo")).size(), 1u);
  // The solo is confirmed in the very tick in which the volume of the same user, from the same
  // bundle, is still held back.
  EXPECT_EQ(at(r1, remote(1, "/solo"))[0].f, 1.0f);
  auto r2 = withoutMeters(rig.tick());
  ASSERT_EQ(at(r2, remote(1, "/volume")).size(), 1u);
  EXPECT_EQ(at(r2, remote(1, "/volume"))[0].f, 0.25f);
  ASSERT_EQ(at(r2, remote(1, "/volume/db")).size(), 1u);
  EXPECT_NEAR(at(r2, remote(1, "/volume/db"))[0].f, 20.0f * std::log10(0.5f), 1e-3);
}

TEST(OscFeedback, RemoteValuesAndNames)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  rig.tick();
  // The bot takes position 1 in the addresses but no parameter slot. Alice is therefore position 2
  // with slot 0, and bob is position 3 with slot 1. Mixing up the two numberings would move a
  // fader of the wrong musician.
  auto users = std::vector<NJClient::RemoteUserInfo>{
    oscUser("ninbot@srv", {"loop"}), oscUser("alice@1.2.3.x", {"gtr", "vox"}), oscUser("@bob", {}),
    oscUser("a@b@c"), oscUser("\xe6\x9d\x8e\xe9\x9b\xb7@x", {"\xe9\x9f\xb3"}), oscUser("ev\x01il\xff@x", {"c\x02h"})};
  users[1].channels[0].volume = 0.0f;
  users[1].channels[1].mute = true;
  users[1].channels[1].pan = 1.0f;
  // A user's meter is the loudest of the user's channels, taken per side. On the left, 0.25 and
  // 0.75 give 0.75, and the right side shows the second channel's 0.5.
  users[1].channels[0].peakL = 0.25f;
  users[1].channels[1].peakL = 0.75f;
  users[1].channels[1].peakR = 0.5f;
  rig.setRoster(users);
  rig.setRaw("remoteVol_0", 0.0f); // alice's slot
  rig.setRaw("remoteVol_1", 1.0f); // bob's
  const auto t = rig.tick();

  const auto first = [&](const std::string& a) { return at(t, a).at(0); };
  EXPECT_EQ(first(remote(1, "/name")).s, "ninbot");
  EXPECT_EQ(first(remote(2, "/name")).s, "alice");
  EXPECT_EQ(first(remote(3, "/name")).s, "@bob");
  // The cut is made at the last @, so a@b@c becomes a@b. When nothing would stand in front of it,
  // as in @bob, the name is kept whole.
  EXPECT_EQ(first(remote(4, "/name")).s, "a@b");
  EXPECT_EQ(first(remote(5, "/name")).s, "\xe6\x9d\x8e\xe9\x9b\xb7"); // the same UTF-8 bytes
  EXPECT_EQ(first(channel(5, 1, "/name")).s, "\xe9\x9f\xb3");
  // The control character becomes a space, and the byte that is not valid UTF-8 becomes the
  // replacement character U+FFFD, whose three bytes are expected here. Channel names get the same
  // treatment.
  EXPECT_EQ(first(remote(6, "/name")).s, "ev il\xef\xbf\xbd"); // shown safely
  EXPECT_EQ(first(channel(6, 1, "/name")).s, "c h");
  for (int u = 7; u <= 16; ++u) EXPECT_EQ(first(remote(u, "/name")).s, "") << u;

  // The bot has names, channel values and meters, but no user-level values.
  EXPECT_EQ(first(channel(1, 1, "/name")).s, "loop");
  EXPECT_EQ(at(t, channel(1, 1, "/volume")).size(), 1u);
  // The user-level controls stand for a parameter slot, which the bot does not have, so nothing
  // may be sent for them, not even a default.
  for (const char* leaf : {"/volume", "/volume/db", "/pan", "/mute", "/solo"})
    EXPECT_TRUE(at(t, remote(1, leaf)).empty()) << leaf;
  EXPECT_EQ(at(t, remote(1, "/vu/left")).size(), 1u);

  // Alice: her slot's parameters and her channels from the roster.
  EXPECT_EQ(first(remote(2, "/volume")).f, 0.0f);
  EXPECT_EQ(first(remote(2, "/volume/db")).f, -100.0f);
  EXPECT_EQ(first(remote(2, "/pan")).f, 0.5f);
  EXPECT_EQ(first(remote(2, "/mute")).f, 0.0f);
  EXPECT_EQ(first(remote(2, "/solo")).f, 0.0f);
  EXPECT_EQ(first(channel(2, 1, "/volume")).f, 0.0f);
  EXPECT_EQ(first(channel(2, 1, "/volume/db")).f, -100.0f);
  // A roster channel's gain uses the same scaling as a parameter: 1.0 reads 0.5 and 0 dB, and a
  // gain of 0 reads 0 and -100 dB.
  EXPECT_EQ(first(channel(2, 2, "/volume")).f, 0.5f);
  EXPECT_EQ(first(channel(2, 2, "/volume/db")).f, 0.0f);
  EXPECT_EQ(first(channel(2, 2, "/pan")).f, 1.0f);
  EXPECT_EQ(first(channel(2, 2, "/mute")).f, 1.0f);
  EXPECT_EQ(first(remote(2, "/vu/left")).f, 0.75f);
  EXPECT_EQ(first(remote(2, "/vu/right")).f, 0.5f);
  EXPECT_EQ(first(channel(2, 1, "/vu/left")).f, 0.25f);
  EXPECT_EQ(first(remote(3, "/volume")).f, 0.5f);
  EXPECT_EQ(first(remote(3, "/volume/db")).f, 0.0f);
  EXPECT_EQ(first(remote(3, "/vu/left")).f, 0.0f); // no channels

  // Then only what changes: the slot parameter and the roster's values.
  rig.setRaw("remoteMute_0", 1.0f);
  users[1].channels[0].solo = true;
  rig.setRoster(users, false);
  auto next = withoutMeters(rig.tick());
  // The names are unchanged, so the renewed roster brings none of them again. The mute comes from
  // the slot's parameter and the solo from the roster, the user's own value ahead of the
  // channel's.
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].address, remote(2, "/mute"));
  EXPECT_EQ(next[1].address, channel(2, 1, "/solo"));
}

TEST(OscFeedback, RosterChangesSendNamesAgainAndClearWhatWasVacated)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  rig.setRoster({oscUser("ann@x", {"a1"}), oscUser("ben@x", {"b1", "b2"}), oscUser("cat@x", {"c1"})});
  rig.tick();
  // Checks that things are quiet first, otherwise messages left over from the first roster could
  // pass for the effect of the change below.
  EXPECT_EQ(withoutMeters(rig.tick()).size(), 0u);

  // Three to two, and ben loses a channel.
  rig.setRoster({oscUser("ann@x", {"a1"}), oscUser("ben@x", {"b1"})});
  auto t = rig.tick();
  EXPECT_EQ(at(t, remote(1, "/name")).size(), 1u);
  EXPECT_EQ(at(t, remote(2, "/name")).size(), 1u);
  // Names are sent for all 16 positions when the roster changes, so cat's old position and those
  // never used are blanked together.
  for (int u = 3; u <= 16; ++u) EXPECT_EQ(at(t, remote(u, "/name")).at(0).s, "") << u;
  EXPECT_EQ(at(t, remote(1, "/volume")).size(), 1u); // values of remaining users again
  EXPECT_EQ(at(t, channel(2, 1, "/volume")).size(), 1u);
  // Vacated: cat's meters and channel, ben's second channel, once.
  EXPECT_EQ(at(t, remote(3, "/vu/left")).at(0).f, 0.0f);
  EXPECT_EQ(at(t, channel(3, 1, "/name")).at(0).s, "");
  EXPECT_EQ(at(t, channel(3, 1, "/vu/right")).at(0).f, 0.0f);
  EXPECT_EQ(at(t, channel(2, 2, "/name")).at(0).s, "");
  EXPECT_EQ(at(t, channel(2, 2, "/vu/left")).at(0).f, 0.0f);
  // Clearing happens once. Meters normally repeat on each tick, so a vacated one that went on
  // being sent would give a position without a user endless traffic.
  t = rig.tick();
  EXPECT_TRUE(at(t, remote(3, "/vu/left")).empty());
  EXPECT_TRUE(at(t, channel(2, 2, "/vu/left")).empty());
  EXPECT_TRUE(withoutMeters(t).empty());

  // A musician replaced by another whose names have the same lengths.
  rig.setRoster({oscUser("ann@x", {"a1"}), oscUser("bob@x", {"b9"})});
  t = rig.tick();
  // Comparing name lengths or counts would miss this swap: ben and bob, b1 and b9 have equal sizes
  // and both rosters have two users. The text itself has to be compared.
  EXPECT_EQ(at(t, remote(2, "/name")).at(0).s, "bob");
  EXPECT_EQ(at(t, channel(2, 1, "/name")).at(0).s, "b9");
  // The volume is sent although its number may be the same as before, because it now describes
  // another musician.
  EXPECT_EQ(at(t, remote(2, "/volume")).size(), 1u); // caches reset

  // Emptied: all 16 names cleared, no remote values or meters after.
  rig.setRoster({});
  t = rig.tick();
  for (int u = 1; u <= 16; ++u) EXPECT_EQ(at(t, remote(u, "/name")).at(0).s, "") << u;
  EXPECT_EQ(at(t, remote(1, "/vu/left")).at(0).f, 0.0f);
  // Back to the ten master and local meters: after the clearing tick nothing remote is left to
  // send.
  EXPECT_EQ(rig.tick().size(), 10u);
}

TEST(OscFeedback, SixteenUsersAndEightChannelsAtMost)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  std::vector<NJClient::RemoteUserInfo> users;
  // Both limits are exceeded at once: 20 users against 16 positions, and ten channels on the first
  // user against 8.
  for (int u = 0; u < 20; ++u)
    users.push_back(oscUser("user" + std::to_string(u) + "@x", channelNames(u == 0 ? 10 : 1, "c", 2)));
  users[0].channels[9].peakL = 0.9f; // the tenth channel counts for the user's meter
  rig.setRoster(users);
  auto t = rig.tick();
  // The limit applies to the addresses, not to the count, so a surface can see that more people
  // are present than it can show.
  EXPECT_EQ(at(t, "/Larkspan/session/users").at(0).i, 20);
  for (int u = 1; u <= 16; ++u) EXPECT_EQ(at(t, remote(u, "/name")).size(), 1u) << u;
  for (const auto& d : t)
  {
    EXPECT_EQ(d.address.find("/remote/17/"), std::string::npos) << d.address;
    EXPECT_EQ(d.address.find("/ch/9/"), std::string::npos) << d.address;
    if (d.address.find("/name") != std::string::npos && d.address.find("/remote/") != std::string::npos)
    {
      // All 16 positions are taken here, so an empty name would mean that an occupied position had
      // been cleared by mistake.
      EXPECT_NE(d.s, "") << d.address;
    }
  }
  EXPECT_EQ(at(t, channel(1, 8, "/name")).size(), 1u);
  EXPECT_EQ(at(t, remote(1, "/vu/left")).at(0).f, 0.9f);

  // A change past the sixteenth user resends nothing and resets nothing.
  users[18] = oscUser("someone-new@x", {"zz"});
  rig.setRoster(users);
  // Index 18 is the nineteenth user, outside the addressed positions. The roster still has 20
  // members, so the user count does not change either, and the meters are all that is left.
  t = rig.tick();
  EXPECT_TRUE(withoutMeters(t).empty());
}

TEST(OscFeedback, DatagramsFitTheNetworkWithLongNames)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  std::vector<NJClient::RemoteUserInfo> users;
  for (int u = 0; u < 16; ++u)
  {
    std::string name = "musician" + std::to_string(u);
    name.resize(100, 'm');
    users.push_back(oscUser(name + "@10.0.0.x", channelNames(8, "channel" + std::to_string(u) + "-", 100)));
  }
  rig.setRoster(users);

  std::vector<size_t> sizes;
  std::vector<o::Decoded> all;
  // Takes the place of the network write and sees each datagram as it was built. The size is
  // recorded first, so sizes.size() - 1 numbers the datagrams from 0 for the decoder. Returning
  // true reports the write as done.
  rig.server().writeFeedback = [&](const uint8_t* data, size_t size) {
    sizes.push_back(size);
    EXPECT_TRUE(o::decode(std::string((const char*)data, size), all, (int)sizes.size() - 1));
    return true;
  };
  rig.server().timerCallback();
  // The hook refers to local variables of this test, so it must be gone before they are. Removing
  // it also lets the later tick write to the real socket.
  rig.server().writeFeedback = nullptr;

  // 16 x 8 long names make about 70 KB: cut into datagrams of 1472 bytes at most.
  ASSERT_GT(sizes.size(), 40u);
  size_t total = 0;
  for (size_t k = 0; k < sizes.size(); ++k)
  {
    EXPECT_LE(sizes[k], 1472u) << k;
    // Filled until the next message (at most 148 bytes here) would not fit.
    if (k + 1 < sizes.size())
    {
      // Every datagram but the last must be larger than 1324 bytes, since a smaller one would have
      // had room for one more message. The last holds whatever remains.
      EXPECT_GT(sizes[k], 1472u - 148u) << k;
    }
    total += sizes[k];
  }
  EXPECT_GT(total, 60000u);

  // Every name arrives, whole.
  rig.server().start(rig.receivePort, "127.0.0.1", rig.surface.port());
  // The hook reported success, so a plain tick would now send the meters alone. The restart makes
  // the full state due again, and the timer is stopped so that the explicit tick is the one that
  // sends it.
  rig.server().getFeedbackTimer().stopTimer();
  int datagrams = 0;
  const auto t = rig.tick(&datagrams);
  // The same state must be cut in the same way on the real socket, and a datagram lost on the way
  // would show as a lower count.
  EXPECT_EQ((size_t)datagrams, sizes.size());
  for (int u = 1; u <= 16; ++u)
  {
    EXPECT_EQ(at(t, remote(u, "/name")).at(0).s.size(), 100u) << u;
    for (int c = 1; c <= 8; ++c) EXPECT_EQ(at(t, channel(u, c, "/name")).at(0).s.size(), 100u);
  }
}

TEST(OscFeedback, AFailedWriteIsSentAgainNextTick)
{
  OscRig rig;
  ASSERT_TRUE(rig.start());
  std::vector<NJClient::RemoteUserInfo> users;
  for (int u = 0; u < 16; ++u) users.push_back(oscUser("user" + std::to_string(u) + "@x", channelNames(8, "c", 40)));
  rig.setRoster(users);

  // Every datagram of the first tick fails: the next sends it all.
  int calls = 0;
  // Reports failure for each datagram and counts the attempts. The count also shows that the tick
  // goes on after the first failure instead of giving up.
  rig.server().writeFeedback = [&](const uint8_t*, size_t) {
    ++calls;
    return false;
  };
  rig.server().timerCallback();
  rig.server().writeFeedback = nullptr;
  ASSERT_GT(calls, 3);
  const auto full = rig.tick();
  // The highest name and the first parameter stand for both ends of the state: neither may be
  // remembered as sent when its datagram never left.
  EXPECT_EQ(at(full, remote(16, "/name")).size(), 1u);
  EXPECT_EQ(at(full, "/Larkspan/master/volume").size(), 1u);
  // Failures are counted per datagram, not per tick, so the counter has to match the number of
  // calls.
  EXPECT_EQ(rig.server().counters.feedbackWriteFailures.load(), (uint64_t)calls);

  // One failed datagram among many: only what it carried comes again.
  rig.server().start(rig.receivePort, "127.0.0.1", rig.surface.port());
  rig.server().getFeedbackTimer().stopTimer();
  std::vector<o::Decoded> lost;
  int index = 0;
  rig.server().writeFeedback = [&](const uint8_t* data, size_t size) {
    // The index rises after the comparison, so the third datagram is the one that fails. Its
    // content is decoded into lost, which tells the checks below what has to come again.
    if (index++ != 2) return true;
    EXPECT_TRUE(o::decode(std::string((const char*)data, size), lost));
    return false;
  };
  rig.server().timerCallback();
  rig.server().writeFeedback = nullptr;
  ASSERT_FALSE(lost.empty());
  const auto again = withoutMeters(rig.tick());
  // The names of the failed datagram are part of the roster: all names go
  // again; of the other values only the failed datagram's.
  for (const auto& d : lost)
    if (!isMeter(d))
    {
      // Meters are left out on both sides: they are sent again on each tick anyway, so their
      // return would prove nothing.
      EXPECT_FALSE(at(again, d.address).empty()) << d.address;
    }
  for (const auto& d : again)
  {
    const bool wasLost = !at(lost, d.address).empty();
    const bool isName = d.address.find("/name") != std::string::npos;
    // The reverse check: a master, metronome, local or session value may come again only if it was
    // in the failed datagram. Remote addresses are exempt, because sending the names again brings
    // other remote values along.
    EXPECT_TRUE(wasLost || isName || d.address.find("/remote/") != std::string::npos) << d.address;
  }
}

TEST(OscFeedback, NothingNonFiniteIsSent)
{
  OscRig rig;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each source of a float gets a bad value before the server starts: a session value, a master
  // meter, a local meter, and the peak, volume and pan of a remote channel. The first tick then
  // has to deal with them together.
  rig.processor->roomBpm.store(inf);
  rig.processor->outputPeakL.store(nan);
  rig.processor->localPeakR[2].store(-inf);
  auto user = oscUser("alice@x", {"gtr"});
  user.channels[0].peakL = nan;
  user.channels[0].volume = inf;
  user.channels[0].pan = nan;
  rig.setRoster({user});
  ASSERT_TRUE(rig.start());
  const auto t = rig.tick();
  // Without this the loop would pass on an empty result. The test leaves open whether a bad value
  // is dropped or replaced; it requires that no float arrives as NaN or infinity.
  ASSERT_FALSE(t.empty());
  for (const auto& d : t)
    if (d.tag == 'f')
    {
      EXPECT_TRUE(std::isfinite(d.f)) << d.address;
    }
}

TEST(OscFeedback, TheVideoCompanionsSwitchIsSentWhenItChanges)
{
  OscRig rig;
  // A companion on a free port whose browser never opens.
  larkspan::VideoCompanion::Options options;
  options.pageHost = "video.test";
  options.port = 0;
  options.launchBrowser = [](const juce::String&) {};
  // Put in place before the server starts, so that the first full state already includes the
  // switch, at 0.0.
  rig.processor->videoCompanion = std::make_unique<larkspan::VideoCompanion>(*rig.processor, options);
  auto& video = *rig.processor->videoCompanion;
  ASSERT_TRUE(rig.start());
  ASSERT_EQ(at(rig.tick(), "/Larkspan/video/active").at(0).f, 0.0f);

  video.activate("127.0.0.1:2049", "alice", "secret");
  pumpMessages();
  ASSERT_TRUE(video.isActive());
  auto on = withoutMeters(rig.tick());
  // Exactly one message: turning the companion on must not send the rest of the state again.
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].address, "/Larkspan/video/active");
  EXPECT_EQ(on[0].f, 1.0f);
  EXPECT_TRUE(withoutMeters(rig.tick()).empty());

  // Switched off: 0.0 once, then nothing.
  video.deactivate();
  // Messages are pumped before the tick, as after activate, so that work posted to the message
  // thread is done before the feedback reads the switch.
  pumpMessages();
  auto off = withoutMeters(rig.tick());
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].address, "/Larkspan/video/active");
  EXPECT_EQ(off[0].f, 0.0f);
  EXPECT_TRUE(withoutMeters(rig.tick()).empty());
}
