// The three views of the middle column: visibility and texts by state at
// every size (no bounds ever negative), the cards' geometry, the strips'
// layout, the chips of the listen card, the setters the editor calls and
// the countries with and without a geolocation service.

#include <gtest/gtest.h>

#include <set>

#include "mixer/country_flags.h"
#include "plugin/settings.h"
#include "strip_area_rig.h"

using namespace sorvane_test;
using R = juce::Rectangle<int>;

namespace
{

// Drives one ChannelStripArea through the states its editor can put it in and compares what it
// then shows with fixed numbers and texts. The first two tests switch states through enter(),
// which sets the same fields and calls the same setters as the editor-facing test further down.
// Rosters reach the area through the rig, and the processor it is built on is shared, so a value
// stored there can be read back from a control and the other way round. The chip layout is a
// static function and is tested without an area, on lists made by peers().
enum class View
{
  Lobby,
  // Connecting and Listening are both the spectating state and differ only in the live flag, the
  // second argument of setSpectatingState.
  Connecting,
  Listening,
  Connected
};

// Puts the area into a view from whichever one it was in. Leaving Connected means clearing the
// connected field by hand, and this comes before setSpectatingState so that the visibility is
// worked out with both values in place. The lobby case clears it last and therefore has to call
// updateVisibility itself.
void enter(ChannelStripArea& a, View v)
{
  switch (v)
  {
    case View::Lobby: a.setSpectatingState(false, false, {}); a.connected = false; a.updateVisibility(); break;
    case View::Connecting: a.connected = false; a.setSpectatingState(true, false, "Room"); break;
    case View::Listening: a.connected = false; a.setSpectatingState(true, true, "Room"); break;
    case View::Connected: a.setConnectedState(); break;
  }
}

// One area goes through all 4 x 8 x 6 = 192 combinations without being rebuilt, so the first size
// of a view also checks the change from the view before it. The size is set before the state is
// entered.
TEST(StripAreaViews, VisibilityAndTextsByStateAtEverySize)
{
  AreaRig rig;
  auto& a = rig.area();
  rig.roster({musician("a", channels(1)), musician("b", channels(3))});
  // The zero and tiny sizes matter most: a layout that subtracts fixed margins goes negative there
  // unless it clamps.
  const int widths[] = {0, 60, 130, 257, 258, 400, 852, 1120};
  const int heights[] = {0, 20, 100, 300, 454, 600};
  for (const View v : {View::Lobby, View::Connecting, View::Listening, View::Connected})
    for (const int w : widths)
      for (const int h : heights)
      {
        SCOPED_TRACE(juce::String(int(v)) + ": " + juce::String(w) + " x " + juce::String(h));
        a.setSize(w, h);
        enter(a, v);
        // The listen card shows the same controls while connecting and while live. The browse
        // button belongs to both cards, with a different text on each.
        const bool lobby = v == View::Lobby, listen = v == View::Connecting || v == View::Listening;
        EXPECT_EQ(a.enterRoomButton.isVisible(), lobby);
        EXPECT_EQ(a.listenRoomButton.isVisible(), lobby);
        EXPECT_EQ(a.browseRoomsButton.isVisible(), lobby || listen);
        EXPECT_EQ(a.browseRoomsButton.getButtonText(), listen ? u8("浏览其他国际房间") : u8("浏览国际房间"));
        // The casts give the braced list a single element type; pointers to different component
        // classes would not deduce one.
        for (juce::Component* c : {(juce::Component*)&a.listenVolumeLabel, (juce::Component*)&a.listenVolumeSlider,
                                   (juce::Component*)&a.joinRoomButton, (juce::Component*)&a.stopListeningButton})
          EXPECT_EQ(c->isVisible(), listen);
        EXPECT_EQ(a.stripViewport.isVisible(), v == View::Connected);
        for (juce::Component* c : {(juce::Component*)&a.localStrip, (juce::Component*)&a.masterStrip,
                                   (juce::Component*)&a.metronomeLabel, (juce::Component*)&a.metronomeSlider,
                                   (juce::Component*)&a.metronomeMuteButton})
          EXPECT_TRUE(c->isVisible());
        // getChildren() goes one level deep, so the strips and their container, which sit inside
        // the viewport, are added by hand.
        std::vector<juce::Component*> all(a.getChildren().begin(), a.getChildren().end());
        for (auto* c : a.stripContainer.getChildren())
          all.push_back(c);
        all.push_back(&a.stripContainer);
        for (auto* c : all)
        {
          const auto b = c->getBounds();
          EXPECT_TRUE(b.getX() >= 0 && b.getY() >= 0 && b.getWidth() >= 0 && b.getHeight() >= 0)
            << c->getName() << " " << b.toString();
        }
        // Painting any state at any size is safe.
        juce::Image image(juce::Image::ARGB, std::max(w, 1), std::max(h, 1), true);
        juce::Graphics g(image);
        // This paints the children too. No pixel is compared; the image is at least 1 x 1 because
        // an area of size 0 is painted as well.
        a.paintEntireComponent(g, false);
      }
}

TEST(StripAreaViews, CardsAndStripsAtTheirGeometry)
{
  AreaRig rig;
  auto& a = rig.area();
  a.setSize(852, 454);

  enter(a, View::Lobby);
  // Both cards are centred on x 427, the middle of the strip view (136 + 582 / 2). The last button
  // takes the rounding remainder: here 472 - 2 * 12 = 448 px make 149, 149 and 150, and on the
  // listen card 480 - 2 * 10 = 460 px make 153, 153 and 154.
  EXPECT_EQ(a.enterRoomButton.getBounds(), R(191, 240, 149, 46));
  EXPECT_EQ(a.listenRoomButton.getBounds(), R(352, 240, 149, 46));
  EXPECT_EQ(a.browseRoomsButton.getBounds(), R(513, 240, 150, 46));

  enter(a, View::Listening);
  EXPECT_EQ(a.listenVolumeLabel.getBounds(), R(203, 261, 66, 26));
  EXPECT_EQ(a.listenVolumeSlider.getBounds(), R(277, 261, 374, 26));
  EXPECT_EQ(a.joinRoomButton.getBounds(), R(187, 299, 153, 38));
  EXPECT_EQ(a.stopListeningButton.getBounds(), R(350, 299, 153, 38));
  EXPECT_EQ(a.browseRoomsButton.getBounds(), R(513, 299, 154, 38));

  // A small card: the buttons shrink, never past what is left.
  a.setSize(300, 300);
  for (auto* b : {&a.joinRoomButton, &a.stopListeningButton, &a.browseRoomsButton})
    EXPECT_EQ(b->getWidth(), 0);
  a.setSize(852, 454);

  enter(a, View::Connected);
  EXPECT_EQ(a.stripViewport.getBounds(), R(136, 32, 582, 416));
  rig.roster({musician("a"), musician("b", channels(2))});
  // Two strips need 2 * 122 = 244 px, a strip being 114 wide with 8 after it, so the container is
  // widened to fill the view. A musician with two channels still has one strip until it is
  // expanded.
  EXPECT_EQ(a.stripContainer.getBounds(), R(0, 0, 582, 416));
  EXPECT_EQ(a.remoteStrips[0]->getBounds(), R(0, 0, 114, 416));
  EXPECT_EQ(a.remoteStrips[1]->getBounds(), R(122, 0, 114, 416));
  // Wider than the view: room for the scroll bar below.
  std::vector<NJClient::RemoteUserInfo> many;
  for (int i = 0; i < 6; ++i)
    many.push_back(musician("m" + std::to_string(i)));
  // Six strips need 6 * 122 = 732 px, more than the 582 in view. The container takes that width
  // and gives up 10 px of height, and the last strip starts at 5 * 122 = 610.
  rig.roster(many);
  EXPECT_EQ(a.stripContainer.getBounds(), R(0, 0, 732, 406));
  EXPECT_EQ(a.remoteStrips[5]->getBounds(), R(610, 0, 114, 406));
  a.setSize(852, 60); // the strips keep at least 100 px
  EXPECT_EQ(a.stripContainer.getHeight(), 100);
}

TEST(StripAreaViews, SettersTheEditorCalls)
{
  AreaRig rig;
  auto& a = rig.area();
  // Stored after the area exists, so the slider can only show it if setSpectatingState reads the
  // processor again.
  rig.p().prelistenVolume.store(0.3f);
  a.setSpectatingState(true, false, "X");
  EXPECT_TRUE(a.spectating);
  EXPECT_FALSE(a.live);
  EXPECT_EQ(a.roomLabel, "X");
  // 0.3f widened to double is about 0.30000001, so this comparison holds only if the slider rounds
  // the value to its step.
  EXPECT_DOUBLE_EQ(a.listenVolumeSlider.getValue(), 0.3);
  EXPECT_EQ(a.listenVolumeSlider.getName(), "PrelistenSlider");
  a.listenVolumeSlider.setValue(0.8, juce::sendNotificationSync);
  EXPECT_FLOAT_EQ(rig.p().prelistenVolume.load(), 0.8f);

  // Five users go in and two come out: the bot and the two names with a listener prefix are
  // dropped, and the part from the @ on is cut. The control character and the right-to-left mark
  // each become a space. The literal is split because a hex escape would otherwise swallow the
  // following b as another digit.
  a.setSpectatingUsers({musician("alice@1.2.3.x"), musician("ninbot"), musician("[listen]eve"),
                        musician("[PREVIEW]x@4.4.4.4"), musician("\x07" "bo\xe2\x80\x8f" "b")});
  ASSERT_EQ(a.spectatorPeers.size(), 2u);
  EXPECT_EQ(a.spectatorPeers[0].displayName, "alice");
  EXPECT_EQ(a.spectatorPeers[1].displayName, u8(" bo b"));
  EXPECT_TRUE(a.spectatorPeers[0].countryCode.isEmpty()); // no geolocation service

  a.setConnectedState();
  EXPECT_TRUE(a.connected);
  EXPECT_FALSE(a.spectating);
  EXPECT_TRUE(a.spectatorPeers.empty());

  // Leaving the spectating state must empty the list too, not only connecting as above.
  a.connected = false;
  a.setSpectatingState(true, true, {});
  a.setSpectatingUsers({musician("x")});
  a.setSpectatingState(false, false, {});
  EXPECT_TRUE(a.spectatorPeers.empty());

  // The lobby's hooks.
  int fired[5] = {};
  a.onEnterDefaultRoom = [&] { ++fired[0]; };
  a.onListenDefaultRoom = [&] { ++fired[1]; };
  a.onBrowseRooms = [&] { ++fired[2]; };
  a.onJoinSpectatedRoom = [&] { ++fired[3]; };
  a.onStopSpectating = [&] { ++fired[4]; };
  // The handlers are called directly, so this also works for the buttons that the lobby hides.
  for (auto* b : {&a.enterRoomButton, &a.listenRoomButton, &a.browseRoomsButton, &a.joinRoomButton,
                  &a.stopListeningButton})
    b->onClick();
  for (int n : fired)
    EXPECT_EQ(n, 1);
  const juce::String address = sorvane::kDefaultServerAddress;
  EXPECT_EQ(a.enterRoomButton.getTooltip(), u8("直接进入官方排练室 ") + address + u8("（需先填写用户名）"));
  EXPECT_EQ(a.listenRoomButton.getTooltip(), u8("免登录匿名旁观收听 ") + address + u8(" 房间实时合奏"));
}

// Even entries carry the country code and odd ones none. Entries 3, 7, 11 and so on have the long
// name, so a long name never comes with a flag.
std::vector<ChannelStripArea::SpectatorPeer> peers(int n, const char* code = "DE")
{
  std::vector<ChannelStripArea::SpectatorPeer> out;
  for (int i = 0; i < n; ++i)
  {
    ChannelStripArea::SpectatorPeer p;
    p.displayName = i % 4 == 3 ? u8("一位名字特别特别特别特别特别特别特别特别长的乐手") : "peer" + juce::String(i);
    p.countryCode = i % 2 == 0 ? code : "";
    out.push_back(p);
  }
  return out;
}

TEST(StripAreaViews, ChipsWrapAtThePanelAndStopAtItsFoot)
{
  struct Row
  {
    const char* name;
    int peers;
    R panel;
    int innerW;
    int chips; // -1: some, fewer than the peers
    int rows;  // rows used (-1: as the font makes it)
  };
  // A panel 84 px high has 72 px for chips, enough for two rows: 22 px chips at a pitch of 27 end
  // 22 and 49 px down, and a third would end at 76. The flat panel has 18 px, less than one chip.
  const Row rows[] = {
    {"one peer", 1, {185, 167, 484, 84}, 484, 1, 1},
    {"five fit", 5, {185, 167, 484, 84}, 484, 5, -1},
    {"twenty wrap and stop at the foot", 20, {185, 167, 484, 84}, 484, -1, 2},
    {"a narrow panel: one chip a row, long names cut", 20, {10, 10, 90, 84}, 90, 2, 2},
    {"a panel with no room for a chip", 3, {10, 10, 20, 84}, 20, 0, 0},
    {"a flat panel", 5, {10, 10, 484, 30}, 484, 0, 0},
  };
  for (const auto& r : rows)
  {
    SCOPED_TRACE(r.name);
    const auto list = peers(r.peers);
    const auto chips = ChannelStripArea::placeChips(list, r.panel, r.innerW);
    // The margins are 8 px at the sides and 6 px above and below. For the first panel that gives x
    // 193 to 661 and a foot at y 245.
    const int x0 = r.panel.getX() + 8;
    const int xr = x0 + r.innerW - 16;
    const int avail = std::max(0, r.panel.getHeight() - 12);
    const int yb = r.panel.getY() + 6 + avail;
    std::set<int> rowsUsed;
    for (size_t i = 0; i < chips.size(); ++i)
    {
      const auto& c = chips[i];
      SCOPED_TRACE(i);
      EXPECT_GE(c.chip.getX(), x0);
      EXPECT_LE(c.chip.getRight(), xr);
      EXPECT_LE(c.chip.getBottom(), yb);
      EXPECT_EQ(c.chip.getHeight(), 22);
      EXPECT_EQ(c.flag, list[i].countryCode.isNotEmpty());
      // A flag moves the text 20 px to the right. The padding after the text is 8 px with a flag
      // and 7 px without.
      EXPECT_EQ(c.text.getX(), c.chip.getX() + (c.flag ? 27 : 7));
      EXPECT_EQ(c.chip.getWidth(), c.text.getWidth() + (c.flag ? 35 : 14));
      if (i > 0 && c.chip.getY() == chips[i - 1].chip.getY())
      {
        EXPECT_EQ(c.chip.getX(), chips[i - 1].chip.getRight() + 6);
      }
      else if (i > 0)
      {
        EXPECT_EQ(c.chip.getY(), chips[i - 1].chip.getY() + 27);
        EXPECT_EQ(c.chip.getX(), x0);
      }
      rowsUsed.insert(c.chip.getY());
    }
    if (r.rows >= 0)
    {
      EXPECT_EQ((int)rowsUsed.size(), r.rows);
    }
    if (r.chips >= 0)
    {
      EXPECT_EQ((int)chips.size(), r.chips);
    }
    else
    {
      EXPECT_GT(chips.size(), 1u);
      EXPECT_LT(chips.size(), list.size());
    }
    // Chip i belongs to peer i, since layout stops at the foot and skips nobody. Only the first
    // four characters are compared because a long name may be cut.
    for (size_t i = 0; i < chips.size(); ++i)
      EXPECT_TRUE(chips[i].label.startsWith(list[i].displayName.substring(0, 4)));
  }

  // The label: the name, then the country (its Chinese name for a code).
  ChannelStripArea::SpectatorPeer p;
  p.displayName = "bo";
  p.countryCode = "DE";
  auto chips = ChannelStripArea::placeChips({p}, {0, 0, 484, 84}, 484);
  ASSERT_EQ(chips.size(), 1u);
  EXPECT_EQ(chips[0].label, "bo" + u8(" · ") + sorvane::countryCodeToZhName("DE"));
  // A country name given with the peer is used as it is; the code is looked up only when there is
  // none.
  p.countryName = u8("德国");
  chips = ChannelStripArea::placeChips({p}, {0, 0, 484, 84}, 484);
  EXPECT_EQ(chips[0].label, u8("bo · 德国"));
  p.countryCode = p.countryName = {};
  chips = ChannelStripArea::placeChips({p}, {0, 0, 484, 84}, 484);
  EXPECT_EQ(chips[0].label, "bo");
}

TEST(StripAreaViews, CountriesWithAndWithoutAGeolocationService)
{
  AreaRig rig;
  auto& a = rig.area();
  // Without a service: nothing is asked, nothing is shown, nothing breaks.
  rig.roster({musician("alice@1.2.3.x", channels(2)), musician("bob")});
  a.refreshGeoFlags();
  EXPECT_EQ(a.remoteStripAddresses.size(), 2u);
  for (const auto& s : a.remoteStrips)
    EXPECT_TRUE(s->countryCode.isEmpty());

  // With one the area asks and reads it (what it answers is the service's).
  rig.p().geoIpService = std::make_unique<sorvane::GeoIpService>();
  // The area is opened again now that the service exists. From here on the test uses rig.area(),
  // because a refers to the area opened before.
  rig.openArea();
  rig.roster({musician("alice@1.2.3.x", channels(2)), musician("bob")});
  rig.area().remoteStrips[0]->expandButton.onClick();
  rig.area().setSpectatingState(true, true, {});
  rig.area().setSpectatingUsers({musician("alice@1.2.3.x")});
  rig.area().refreshGeoFlags();
  // Expanding alice adds a strip for each of her two channels: 1 + 2 + 1 for bob = 4. A channel
  // strip has its musician's address.
  EXPECT_EQ(rig.area().remoteStripAddresses.size(), 4u);
  EXPECT_EQ(rig.area().remoteStripAddresses[1], rig.area().remoteStripAddresses[0]);
  // The area is closed first so that it is gone before the service it asks is destroyed.
  rig.closeArea();
  rig.p().geoIpService.reset();
}

} // namespace
