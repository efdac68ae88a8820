// The window as it opens (saved flags x scale x session state x roster),
// its layout table, scaling through one content transform, the context
// menu and where a click sends the keyboard focus.

#include <gtest/gtest.h>

#include "editor_test_rig.h"

using namespace sorvane_test;
using juce::Rectangle;

namespace
{
using R = Rectangle<int>;

// One row of expected geometry for a window opened at its full logical size. The three flags are
// the saved panel switches put on the processor before opening, and the rectangles are what the
// layout must then give, in logical pixels before any scale.
struct FlagsCase
{
  bool strip, map, chat;
  // An empty rectangle stands for a hidden panel. The test checks such a panel for visibility
  // only, so its bounds are left open. The tab has a rectangle in each row because it stays
  // visible when the chat is shut.
  R mixer, mapBounds, chatBounds, tab;
};

// 1120 x 796: bar 0..52, beat bar 654..796 in every case.
const FlagsCase kFlagCases[] = {
  {false, true, true, {0, 52, 852, 454}, {0, 506, 852, 148}, {852, 52, 268, 602}, {852, 338, 16, 30}},
  {true, true, true, {0, 74, 852, 432}, {0, 506, 852, 148}, {852, 74, 268, 580}, {852, 349, 16, 30}},
  {false, false, true, {0, 52, 852, 602}, {}, {852, 52, 268, 602}, {852, 338, 16, 30}},
  {true, false, true, {0, 74, 852, 580}, {}, {852, 74, 268, 580}, {852, 349, 16, 30}},
  {false, true, false, {0, 52, 1120, 454}, {0, 506, 1120, 148}, {}, {1104, 338, 16, 30}},
  {true, true, false, {0, 74, 1120, 432}, {0, 506, 1120, 148}, {}, {1104, 349, 16, 30}},
  {false, false, false, {0, 52, 1120, 602}, {}, {}, {1104, 338, 16, 30}},
  {true, false, false, {0, 74, 1120, 580}, {}, {}, {1104, 349, 16, 30}},
};

// The state the processor is in when the window opens. Lobby changes nothing, Connected sets
// status 0, and Visit sets the prelisten flag and a server while the status stays as it was.
enum class Session
{
  Lobby,
  Connected,
  Visit
};

R boundsIn(juce::Component& c) { return c.getBounds(); }
} // namespace

// Opens a window for each mix of 8 flag rows, 3 scales, 3 session states and 2 rosters, 144 in
// all, and checks it before any tick. Whatever is wrong here would be visible in the first paint.
TEST(EditorConstruction, BoundsAndVisibilityStraightAfterOpening)
{
  const float scales[] = {1.0f, 1.5f, 2.0f};
  const Session sessions[] = {Session::Lobby, Session::Connected, Session::Visit};
  for (const auto& fc : kFlagCases)
    for (float scale : scales)
      for (Session session : sessions)
        for (bool roster : {false, true})
        {
          // The loops share one set of expectations, so the trace is what tells which combination
          // a failure belongs to.
          SCOPED_TRACE(testing::Message() << "strip " << fc.strip << " map " << fc.map << " chat " << fc.chat
                                          << " scale " << scale << " session " << (int)session << " roster "
                                          << roster);
          // A fresh rig for each combination keeps flags, roster and status from leaking into the
          // next one.
          EditorRig rig;
          auto& p = *rig.processor;
          // The flags and the scale must be on the processor before rig.open(), since the window
          // takes its first layout from them.
          p.infoStripVisible = fc.strip;
          p.worldMapVisible = fc.map;
          p.chatSidebarVisible = fc.chat;
          p.scaleFactor = scale;
          if (session == Session::Connected) rig.setStatus(0);
          if (session == Session::Visit)
          {
            p.prelistenActive.store(true);
            p.currentServer = "127.0.0.1:2050";
          }
          // Three roster entries of which the middle one is not counted as a musician. The
          // expectations below rely on that gap: two musicians, at roster indices 0 and 2.
          if (roster) rig.setRoster({rosterUser("alice@1.2.3.x"), rosterUser("ninbot@127.0.0.1"), rosterUser("bob")});

          auto& e = rig.open();

          // Logical layout, scaled editor.
          EXPECT_EQ(e.logicalBounds(), R(0, 0, 1120, 796));
          // Only the outer size follows the scale. At 1.5 the editor is 1680 x 1194 while the
          // logical bounds above stay 1120 x 796.
          EXPECT_EQ(e.getWidth(), juce::roundToInt(1120 * scale));
          EXPECT_EQ(e.getHeight(), juce::roundToInt(796 * scale));
          EXPECT_TRUE(e.content.getTransform() == juce::AffineTransform::scale(scale));
          // The user's scale sits on the content component alone. The editor's own transform must
          // stay free, because a host scale is applied there.
          EXPECT_TRUE(e.getTransform().isIdentity());

          EXPECT_EQ(boundsIn(e.connectionBar), R(0, 0, 1120, 52));
          EXPECT_EQ(boundsIn(e.beatBar), R(0, 654, 1120, 142));
          EXPECT_EQ(e.sessionInfoStrip.isVisible(), fc.strip);
          if (fc.strip)
          {
            EXPECT_EQ(boundsIn(e.sessionInfoStrip), R(0, 52, 1120, 22));
          }
          // The mixer takes what the other panels leave. With strip and map shown it runs from 74
          // to 506, so 432 high; without the map it reaches the beat bar at 654, so 580.
          EXPECT_EQ(boundsIn(e.channelStripArea), fc.mixer);
          EXPECT_EQ(e.worldMapPanel.isVisible(), fc.map);
          if (fc.map)
          {
            EXPECT_EQ(boundsIn(e.worldMapPanel), fc.mapBounds);
          }
          EXPECT_EQ(e.chatPanel.isVisible(), fc.chat);
          if (fc.chat)
          {
            EXPECT_EQ(boundsIn(e.chatPanel), fc.chatBounds);
          }
          // The tab is 16 x 30 and centred on the space between the top bars and the beat bar.
          // Without the strip that is 52..654, middle 353, so y is 353 - 15 = 338; with it,
          // 74..654 gives 349.
          EXPECT_EQ(boundsIn(e.chatToggleButton), fc.tab);
          EXPECT_TRUE(e.chatToggleButton.isVisible());
          EXPECT_EQ(e.chatToggleButton.open, fc.chat);
          // The overlays already span the whole window while hidden, so they must let clicks
          // through to the panels beneath.
          for (juce::Component* overlay : {(juce::Component*)&e.serverBrowser, (juce::Component*)&e.licenseDialog})
          {
            EXPECT_EQ(boundsIn(*overlay), R(0, 0, 1120, 796));
            EXPECT_FALSE(overlay->isVisible());
            // Both start as true, so the check below passes only if the call really wrote false to
            // each.
            bool self = true, children = true;
            overlay->getInterceptsMouseClicks(self, children);
            EXPECT_FALSE(self || children);
          }

          // Session state.
          EXPECT_EQ(e.channelStripArea.connected, session == Session::Connected);
          EXPECT_EQ(e.channelStripArea.spectating, session == Session::Visit);
          EXPECT_EQ(e.spectating, session == Session::Visit);
          EXPECT_EQ(e.spectatingLive, session == Session::Visit);
          EXPECT_EQ(e.chatPanel.chatEnabled, session == Session::Connected);
          // A visit is not a connection: the last status stays at -1, as in the lobby, and chat
          // stays off.
          EXPECT_EQ(e.lastStatus, session == Session::Connected ? 0 : -1);
          if (session == Session::Visit)
          {
            EXPECT_EQ(e.spectatedLabel, "127.0.0.1:2050");
            EXPECT_EQ(e.connectionBar.roomLabel, "127.0.0.1:2050");
            // A visit lists its musicians as spectator peers, and the remote slots checked below
            // stay empty. The entry that is no musician is left out here too, giving 2 of 3.
            EXPECT_EQ(e.channelStripArea.spectatorPeers.size(), roster ? 2u : 0u);
          }
          // Remote slots: musicians only, in roster order.
          EXPECT_EQ(p.remoteSlotCount, session == Session::Connected && roster ? 2 : 0);
          if (session == Session::Connected && roster)
          {
            // A slot stores an index into the full roster, not a running count of musicians. Slot
            // 1 therefore points at 2, past the skipped entry at 1.
            EXPECT_EQ(p.remoteSlotUserIndex[0], 0);
            EXPECT_EQ(p.remoteSlotUserIndex[1], 2);
          }
          EXPECT_TRUE(e.isTimerRunning() == false); // the rig stopped it
        }
}

// Each value set here differs from what a plain new window would show, so a control that ignored
// the processor would be noticed.
TEST(EditorConstruction, StartsFromTheProcessorsState)
{
  EditorRig rig;
  auto& p = *rig.processor;
  p.drumMachine.playing.store(true);
  p.drumMachine.kit.store(2);
  p.drumMachine.level.store(1.25f);
  p.loopStation.slotVolume[1].store(0.4f);
  p.chosenEncoderFormat.store(0x43414C46); // FLAC
  p.dawSyncState.store(2);
  p.lastUsername = "carol";
  p.currentServer = {};
  p.prelistenActive.store(true); // a visit with no address: the default stands in

  auto& e = rig.open();
  EXPECT_EQ(e.beatBar.drumPlayButton.getToggleState(), true);
  EXPECT_EQ(e.beatBar.drumPlayButton.getButtonText(), u8("暂停鼓机"));
  // The box's item ids are one above the kit index, as an id of 0 means no selection in a JUCE
  // combo box. Kit 2 is therefore id 3.
  EXPECT_EQ(e.beatBar.drumKitBox.getSelectedId(), 3);
  EXPECT_FLOAT_EQ((float)e.beatBar.drumLevelSlider.getValue(), 1.25f);
  EXPECT_FLOAT_EQ((float)e.beatBar.loopVolumeSliders[1].getValue(), 0.4f);
  EXPECT_EQ(e.beatBar.processor, &p);
  // Nothing was written back by the restore.
  EXPECT_TRUE(p.drumMachine.playing.load());
  EXPECT_EQ(p.drumMachine.kit.load(), 2);
  // Alignment and codec as the processor holds them, not fresh defaults.
  EXPECT_EQ(e.connectionBar.codec, 1);
  EXPECT_EQ(e.connectionBar.syncState, 2);
  EXPECT_EQ(e.channelStripArea.localStrip.nameLabel.getText(), u8("(carol) 我"));
  EXPECT_EQ(e.spectatedAddress, sorvane::kDefaultServerAddress);
  EXPECT_EQ(e.connectionBar.roomLabel, sorvane::kDefaultServerAddress);
}

// Opening replays the stored history into the view. A tick must keep it on a connection and clear
// it in the lobby, and in neither case may the processor's own history change.
TEST(EditorConstruction, ChatHistoryReplayedOnAConnectionStaysAfterTheFirstTick)
{
  EditorRig rig;
  auto& p = *rig.processor;
  for (int i = 0; i < 500; ++i)
  {
    ChatMessage m;
    // Even lines are public and odd ones are notices, so the first line (0) and the last (499)
    // cover both types in the check below.
    m.type = i % 2 == 0 ? ChatMessageType::Public : ChatMessageType::ServerNotice;
    m.user = "u";
    m.text = "line " + std::to_string(i);
    p.chatHistory.append(m);
  }
  rig.setStatus(0);
  auto& e = rig.open();
  const auto text = e.chatPanel.messageList.getText();
  EXPECT_TRUE(text.contains("line 0") && text.contains("line 499"));
  // A line break belongs between messages; one placed before the first message would leave an
  // empty line at the top.
  EXPECT_FALSE(text.startsWithChar('\n'));
  rig.tick();
  EXPECT_TRUE(e.chatPanel.messageList.getText().contains("line 499"));
  EXPECT_EQ(p.chatHistory.size(), 500u);
  EXPECT_TRUE(e.chatPanel.chatEnabled);

  // The same history opened in the lobby: the first tick empties the view.
  rig.setStatus(-3);
  auto& lobby = rig.open();
  EXPECT_TRUE(lobby.chatPanel.messageList.getText().contains("line 499"));
  rig.tick();
  EXPECT_TRUE(lobby.chatPanel.messageList.getText().isEmpty());
  EXPECT_FALSE(lobby.chatPanel.chatInput.isEnabled());
  EXPECT_FALSE(lobby.chatPanel.sendButton.isEnabled());
  // Only the view was emptied. The 500 messages stay with the processor, ready for the next
  // window.
  EXPECT_EQ(p.chatHistory.size(), 500u);
}

// Resizes a window to normal, narrow and very low sizes and compares the panels with a table. No
// width or height may turn negative when the space runs out; only the tab's x may.
TEST(EditorLayout, TableOfSizesAndPanelStates)
{
  struct Case
  {
    const char* name;
    int w, h;
    bool strip, chat, map, collapsed;
    // The trailing underscores keep these rectangles apart from the flags of the same name above.
    R bar, strip_, mixer, map_, beat, chat_, tab;
  };
  // With chat open, the tab's x is the width minus 268, even when the chat itself is cut to the
  // window: 200 wide gives -68 and 267 gives -1, while the chat starts at 0. At 40 high the space
  // between the bars is empty at y 40, so the tab's y is 40 - 15 = 25.
  const Case cases[] = {
    {"construction size", 1120, 796, false, true, true, false, {0, 0, 1120, 52}, {}, {0, 52, 852, 454},
     {0, 506, 852, 148}, {0, 654, 1120, 142}, {852, 52, 268, 602}, {852, 338, 16, 30}},
    {"strip shown", 1120, 796, true, true, true, false, {0, 0, 1120, 52}, {0, 52, 1120, 22}, {0, 74, 852, 432},
     {0, 506, 852, 148}, {0, 654, 1120, 142}, {852, 74, 268, 580}, {852, 349, 16, 30}},
    {"map collapsed", 1120, 796, false, true, true, true, {0, 0, 1120, 52}, {}, {0, 52, 852, 578},
     {0, 630, 852, 24}, {0, 654, 1120, 142}, {852, 52, 268, 602}, {852, 338, 16, 30}},
    {"40 px high", 1120, 40, false, true, true, false, {0, 0, 1120, 40}, {}, {0, 40, 852, 0}, {0, 40, 852, 0},
     {0, 40, 1120, 0}, {852, 40, 268, 0}, {852, 25, 16, 30}},
    {"40 px high, strip", 1120, 40, true, true, true, false, {0, 0, 1120, 40}, {0, 40, 1120, 0},
     {0, 40, 852, 0}, {0, 40, 852, 0}, {0, 40, 1120, 0}, {852, 40, 268, 0}, {852, 25, 16, 30}},
    {"200 wide, chat", 200, 796, false, true, true, false, {0, 0, 200, 52}, {}, {0, 52, 0, 454},
     {0, 506, 0, 148}, {0, 654, 200, 142}, {0, 52, 200, 602}, {-68, 338, 16, 30}},
    {"267 wide, chat", 267, 796, false, true, true, false, {0, 0, 267, 52}, {}, {0, 52, 0, 454},
     {0, 506, 0, 148}, {0, 654, 267, 142}, {0, 52, 267, 602}, {-1, 338, 16, 30}},
    {"fitted 1294", 1294, 796, false, true, true, false, {0, 0, 1294, 52}, {}, {0, 52, 1026, 454},
     {0, 506, 1026, 148}, {0, 654, 1294, 142}, {1026, 52, 268, 602}, {1026, 338, 16, 30}},
  };
  // One rig serves all rows, but each row opens its own window, so the collapse in one row does
  // not carry over to the next.
  EditorRig rig;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    auto& p = *rig.processor;
    p.infoStripVisible = c.strip;
    p.chatSidebarVisible = c.chat;
    p.worldMapVisible = c.map;
    auto& e = rig.open();
    // Collapse is not a saved flag, so it can only be set once the window exists. The map then
    // keeps 24 of its 148 pixels, and the mixer grows to 630 - 52 = 578.
    if (c.collapsed) e.toggleMapCollapse();
    e.setLogicalSize(c.w, c.h);
    EXPECT_EQ(e.connectionBar.getBounds(), c.bar);
    if (c.strip)
    {
      EXPECT_EQ(e.sessionInfoStrip.getBounds(), c.strip_);
    }
    EXPECT_EQ(e.channelStripArea.getBounds(), c.mixer);
    EXPECT_EQ(e.worldMapPanel.getBounds(), c.map_);
    EXPECT_EQ(e.beatBar.getBounds(), c.beat);
    EXPECT_EQ(e.chatPanel.getBounds(), c.chat_);
    EXPECT_EQ(e.chatToggleButton.getBounds(), c.tab);
    EXPECT_EQ(e.serverBrowser.getBounds(), R(0, 0, c.w, c.h));
  }
}

// The toggles run on one window and build on each other, so each expected number includes the
// steps before it.
TEST(EditorLayout, TogglesWriteTheProcessorAndLayOutAgain)
{
  EditorRig rig;
  auto& p = *rig.processor;
  auto& e = rig.open();

  e.toggleInfoStrip();
  EXPECT_TRUE(p.infoStripVisible);
  EXPECT_EQ(e.sessionInfoStrip.getBounds(), R(0, 52, 1120, 22));
  EXPECT_EQ(e.channelStripArea.getY(), 74);
  EXPECT_EQ(e.chatToggleButton.getY(), 349);
  EXPECT_EQ(e.worldMapPanel.getBounds(), R(0, 506, 852, 148));

  // The press is handed straight to the tab, so the window needs no place on the desktop.
  e.chatToggleButton.mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {},
                                                juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                                &e.chatToggleButton, &e.chatToggleButton, juce::Time(), {},
                                                juce::Time(), 1, false));
  EXPECT_FALSE(p.chatSidebarVisible);
  EXPECT_FALSE(e.chatPanel.isVisible());
  EXPECT_FALSE(e.chatToggleButton.open);
  // With the chat gone the tab moves to the right edge: 1120 - 16 = 1104.
  EXPECT_EQ(e.chatToggleButton.getX(), 1104);
  EXPECT_EQ(e.channelStripArea.getWidth(), 1120);

  e.toggleWorldMap();
  EXPECT_FALSE(p.worldMapVisible);
  EXPECT_FALSE(e.worldMapPanel.isVisible());
  EXPECT_EQ(e.channelStripArea.getHeight(), 580);

  e.toggleWorldMap();
  e.toggleMapCollapse();
  EXPECT_TRUE(e.worldMapPanel.collapsed);
  EXPECT_EQ(e.worldMapPanel.collapseButton.getButtonText(), u8("展开地图"));
  // The strip is still shown, so the mixer starts from 432 and gains the 148 - 24 = 124 pixels the
  // map gives up.
  EXPECT_EQ(e.channelStripArea.getHeight(), 432 + 124);
  // Collapse is the window's own: a new window opens expanded.
  auto& again = rig.open();
  EXPECT_FALSE(again.worldMapCollapsed);
  EXPECT_EQ(again.worldMapPanel.collapseButton.getButtonText(), u8("收起地图"));
  // The strip and chat switches went through the processor, so the new window takes them over,
  // unlike the collapse.
  EXPECT_TRUE(again.sessionInfoStrip.isVisible());
  EXPECT_FALSE(again.chatPanel.isVisible());
}

TEST(EditorScale, ContentKeepsItsLogicalSizeAndHitTestsThroughTheTransform)
{
  EditorRig rig;
  auto& e = rig.open();
  e.setVisible(true); // hit-tests see visible components only
  // The run ends at 1.0 to show that a larger scale leaves nothing behind when it is taken back.
  for (float s : {1.5f, 2.0f, 1.0f})
  {
    SCOPED_TRACE(s);
    e.applyScale(s);
    EXPECT_EQ(e.logicalBounds(), R(0, 0, 1120, 796));
    EXPECT_EQ(e.getWidth(), juce::roundToInt(1120 * s));
    EXPECT_EQ(e.getHeight(), juce::roundToInt(796 * s));
    EXPECT_EQ(e.beatBar.getBounds(), R(0, 654, 1120, 142));
    EXPECT_TRUE(e.getTransform().isIdentity());
    // A point inside the chat panel (logical 900, 100) in editor pixels.
    const juce::Point<int> inChat(juce::roundToInt(900 * s), juce::roundToInt(100 * s));
    auto* hit = e.getComponentAt(inChat);
    ASSERT_NE(hit, nullptr);
    // The hit may be the panel or something inside it. At 1.5 the tested point is (1350, 150) in
    // editor pixels and must map back to logical (900, 100).
    EXPECT_TRUE(hit == &e.chatPanel || e.chatPanel.isParentOf(hit));
    // The beat bar's top-left in editor pixels.
    EXPECT_EQ(e.getLocalPoint(&e.beatBar, juce::Point<int>(0, 0)), juce::Point<int>(0, juce::roundToInt(654 * s)));
  }
}

// The two scales live on different components: the host's on the editor, the user's on the
// content. They multiply on screen without either overwriting the other.
TEST(EditorScale, HostScaleLeavesTheUsersScale)
{
  EditorRig rig;
  rig.processor->scaleFactor = 1.5f;
  auto& e = rig.open();
  e.setScaleFactor(1.25f); // what the VST3 wrapper does for a 125 % display
  EXPECT_TRUE(e.getTransform() == juce::AffineTransform::scale(1.25f));
  EXPECT_TRUE(e.content.getTransform() == juce::AffineTransform::scale(1.5f));
  // The width is 1120 x 1.5. The host's 1.25 is absent because a component's size does not include
  // its own transform.
  EXPECT_EQ(e.getWidth(), 1680);
  EXPECT_EQ(e.getHeight(), 1194);
  EXPECT_EQ(e.logicalBounds(), R(0, 0, 1120, 796));
  EXPECT_FLOAT_EQ(rig.processor->scaleFactor, 1.5f);
  EXPECT_FLOAT_EQ(juce::Desktop::getInstance().getGlobalScaleFactor(), 1.0f);
}

// Results 1 to 3 choose scale 1.0, 1.5 and 2.0, 4 switches the map and 5 the strip. Both the
// processor's value and the window's size are checked, since a choice must be stored and take
// effect.
TEST(EditorContextMenu, ItemsStoreTheScaleAndSwitchPanels)
{
  EditorRig rig;
  auto& p = *rig.processor;
  auto& e = rig.open();
  e.handleContextMenuResult(2);
  EXPECT_FLOAT_EQ(p.scaleFactor, 1.5f);
  EXPECT_EQ(e.getWidth(), 1680);
  e.handleContextMenuResult(3);
  EXPECT_FLOAT_EQ(p.scaleFactor, 2.0f);
  EXPECT_EQ(e.getWidth(), 2240);
  e.handleContextMenuResult(1);
  EXPECT_EQ(e.getWidth(), 1120);
  e.handleContextMenuResult(4);
  EXPECT_FALSE(p.worldMapVisible);
  e.handleContextMenuResult(5);
  EXPECT_TRUE(p.infoStripVisible);
  // JUCE reports 0 when a menu closes without a choice, so this must change nothing set by the
  // earlier calls.
  e.handleContextMenuResult(0); // dismissed
  EXPECT_FALSE(p.worldMapVisible);
  EXPECT_TRUE(p.infoStripVisible);
  EXPECT_FLOAT_EQ(p.scaleFactor, 1.0f);
}

namespace
{
// Builds a single press for direct calls to handleClick, bypassing the mouse source. The target is
// the component the event is relative to, and the originator is the one first clicked.
juce::MouseEvent clickOn(juce::Component& target, juce::ModifierKeys mods, juce::Component& originator)
{
  return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {5.0f, 5.0f}, mods, 0.0f, 0.0f, 0.0f,
                          0.0f, 0.0f, &target, &originator, juce::Time::getCurrentTime(), {5.0f, 5.0f},
                          juce::Time::getCurrentTime(), 1, false);
}

} // namespace

TEST(EditorContextMenu, PopupClickOnTheMixerBackgroundOpensItOnce)
{
  EditorRig rig;
  auto& e = rig.open();
  rig.showOnDesktop();
  const auto popup = juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier);

  // Real delivery: the mouse source dispatches to the mixer area, and the
  // editor hears it once through its descendant listener.
  auto* peer = e.getPeer();
  ASSERT_NE(peer, nullptr);
  const auto where = e.channelStripArea.localPointToGlobal(juce::Point<float>(400.0f, 200.0f));
  // The point must hit the mixer area itself. If a strip or other child lay there, the click would
  // test something else.
  ASSERT_EQ(e.getComponentAt(e.getLocalPoint(nullptr, where).roundToInt()), &e.channelStripArea);
  const auto inPeer = peer->globalToLocal(where);
  const auto t = juce::Time::currentTimeMillis();
  peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, inPeer, popup, 0.0f, 0.0f, t);
  // Empty modifiers mean no button is held, which JUCE takes as the release of the press sent just
  // before.
  peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, inPeer, {}, 0.0f, 0.0f, t + 1);
  pumpMessages();
  EXPECT_TRUE(e.isContextMenuOpen());
  // Exactly one menu window, inside the content (so it takes the scale).
  int menuWindows = 0;
  for (auto* child : e.content.getChildren())
    if (child->getName() == "menu") ++menuWindows;
  EXPECT_EQ(menuWindows, 1);
  // The content is the editor's only child, so a menu added beside it, where the user's scale
  // would not reach, would fail here.
  EXPECT_EQ(e.getNumChildComponents(), 1);
  // The return value is true only if a menu was open to dismiss. The messages must then be pumped
  // before the window is asked again.
  EXPECT_EQ(juce::PopupMenu::dismissAllActiveMenus(), true);
  pumpMessages();
  EXPECT_FALSE(e.isContextMenuOpen());

  e.handleClick(clickOn(e.channelStripArea, popup, e.channelStripArea));
  EXPECT_TRUE(e.isContextMenuOpen());
  juce::PopupMenu::dismissAllActiveMenus();
  pumpMessages();

  // A pop-up click on any other child opens nothing and moves no focus.
  e.handleClick(clickOn(e.chatPanel.topicLabel, popup, e.chatPanel.topicLabel));
  e.handleClick(clickOn(e.beatBar, popup, e.beatBar));
  EXPECT_FALSE(e.isContextMenuOpen());
}

TEST(EditorClicks, PassiveSurfacesSendTypingToTheChat)
{
  EditorRig rig;
  // Chat is on only while connected, and without it no click would move the focus to the chat
  // input.
  rig.setStatus(0);
  auto& e = rig.open();
  // JUCE gives keyboard focus only to components that are showing, so the window has to be on the
  // desktop.
  rig.showOnDesktop();
  ASSERT_TRUE(e.chatPanel.chatEnabled);
  const juce::ModifierKeys left(juce::ModifierKeys::leftButtonModifier);

  // Interactive controls keep their own focus.
  for (juce::Component* c : {(juce::Component*)&e.connectionBar.userField, (juce::Component*)&e.connectionBar.toolsButton,
                             (juce::Component*)&e.beatBar.drumKitBox, (juce::Component*)&e.beatBar.drumLevelSlider,
                             (juce::Component*)&e.beatBar})
  {
    // Focus is parked on another field before each click, so the outcome comes from this click and
    // not from an earlier one.
    e.connectionBar.serverField.grabKeyboardFocus();
    e.handleClick(clickOn(*c, left, *c));
    EXPECT_FALSE(e.chatPanel.chatInput.hasKeyboardFocus(false));
  }
  // The mixer background sends typing to the chat.
  e.connectionBar.serverField.grabKeyboardFocus();
  e.handleClick(clickOn(e.channelStripArea, left, e.channelStripArea));
  EXPECT_TRUE(e.chatPanel.chatInput.hasKeyboardFocus(false));

  // Not while the room browser covers the window.
  e.connectionBar.serverField.grabKeyboardFocus();
  e.openRoomBrowser();
  // The focus is parked again in case opening the browser moved it.
  e.connectionBar.serverField.grabKeyboardFocus();
  e.handleClick(clickOn(e.channelStripArea, left, e.channelStripArea));
  EXPECT_FALSE(e.chatPanel.chatInput.hasKeyboardFocus(false));
  // The browser is closed so that the last case differs from the successful click only in the chat
  // flag.
  e.serverBrowser.close();

  // Not while chat is off.
  e.chatPanel.chatEnabled = false;
  e.connectionBar.serverField.grabKeyboardFocus();
  e.handleClick(clickOn(e.channelStripArea, left, e.channelStripArea));
  EXPECT_FALSE(e.chatPanel.chatInput.hasKeyboardFocus(false));
}
