// Local channels: records, get/set round trips, solo flag, deletion and the
// peak read-outs.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/njclient.h"
#include "net/mpb.h"
#include "support/ninjam_server.h"
#include "support/session_driver.h"

namespace
{

// Exercises the client's local channel calls and what they leave behind in the records, the solo
// flags and the per-channel mirrors. In the fixture tests no server or audio device runs: setters
// change the records at once, while the mirrors catch up only when audioPass() runs a callback, so
// tests that look at mirrors or peaks must call it first. The closing test builds its own client
// and joins a server, with separate drivers for the session and the audio, to follow a channel
// from setup to upload.
class LocalChannelsTest : public ::testing::Test
{
protected:
  std::unique_ptr<NJClient> c = std::make_unique<NJClient>();

  // Begins and ends a callback with no samples in between. That is enough to carry pending channel
  // changes into m_locchan_mirror, and it leaves peak values written by a test alone.
  void audioPass()
  {
    c->audioCallbackBegin(48000);
    c->audioCallbackEnd();
  }
  // Each value in this call follows its own set flag. Only the solo pair is flagged, so volume,
  // pan and mute keep their values; a missing channel is created on the way.
  void soloOnly(int ch, bool solo) { c->SetLocalChannelMonitoring(ch, false, 0, false, 0, false, false, true, solo); }
};

TEST_F(LocalChannelsTest, InfoRoundTripAndPartialChanges)
{
  // Source and output combine a high bit with a small number (0x400 | 4 is 1028), so a getter that
  // dropped the upper bits would fail below.
  c->SetLocalChannelInfo(2, "bass", true, 0x400 | 4, true, 128, true, true, true, 0x400 | 1, true, 0x4);
  int srcch = -1, bitrate = -1, outch = -1, flags = -1;
  bool bcast = false;
  EXPECT_STREQ(c->GetLocalChannelInfo(2, &srcch, &bitrate, &bcast, &outch, &flags), "bass");
  EXPECT_EQ(srcch, 0x400 | 4);
  EXPECT_EQ(bitrate, 128);
  EXPECT_TRUE(bcast);
  EXPECT_EQ(outch, 0x400 | 1);
  EXPECT_EQ(flags, 0x4);

  // Null name and clear set flags leave everything as it is.
  c->SetLocalChannelInfo(2, nullptr, false, 9, false, 9, true, false);
  EXPECT_STREQ(c->GetLocalChannelInfo(2, &srcch, &bitrate, &bcast, nullptr, nullptr), "bass");
  EXPECT_EQ(srcch, 0x400 | 4);
  EXPECT_EQ(bitrate, 128);
  // Broadcast was the one flagged pair in that call, so it alone changed; the 9s for source and
  // bitrate were ignored.
  EXPECT_FALSE(bcast);

  c->SetLocalChannelInfo(2, "", false, 0, false, 0, false, false);
  EXPECT_STREQ(c->GetLocalChannelInfo(2, nullptr, nullptr, nullptr), "");
  // Null means that channel 3 has no record, so callers must check the pointer before reading the
  // name.
  EXPECT_EQ(c->GetLocalChannelInfo(3, &srcch, nullptr, nullptr), nullptr);
}

TEST_F(LocalChannelsTest, MonitoringOnAMissingChannelCreatesItWithDefaults)
{
  // Start values that differ from the defaults, so an output that is written by mistake, or not
  // written when it should be, shows up.
  float vol = 9, pan = 9;
  bool mute = true, solo = true;
  EXPECT_EQ(c->GetLocalChannelMonitoring(0, &vol, &pan, &mute, &solo), -1);
  EXPECT_EQ(vol, 9.0f); // untouched
  EXPECT_TRUE(mute);

  // Only the volume is flagged. The other values read back below are therefore the defaults of a
  // new record.
  c->SetLocalChannelMonitoring(0, true, 0.5f, false, 0, false, false, false, false);
  EXPECT_EQ(c->GetLocalChannelMonitoring(0, &vol, &pan, &mute, &solo), 0);
  EXPECT_EQ(vol, 0.5f);
  EXPECT_EQ(pan, 0.0f);
  EXPECT_FALSE(mute);
  EXPECT_FALSE(solo);
  int bitrate = 0, outch = -1, srcch = -1;
  bool bcast = true;
  EXPECT_STREQ(c->GetLocalChannelInfo(0, &srcch, &bitrate, &bcast, &outch), "");
  EXPECT_EQ(bitrate, 64);
  EXPECT_EQ(outch, 0);
  EXPECT_EQ(srcch, 0);
  EXPECT_FALSE(bcast);

  audioPass();
  const auto& m = c->m_locchan_mirror[0];
  EXPECT_TRUE(m.active);
  EXPECT_EQ(m.outch, 0); // the record's output, not the empty mirror's -1
  EXPECT_EQ(m.bitrate, 64);
  EXPECT_EQ(m.volume, 0.5f);
  // All outputs may be null; the return value alone then tells whether the channel exists.
  EXPECT_EQ(c->GetLocalChannelMonitoring(0, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(LocalChannelsTest, EnumerationFollowsCreationOrder)
{
  c->SetLocalChannelInfo(3, "c", false, 0, false, 0, false, false);
  c->SetLocalChannelInfo(1, "a", false, 0, false, 0, false, false);
  // A monitoring call creates a record just as an info call does, and takes the next place in the
  // order.
  c->SetLocalChannelMonitoring(7, false, 0, false, 0, false, false, false, false);
  EXPECT_EQ(c->EnumLocalChannels(0), 3);
  EXPECT_EQ(c->EnumLocalChannels(1), 1);
  EXPECT_EQ(c->EnumLocalChannels(2), 7);
  // Positions outside the list give -1, which is how a caller's loop finds the end.
  EXPECT_EQ(c->EnumLocalChannels(3), -1);
  EXPECT_EQ(c->EnumLocalChannels(-1), -1);
  c->DeleteLocalChannel(3);
  // Deletion closes the gap: 3, 1, 7 becomes 1, 7. A loop that deletes while it counts upwards
  // would skip a channel.
  EXPECT_EQ(c->EnumLocalChannels(0), 1);
  EXPECT_EQ(c->EnumLocalChannels(1), 7);
  c->DeleteLocalChannel(3); // already gone
  c->DeleteLocalChannel(99);
  EXPECT_EQ(c->EnumLocalChannels(2), -1);
}

TEST_F(LocalChannelsTest, LocalSoloBitFollowsSoloedChannels)
{
  soloOnly(0, true);
  soloOnly(1, true);
  // Both soloed channels share the one bit of value 2, so it may be cleared only when the last of
  // them goes.
  EXPECT_EQ(c->m_solo_flags, 2);
  soloOnly(0, false);
  EXPECT_EQ(c->m_solo_flags, 2);
  c->DeleteLocalChannel(1); // the last soloed channel leaves
  EXPECT_EQ(c->m_solo_flags, 0);
  soloOnly(0, true);
  c->m_solo_flags = c->m_solo_flags | 1; // a remote solo is not touched
  // The flags go from 3 to 1: dropping the last local solo clears 2 and keeps 1.
  soloOnly(0, false);
  EXPECT_EQ(c->m_solo_flags, 1);
}

TEST_F(LocalChannelsTest, ChannelsBeyondTheMirrorsAreKeptButNotPlayed)
{
  c->SetLocalChannelInfo(32, "far", true, 1, false, 0, true, true);
  EXPECT_STREQ(c->GetLocalChannelInfo(32, nullptr, nullptr, nullptr), "far");
  audioPass();
  // An index wrapped or clamped into the table would turn one of these active.
  for (int i = 0; i < MAX_LOCAL_CHANNELS; i++) EXPECT_FALSE(c->m_locchan_mirror[i].active) << i;
  EXPECT_EQ(c->GetLocalChannelPeak(32), 0.0f);
  c->DeleteLocalChannel(32);
  EXPECT_EQ(c->EnumLocalChannels(0), -1);
}

TEST_F(LocalChannelsTest, ProcessorRoundTrip)
{
  // The unary plus turns the lambda into a plain function pointer, which can then be cast and
  // compared below.
  auto fn = +[](float* buf, int len, void*) {
    for (int i = 0; i < len; i++) buf[i] *= 2.0f;
  };
  int inst = 0;
  void *f = reinterpret_cast<void*>(1), *in = reinterpret_cast<void*>(1);
  // The channel does not exist yet. Unlike the monitoring getter, this one overwrites its outputs,
  // here with null.
  c->GetLocalChannelProcessor(0, &f, &in);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(in, nullptr);
  c->SetLocalChannelInfo(0, "p", false, 0, false, 0, false, false);
  c->SetLocalChannelProcessor(0, fn, &inst);
  c->GetLocalChannelProcessor(0, &f, &in);
  EXPECT_EQ(f, reinterpret_cast<void*>(fn));
  EXPECT_EQ(in, &inst);
}

TEST_F(LocalChannelsTest, PeakReadOuts)
{
  c->SetLocalChannelInfo(1, "m", false, 0, false, 0, false, false);
  // Writing the mirror directly works because no audio thread runs in this test.
  auto& m = c->m_locchan_mirror[1];
  m.peakL = 0.5f;
  m.peakR = 0.25f;
  EXPECT_EQ(c->GetLocalChannelPeak(1, 0), 0.0f); // mirror not active yet
  audioPass();
  struct Case
  {
    int ch, which;
    float expect;
  };
  // Selector 0 reads left, 1 reads right, and other values give the mean: (0.5 + 0.25) / 2 =
  // 0.375. A channel without a record or outside the table reads 0.
  const Case cases[] = {{1, 0, 0.5f}, {1, 1, 0.25f}, {1, 2, 0.375f}, {1, -1, 0.375f},
                        {0, 0, 0.0f}, {-1, 0, 0.0f}, {32, 1, 0.0f}};
  for (const Case& cs : cases) EXPECT_EQ(c->GetLocalChannelPeak(cs.ch, cs.which), cs.expect) << cs.ch << "/" << cs.which;

  c->m_output_peak_l = 0.75;
  c->m_output_peak_r = 0.25;
  EXPECT_EQ(c->GetOutputPeak(0), 0.75f);
  EXPECT_EQ(c->GetOutputPeak(1), 0.25f);
  EXPECT_EQ(c->GetOutputPeak(5), 0.5f);

  // After deletion the read-out reports 0 even though the last peaks stay.
  c->DeleteLocalChannel(1);
  // The mirror turns inactive only in this pass, and it is that state, not a cleared peak, that
  // makes the read-out 0.
  audioPass();
  EXPECT_EQ(m.peakL, 0.5f);
  EXPECT_EQ(c->GetLocalChannelPeak(1, 0), 0.0f);
}

// Commands made while disconnected (the listen-only visit's deletions, a
// user fiddling with the monitor) fill the update ring before any audio
// callback runs; the channel the connection then sets up must still go on
// the air.
TEST(LocalChannelsThreadTest, ChannelSetUpWhileDisconnectedIsBroadcastOnceConnected)
{
  sorvane_test::NinjamServer::Options o;
  o.auth = sorvane_test::NinjamServer::Auth::AcceptAll;
  o.bpm = 240;
  o.bpi = 2; // half-second intervals
  sorvane_test::NinjamServer server(o);
  ASSERT_TRUE(server.ok());

  auto c = std::make_unique<NJClient>();
  c->SetMaxAudioBlockSize(512);
  for (int ch = 4; ch >= 0; ch--) c->DeleteLocalChannel(ch);
  // No callback drains the ring during these calls, so the 40 updates pile up behind the
  // deletions.
  for (int i = 0; i < 40; i++) c->SetLocalChannelMonitoring(1, true, 0.02f * i, false, 0, false, false, false, false);
  c->DeleteLocalChannel(1);
  c->SetLocalChannelInfo(0, "main", true, 0, true, 64, true, true);
  c->SetLocalChannelMonitoring(0, true, 1.0f, true, 0.0f, true, false, true, false);
  // Without an overflow the rest of the test would pass without trying the resync path.
  ASSERT_NE(c->m_locchan_resync_mask, 0u); // the ring did overflow

  sorvane_test::SessionDriver driver(c.get());
  sorvane_test::AudioDriver audio(c.get(), 48000, 256);
  audio.SetGenerator([](float** in, int nch, int frames, int64_t pos) {
    for (int k = 0; k < nch; k++)
      for (int i = 0; i < frames; i++) in[k][i] = 0.25f * (float)std::sin(0.05 * (double)(pos + i));
  });
  c->Connect(server.address().c_str(), "me", "");
  ASSERT_TRUE(driver.PumpUntil([&] { return c->GetStatus() == 0; }));
  const int id = server.ClientIds().at(0);
  driver.Start();
  audio.Start(0);
  EXPECT_TRUE(driver.WaitFor(
    [&] {
      // Audio is running by now, so the state is read through a snapshot instead of from the
      // mirror itself.
      NJClient::LocalChannelMirrorSnapshot m;
      return c->GetLocalChannelMirrorSnapshot(0, &m) && m.active && m.bcast && m.bcast_active;
    },
    5000));
  EXPECT_TRUE(server.WaitUntil([&] { return server.CountReceived(id, MESSAGE_CLIENT_UPLOAD_INTERVAL_BEGIN) >= 1; },
                               10000));
  audio.Stop();
  driver.Stop();
  NJClient::LocalChannelMirrorSnapshot m1;
  // Channel 1 was changed many times and then deleted around the overflow; the resync must not
  // leave it active.
  ASSERT_TRUE(c->GetLocalChannelMirrorSnapshot(1, &m1));
  EXPECT_FALSE(m1.active);
  c->m_cached_status = -3;
  c->Disconnect();
}

} // namespace
