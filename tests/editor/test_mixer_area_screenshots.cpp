// The mixer area in the window, at 100, 150 and 200 %: the lobby; a room
// with 0, 1, 5 and 20 musicians (a bot, a hostile name, an expanded
// three-channel musician); the listen card connecting and live with 1, 5
// and 20 chips. PNGs go to <build>/screenshots/mixer_area_*; pixels are
// checked where the layout puts surfaces, never on text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "editor_test_rig.h"

using namespace sorvane_test;

namespace
{

// The area's top left in the window (the connection bar is 52 px high).
constexpr int kAreaY = 52;

struct Scale
{
  float scale;
  const char* name;
};
constexpr Scale kScales[] = {{1.0f, "100"}, {1.5f, "150"}, {2.0f, "200"}};

std::vector<NJClient::RemoteUserInfo> musicians(int n)
{
  std::vector<NJClient::RemoteUserInfo> users;
  if (n == 0) return users;
  users.push_back(rosterUser("ninbot@127.0.0.1"));
  if (n >= 1) users.push_back(rosterUser("trio@47.11.22.x", 0.6f, 3));
  if (n >= 2) users.push_back(rosterUser("\x01\xe2\x80\xae" "evil\x1b[0m\xe4\xb8@1.2.3.x", 0.3f));
  for (int i = 2; i < n; ++i)
    users.push_back(rosterUser(("\xe4\xb9\x90\xe6\x89\x8b" + std::to_string(i) + "@10.0.0.x").c_str(),
                               0.1f * float(i % 10), 1 + i % 2));
  const char* names[] = {"\xe5\x90\x89\xe4\xbb\x96", "\xe4\xba\xba\xe5\xa3\xb0", "Keys"}; // 吉他, 人声
  for (auto& u : users)
    for (size_t c = 0; c < u.channels.size(); ++c)
    {
      auto& ch = u.channels[c];
      ch.subscribed = true;
      ch.codec = c == 1 ? 0x43414C46u : 0x7647474Fu;
      std::strcpy(ch.name, names[c % 3]);
      ch.nameLen = (int)std::strlen(ch.name);
    }
  return users;
}

juce::Colour pixel(const juce::Image& image, float scale, int x, int y)
{
  return image.getPixelAt(juce::roundToInt(float(x) * scale + scale * 0.5f),
                          juce::roundToInt(float(y + kAreaY) * scale + scale * 0.5f));
}

bool near(juce::Colour a, juce::Colour b, int tolerance = 8)
{
  auto d = [](int x, int y) { return std::abs(x - y); };
  return d(a.getRed(), b.getRed()) <= tolerance && d(a.getGreen(), b.getGreen()) <= tolerance &&
         d(a.getBlue(), b.getBlue()) <= tolerance;
}

TEST(MixerAreaScreenshots, LobbyRoomAndListenCardAtEveryScale)
{
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
  for (const auto& sc : kScales)
  {
    SCOPED_TRACE(sc.name);
    // ---- the lobby ----
    {
      EditorRig rig;
      rig.processor->scaleFactor = sc.scale;
      auto& e = rig.open();
      rig.showOnDesktop();
      const auto image = snapshot(e);
      // The card's fill left of the buttons, the first button's body.
      EXPECT_TRUE(near(pixel(image, sc.scale, 177, 230), juce::Colour(0xff11151f)));
      EXPECT_TRUE(near(pixel(image, sc.scale, 196, 244), juce::Colour(0xfff59e0b)));
      EXPECT_TRUE(writeScreenshot(e, juce::String("mixer_area_lobby_") + sc.name));
    }

    // ---- a room ----
    for (const int n : {0, 1, 5, 20})
    {
      SCOPED_TRACE(n);
      EditorRig rig;
      rig.processor->scaleFactor = sc.scale;
      rig.setStatus(0);
      rig.setRoster(musicians(n));
      auto& e = rig.open();
      auto& area = e.channelStripArea;
      ASSERT_TRUE(area.connected);
      if (n >= 1) area.remoteStrips[0]->expandButton.onClick(); // trio's three channels
      rig.processor->outputPeakL.store(0.9f);
      rig.processor->outputPeakR.store(0.7f);
      for (int i = 0; i < 5; ++i)
        area.timerCallback();
      rig.tick();
      rig.showOnDesktop();
      const auto image = snapshot(e);
      if (n == 0)
      {
        EXPECT_TRUE(area.remoteStrips.empty());
        EXPECT_TRUE(near(pixel(image, sc.scale, 400, 300), juce::Colour(0xff080a0f)));
      }
      else
      {
        // Strips at 122 px steps from the viewport's left (136, 32): the
        // parent, its three channels, then the next musician.
        ASSERT_GE(area.remoteStrips.size(), 4u);
        EXPECT_EQ(area.remoteStrips[3]->getBoundsInParent().getX(), 3 * 122);
        EXPECT_TRUE(near(pixel(image, sc.scale, 136 + 3, 32 + 200), juce::Colour(0xff161c29)));
        EXPECT_TRUE(near(pixel(image, sc.scale, 136 + 122 + 3, 32 + 200), juce::Colour(0xff121723)));
        // The master meter is lit at its foot.
        const auto meter = area.masterStrip.meter.getBounds() + area.masterStrip.getPosition();
        EXPECT_TRUE(near(pixel(image, sc.scale, meter.getX() + 4, meter.getBottom() - 6), juce::Colour(0xff10b981), 40));
      }
      EXPECT_TRUE(writeScreenshot(e, juce::String("mixer_area_room_") + juce::String(n) + "_" + sc.name));
    }

    // ---- the listen card ----
    for (const int chips : {0, 1, 5, 20})
    {
      SCOPED_TRACE(juce::String("chips ") + juce::String(chips));
      EditorRig rig;
      rig.processor->scaleFactor = sc.scale;
      auto& e = rig.open();
      auto& area = e.channelStripArea;
      const bool live = chips > 0;
      area.setSpectatingState(true, live, live ? juce::String("Sorvane (ninbot.com:2049)") : juce::String());
      std::vector<NJClient::RemoteUserInfo> room;
      for (int i = 0; i < chips; ++i)
        room.push_back(rosterUser(i == 2 ? "\xe4\xb8\x80\xe4\xbd\x8d\xe5\x90\x8d\xe5\xad\x97\xe5\xbe\x88\xe9\x95\xbf\xe5\xbe\x88\xe9\x95\xbf\xe7\x9a\x84\xe4\xb9\x90\xe6\x89\x8b@1.2.3.x"
                                          : ("peer" + std::to_string(i) + "@10.0.0.x").c_str()));
      area.setSpectatingUsers(room);
      for (size_t i = 0; i < area.spectatorPeers.size(); i += 2)
        area.spectatorPeers[i].countryCode = "DE"; // a flag on every other chip
      rig.showOnDesktop();
      const auto image = snapshot(e);
      // Card (852 x 454 area): X 167, Y 97, 520 x 286; panel (185, 167, 484, 84).
      EXPECT_TRUE(near(pixel(image, sc.scale, 175, 150), juce::Colour(0xff11151f)));
      EXPECT_TRUE(near(pixel(image, sc.scale, 190, 240), juce::Colour(0xff0e131e)));
      const auto placed = ChannelStripArea::placeChips(area.spectatorPeers, {185, 167, 484, 84}, 484);
      if (chips <= 5)
      {
        EXPECT_EQ(placed.size(), area.spectatorPeers.size());
      }
      else
      {
        EXPECT_LT(placed.size(), area.spectatorPeers.size()); // the rest does not fit
      }
      for (const auto& c : placed)
      {
        EXPECT_LE(c.chip.getBottom(), 167 + 6 + 72);
        EXPECT_TRUE(near(pixel(image, sc.scale, c.chip.getX() + 3, c.chip.getY() + 11), juce::Colour(0xff161c29)));
      }
      // The pill: amber while connecting, green once live, at its left end.
      const juce::Colour s(live ? 0xff10b981 : 0xfff59e0b);
      EXPECT_TRUE(near(pixel(image, sc.scale, 167 + 260 - 62 + 14, 97 + 14 + 11),
                       s.withAlpha(juce::uint8(0xff)), 30));
      EXPECT_TRUE(writeScreenshot(e, juce::String("mixer_area_listen_") + juce::String(chips) + "_" + sc.name));
    }
  }
}

} // namespace
