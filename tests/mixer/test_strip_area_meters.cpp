// The meter timer: peaks to levels and their ballistics, remote meters fed
// from their own musician's entry (channel-less musicians, a roster the
// area has not applied yet, a musician who left), and repaints only when
// the picture changes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "strip_area_rig.h"

using namespace sorvane_test;

namespace
{

float bitsToFloat(uint32_t bits)
{
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void setLocalPeaks(LarkspanJuceProcessor& p, float l, float r)
{
  p.localPeakL[0].store(l);
  p.localPeakR[0].store(r);
}

TEST(StripAreaMeters, PeaksBecomeLevelsWithTheirBallistics)
{
  AreaRig rig;
  auto& a = rig.area();
  VuMeter& m = a.localStrip.meter;
  const float keep = bitsToFloat(0x3E4CCCCCu); // 1 - 0.8 in single precision
  const float nan = std::nanf("");

  struct Row
  {
    const char* name;
    float peak;
    float target;
  };
  const Row targets[] = {
    {"silence", 0.0f, 0.0f},
    {"0 dB", 2.0f, 1.0f},
    {"above 0 dB", 3.5f, 1.0f},
    {"a quiet peak", 0.02f, std::pow(0.01f, 0.4f)},
    {"half", 1.0f, std::pow(0.5f, 0.4f)},
    {"negative", -1.0f, 0.0f},
    {"not a number", nan, 0.0f},
  };
  for (const auto& r : targets)
  {
    SCOPED_TRACE(r.name);
    m.levelLeft = m.levelRight = 0.0f;
    setLocalPeaks(rig.p(), r.peak, r.peak);
    a.timerCallback();
    EXPECT_FLOAT_EQ(m.targetLeft, r.target);
    EXPECT_FLOAT_EQ(m.targetRight, r.target);
    // From 0 the first step rises to 0.8 of the target.
    EXPECT_EQ(m.levelLeft, 0.8f * r.target + keep * 0.0f);
    EXPECT_FALSE(std::isnan(m.levelLeft));
  }
  EXPECT_NEAR(std::pow(0.01f, 0.4f), 0.158f, 0.001f);

  // Rising from 0.5 to a full target, then falling.
  m.levelLeft = m.levelRight = 0.5f;
  setLocalPeaks(rig.p(), 2.0f, 0.0f);
  a.timerCallback();
  EXPECT_EQ(m.levelLeft, 0.8f * 1.0f + keep * 0.5f);
  EXPECT_EQ(m.levelRight, 0.92f * 0.5f);
  const float before = m.levelLeft;
  setLocalPeaks(rig.p(), 0.0f, 0.0f);
  a.timerCallback();
  EXPECT_EQ(m.levelLeft, 0.92f * before);

  // A level at its target stays there (no flicker on a steady signal).
  m.levelLeft = std::pow(0.5f, 0.4f);
  setLocalPeaks(rig.p(), 1.0f, 1.0f);
  for (int i = 0; i < 3; ++i)
  {
    a.timerCallback();
    EXPECT_EQ(m.levelLeft, std::pow(0.5f, 0.4f));
  }

  // The master meter reads the output peaks.
  rig.p().outputPeakL.store(2.0f);
  rig.p().outputPeakR.store(1.0f);
  a.masterStrip.meter.levelLeft = a.masterStrip.meter.levelRight = 0.0f;
  a.timerCallback();
  EXPECT_FLOAT_EQ(a.masterStrip.meter.levelLeft, 0.8f);
  EXPECT_FLOAT_EQ(a.masterStrip.meter.levelRight, 0.8f * std::pow(0.5f, 0.4f));
}

Chan peaked(const char* name, int index, float l, float r)
{
  Chan c;
  c.name = name;
  c.index = index;
  c.peakL = l;
  c.peakR = r;
  return c;
}

float target(float peak) { return std::pow(std::min(0.5f * peak, 1.0f), 0.4f); }

TEST(StripAreaMeters, EveryRemoteMeterShowsItsOwnMusician)
{
  AreaRig rig;
  auto& a = rig.area();
  a.setConnectedState();
  // A channel-less musician before one with two channels, a bot between.
  const std::vector<NJClient::RemoteUserInfo> roster{
    musician("none"), musician("ninbot"),
    musician("duo", {peaked("a", 0, 0.2f, 0.4f), peaked("b", 3, 0.6f, 0.1f)}),
    musician("uno", {peaked("x", 2, 0.3f, 0.8f)})};
  rig.roster(roster);
  a.remoteStrips[1]->expandButton.onClick(); // duo's channels
  ASSERT_EQ(a.remoteStrips.size(), 5u);
  a.timerCallback();

  struct Want
  {
    float l, r;
  };
  const Want want[] = {{0, 0}, {0.6f, 0.4f}, {0.2f, 0.4f}, {0.6f, 0.1f}, {0.3f, 0.8f}};
  for (size_t i = 0; i < 5; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(a.remoteStrips[i]->meter.targetLeft, want[i].l > 0 ? target(want[i].l) : 0.0f);
    EXPECT_FLOAT_EQ(a.remoteStrips[i]->meter.targetRight, want[i].r > 0 ? target(want[i].r) : 0.0f);
  }

  // A roster the area has not applied (a control is held) in another
  // order, with new peaks: the strips still show their own musicians.
  a.remoteStrips[4]->fader.mouseDown(mouseAt(a.remoteStrips[4]->fader, {30, 40}, kLeft));
  const std::vector<NJClient::RemoteUserInfo> moved{
    musician("uno", {peaked("x", 2, 1.0f, 1.0f)}), musician("late", {peaked("z", 0, 2.0f, 2.0f)}),
    musician("duo", {peaked("b", 3, 0.5f, 0.5f), peaked("a", 0, 0.1f, 0.1f)})};
  rig.roster(moved);
  ASSERT_TRUE(a.hasPendingRoster());
  a.timerCallback();
  const Want now[] = {{0, 0}, {0.5f, 0.5f}, {0.1f, 0.1f}, {0.5f, 0.5f}, {1.0f, 1.0f}};
  for (size_t i = 0; i < 5; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(a.remoteStrips[i]->meter.targetLeft, now[i].l > 0 ? target(now[i].l) : 0.0f);
  }
  // "none" left: its meter falls, never takes someone else's level.
  EXPECT_EQ(a.remoteStrips[0]->meter.targetLeft, 0.0f);

  // While not connected the remote meters are left alone.
  a.remoteStrips[4]->fader.mouseUp(mouseAt(a.remoteStrips[4]->fader, {30, 40}, kLeft));
  a.timerCallback();
  a.connected = false;
  const float held = a.remoteStrips[0]->meter.levelLeft;
  a.timerCallback();
  EXPECT_EQ(a.remoteStrips[0]->meter.levelLeft, held);
}

TEST(StripAreaMeters, AMeterIsRepaintedOnlyWhenItsPictureChanges)
{
  AreaRig rig;
  auto& a = rig.area();
  a.setConnectedState();
  a.setVisible(true);
  rig.roster({musician("uno", {peaked("x", 0, 0.0f, 0.0f)})});
  VuMeter& m = a.remoteStrips[0]->meter;
  ASSERT_GT(m.getHeight(), 100);
  auto& probe = RepaintProbe::attach(m);

  a.timerCallback(); // silence stays silent
  EXPECT_EQ(probe.repaints, 0);

  publishRoster(rig.p(), {musician("uno", {peaked("x", 0, 2.0f, 2.0f)})});
  a.timerCallback();
  EXPECT_EQ(probe.repaints, 1);
  // A steady peak settles; once the lit segments stop changing, no repaint.
  int quiet = 0;
  for (int i = 0; i < 40; ++i)
  {
    const int before = probe.repaints;
    a.timerCallback();
    quiet = probe.repaints == before ? quiet + 1 : 0;
  }
  EXPECT_GE(quiet, 30);
  // Falling to silence repaints on the way down, then stops.
  publishRoster(rig.p(), {musician("uno", {peaked("x", 0, 0.0f, 0.0f)})});
  const int falling = probe.repaints;
  for (int i = 0; i < 200; ++i)
    a.timerCallback();
  EXPECT_GT(probe.repaints, falling);
  EXPECT_EQ(m.litSegments(m.levelLeft), 0);
  const int settled = probe.repaints;
  a.timerCallback();
  EXPECT_EQ(probe.repaints, settled);
}

} // namespace
