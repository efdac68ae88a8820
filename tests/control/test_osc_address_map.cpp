// The address table and its two conversions on a real processor: what an
// incoming value does to each kind of entry, what the feedback reads back,
// values outside the ranges, NaN and infinity, and the engine missing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "control/osc_rig.h"

using sorvane_test::OscRig;

namespace
{
// Gives -1 for an address the table does not hold. Callers here pass the result on as an array
// index into echoFlag, so a new test should use an address known to be present or assert the index
// first.
int indexOf(OscRig& rig, const char* address) { return rig.server().addressMap.indexOf(address); }
} // namespace

// The 27 controllable entries come first: 3 for master, 4 for the metronome and 5 for each of four
// local channels. The 17 read-only ones follow: 7 session values, 2 master meters and 8 local
// meters. Adding an entry shifts the positions behind it, so the counts and the rows below must
// move together.
TEST(OscAddressMap, TableShape)
{
  OscRig rig;
  const auto& map = rig.server().addressMap;
  ASSERT_EQ(map.entries.size(), 44u);
  EXPECT_EQ(map.controllableCount, 27);

  std::set<juce::String> seen;
  for (int i = 0; i < (int)map.entries.size(); ++i)
  {
    const auto& e = map.entries[(size_t)i];
    EXPECT_TRUE(seen.insert(e.address).second) << e.address;
    // The lookup has to lead back to the very position it came from. A repeated address would fail
    // here as well as in the set above, because a lookup can return one position at most.
    EXPECT_EQ(map.indexOf(e.address), i) << e.address;
    EXPECT_EQ(e.kind == OscParamKind::ReadOnly, i >= 27) << e.address;
    const bool bound = e.kind == OscParamKind::FloatParam || e.kind == OscParamKind::BoolParam;
    // This holds in both directions: a float or bool entry names a parameter, and an entry of
    // another kind leaves the id empty. The metronome pan and the local solos are controllable yet
    // have no id, since they go to the engine instead.
    EXPECT_EQ(bound, e.paramId.isNotEmpty()) << e.address;
    if (bound)
    {
      EXPECT_NE(rig.processor->parameters.getParameter(e.paramId), nullptr) << e.paramId;
    }
    EXPECT_EQ(e.address.startsWith("/Larkspan/local/"), e.channel >= 0) << e.address;
  }

  struct Row
  {
    int position;
    const char* address;
    OscParamKind kind;
    const char* paramId;
    int channel;
    bool db, pan;
  };
  // Addresses count local channels from 1, while the channel field and the parameter ids count
  // from 0. So /local/3/pan has channel 2 and id localPan_2, at position 19 = 7 + 2 * 5 + 2: seven
  // entries ahead of the locals, two full channels, then volume and decibels.
  const Row rows[] = {
    {0, "/Larkspan/master/volume", OscParamKind::FloatParam, "masterVol", -1, false, false},
    {1, "/Larkspan/master/volume/db", OscParamKind::FloatParam, "masterVol", -1, true, false},
    {5, "/Larkspan/metro/pan", OscParamKind::MetronomePan, "", -1, false, true},
    {6, "/Larkspan/metro/mute", OscParamKind::BoolParam, "metroMute", -1, false, false},
    {7, "/Larkspan/local/1/volume", OscParamKind::FloatParam, "localVol_0", 0, false, false},
    {19, "/Larkspan/local/3/pan", OscParamKind::FloatParam, "localPan_2", 2, false, true},
    {26, "/Larkspan/local/4/solo", OscParamKind::LocalSolo, "", 3, false, false},
    {27, "/Larkspan/session/bpm", OscParamKind::ReadOnly, "", -1, false, false},
    {32, "/Larkspan/session/codec", OscParamKind::ReadOnly, "", -1, false, false},
    {34, "/Larkspan/master/vu/left", OscParamKind::ReadOnly, "", -1, false, false},
    {43, "/Larkspan/local/4/vu/right", OscParamKind::ReadOnly, "", 3, false, false},
  };
  for (const auto& r : rows)
  {
    const auto& e = map.entries[(size_t)r.position];
    EXPECT_EQ(e.address, r.address);
    EXPECT_EQ(e.kind, r.kind) << r.address;
    EXPECT_EQ(e.paramId, r.paramId) << r.address;
    EXPECT_EQ(e.channel, r.channel) << r.address;
    EXPECT_EQ(e.isDb, r.db) << r.address;
    EXPECT_EQ(e.isPan, r.pan) << r.address;
  }

  // Lookup is an exact, case-sensitive text match: no wildcard, no trailing slash, no leading zero
  // in a channel number, and channels 1 to 4 alone. Remote users and session commands are not part
  // of this table.
  for (const char* absent : {"/Larkspan/local/5/volume", "/Larkspan/local/0/volume", "/Larkspan/local/01/volume",
                             "/Larkspan/Master/Volume", "/larkspan/master/volume", "/Larkspan/master/*",
                             "/Larkspan/master/volume/", "/Larkspan/remote/1/volume", "/Larkspan/session/connect"})
    EXPECT_EQ(map.indexOf(absent), -1) << absent;
}

TEST(OscAddressMap, IncomingValuesSetTheirParameter)
{
  struct Case
  {
    const char* address;
    float value;
    const char* paramId;
    float expectedRaw;
  };
  // Volumes move in steps of 0.01: +6 dB (about 1.995) lands on 2.0.
  const float plus6 = 2.0f;
  // A plain volume of 0 to 1 spans gains 0 to 2, so 0.5 gives 1.0, and 1.7 is limited to 1 before
  // it gives 2.0. Pan is stretched from 0..1 to -1..1, so 0.25 gives 2 * 0.25 - 1 = -0.5. For
  // decibels, -6 is a gain of about 0.501, which the 0.01 step turns into 0.5. A mute switches on
  // from 0.5 upwards, with 0.5 itself included.
  const Case cases[] = {
    {"/Larkspan/master/volume", 0.5f, "masterVol", 1.0f},
    {"/Larkspan/master/volume", 1.7f, "masterVol", 2.0f},
    {"/Larkspan/master/volume", -3.0f, "masterVol", 0.0f},
    {"/Larkspan/master/volume/db", 12.0f, "masterVol", plus6},
    {"/Larkspan/master/volume/db", 0.0f, "masterVol", 1.0f},
    {"/Larkspan/master/volume/db", -100.0f, "masterVol", 0.0f},
    {"/Larkspan/master/volume/db", -250.0f, "masterVol", 0.0f},
    {"/Larkspan/metro/volume/db", -6.0f, "metroVol", 0.5f},
    {"/Larkspan/local/3/pan", 0.25f, "localPan_2", -0.5f},
    {"/Larkspan/local/1/pan", 7.0f, "localPan_0", 1.0f},
    {"/Larkspan/metro/mute", 0.49f, "metroMute", 0.0f},
    {"/Larkspan/metro/mute", 0.5f, "metroMute", 1.0f},
    {"/Larkspan/local/2/mute", 3.0f, "localMute_1", 1.0f},
  };
  for (const auto& c : cases)
  {
    // A new rig per case keeps the echo flag and the parameter from carrying over. Several cases
    // write masterVol in a row, and a value left by the one before could hide an entry that does
    // nothing.
    OscRig rig;
    const int index = indexOf(rig, c.address);
    ASSERT_GE(index, 0) << c.address;
    rig.server().applyEntryValue(index, c.value);
    EXPECT_NEAR(rig.raw(c.paramId), c.expectedRaw, 1e-4) << c.address << " " << c.value;
    // The flag is raised for limited values too, such as -3.0 or -250 dB: what counts is that a
    // value was accepted, not that it was in range.
    EXPECT_TRUE(rig.server().echoFlag[index]) << c.address;
  }
}

TEST(OscAddressMap, ReadOutsInOscScaling)
{
  OscRig rig;
  auto& server = rig.server();
  const int db = indexOf(rig, "/Larkspan/master/volume/db");
  const int vol = indexOf(rig, "/Larkspan/master/volume");
  struct Case
  {
    float gain, expectedDb, expectedNormalised;
  };
  // The plain read-out is half the gain, so 2.0 reads 1.0 while its decibel twin reads about 6.02.
  // Silence has no finite logarithm and reads -100. A gain of 0.0001 would be -80 dB by the
  // formula but is expected at -100 as well.
  for (const Case& c : {Case{0.0f, -100.0f, 0.0f}, Case{0.0001f, -100.0f, 0.0f}, Case{1.0f, 0.0f, 0.5f},
                        Case{2.0f, 20.0f * std::log10(2.0f), 1.0f}})
  {
    rig.setRaw("masterVol", c.gain);
    EXPECT_NEAR(server.getCurrentValue(db), c.expectedDb, 1e-3) << c.gain;
    EXPECT_NEAR(server.getCurrentValue(vol), c.expectedNormalised, 1e-4) << c.gain;
  }

  const int pan = indexOf(rig, "/Larkspan/local/3/pan");
  // A round trip through both conversions: 0.25 is stored as -0.5 and read back as (-0.5 + 1) / 2
  // = 0.25.
  server.applyEntryValue(pan, 0.25f);
  EXPECT_NEAR(server.getCurrentValue(pan), 0.25f, 1e-4);
  const int mute = indexOf(rig, "/Larkspan/master/mute");
  server.applyEntryValue(mute, 1.0f);
  EXPECT_EQ(server.getCurrentValue(mute), 1.0f);
}

TEST(OscAddressMap, NonFiniteValuesChangeNothing)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf})
    for (const char* address : {"/Larkspan/master/volume", "/Larkspan/master/volume/db", "/Larkspan/metro/pan",
                                "/Larkspan/local/1/pan", "/Larkspan/local/1/solo"})
    {
      OscRig rig;
      const int index = indexOf(rig, address);
      const float masterBefore = rig.raw("masterVol");
      const float panBefore = rig.raw("localPan_0");
      // An off-centre value makes a stray write visible. Had the pan been left in the middle, a
      // handler that turned NaN into centre would pass unnoticed.
      rig.processor->njClient->m_metro_pan.store(0.25f);
      rig.server().applyEntryValue(index, bad);
      EXPECT_EQ(rig.raw("masterVol"), masterBefore) << address;
      EXPECT_EQ(rig.raw("localPan_0"), panBefore) << address;
      EXPECT_EQ(rig.processor->njClient->m_metro_pan.load(), 0.25f) << address;
      // A refused value must not raise the flag, or the feedback would hold back a tick for a
      // change that never happened.
      EXPECT_FALSE(rig.server().echoFlag[index]) << address;
      EXPECT_TRUE(rig.popCommands().empty()) << address;
    }
}

TEST(OscAddressMap, MetronomePanAndLocalSoloGoToTheEngine)
{
  OscRig rig;
  auto& server = rig.server();
  const int metroPan = indexOf(rig, "/Larkspan/metro/pan");
  server.applyEntryValue(metroPan, 1.0f);
  EXPECT_EQ(rig.processor->njClient->m_metro_pan.load(), 1.0f);
  server.applyEntryValue(metroPan, 0.25f);
  // The engine keeps pan as -1..1, so the same stretch applies as for a parameter, but the value
  // is written straight into the engine and no parameter takes part.
  EXPECT_EQ(rig.processor->njClient->m_metro_pan.load(), -0.5f);
  EXPECT_EQ(server.getCurrentValue(metroPan), 0.25f);

  const int solo2 = indexOf(rig, "/Larkspan/local/2/solo");
  server.applyEntryValue(solo2, 1.0f);
  const auto commands = rig.popCommands();
  ASSERT_EQ(commands.size(), 1u);
  const auto* c = std::get_if<larkspan::SetLocalChannelMonitoringCommand>(&commands[0]);
  ASSERT_NE(c, nullptr);
  // The command carries the zero-based channel, so address 2 becomes 1. Its set flags say which
  // fields count; with solo alone set, the volume, pan and mute it also carries are to be ignored.
  EXPECT_EQ(c->channel, 1);
  EXPECT_TRUE(c->setSolo);
  EXPECT_TRUE(c->solo);
  EXPECT_FALSE(c->setVolume || c->setPan || c->setMute);

  // The read-out is the engine's own flag; a channel it lacks reads 0.
  EXPECT_EQ(server.getCurrentValue(solo2), 0.0f);
  // The test took the command off the queue without running it, so the engine's flag is set by
  // hand. The last two arguments switch solo on, and the earlier false flags leave volume, pan and
  // mute alone.
  rig.processor->njClient->SetLocalChannelMonitoring(1, false, 0, false, 0, false, false, true, true);
  EXPECT_EQ(server.getCurrentValue(solo2), 1.0f);

  // A read-only address takes any value and changes nothing but its flag.
  const int bpm = indexOf(rig, "/Larkspan/session/bpm");
  server.applyEntryValue(bpm, 140.0f);
  EXPECT_TRUE(server.echoFlag[bpm]);
  EXPECT_TRUE(rig.popCommands().empty());
}

TEST(OscAddressMap, WithoutAnEngine)
{
  OscRig rig;
  rig.processor->njClient.reset();
  auto& server = rig.server();
  const int metroPan = indexOf(rig, "/Larkspan/metro/pan");
  server.applyEntryValue(metroPan, 1.0f);
  // With no engine to hold the pan, the value just sent is lost and the read-out falls back to the
  // centre, 0.5, rather than echoing 1.0.
  EXPECT_EQ(server.getCurrentValue(metroPan), 0.5f);
  const int solo = indexOf(rig, "/Larkspan/local/1/solo");
  EXPECT_EQ(server.getCurrentValue(solo), 0.0f);
  server.applyEntryValue(solo, 1.0f);
  EXPECT_EQ(rig.popCommands().size(), 1u); // still a command
}
