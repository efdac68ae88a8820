// The public room browser: geometry in the 1120 x 796 window, the card
// click table, rooms without a port, the loading text after a refresh,
// the fetch time-out with a late answer, closing, and card painting.
#include <gtest/gtest.h>

#include "support/chrome_fixture.h"
#include "editor/server_browser.h"

using sorvane_test::u8;

namespace
{
// Drives a ServerBrowserOverlay directly, with no network and no editor. The fixture's hooks write
// every callback into one list of strings, so a test can compare both which hooks ran and in what
// order. A typical test calls open(), hands over rooms with applyServerList(), then calls a click,
// key or paint method and checks the recorded calls, the layout or the pixels. The room being
// listened to is kept as host and port, and applying a list turns that pair into a row number, so
// tests set the pair before they apply the list.
larkspan::ServerListEntry room(const char* name, const char* host, int port, int users, int bpm = 120)
{
  larkspan::ServerListEntry e;
  e.name = name;
  e.host = host;
  e.port = port;
  e.userCount = users;
  // Fixed for every room, which is why the expected details lines all end their count in "/8".
  e.maxUsers = 8;
  e.bpm = bpm;
  e.bpi = 16;
  if (users > 0) e.userNames = "alice, bob";
  return e;
}

// Each test gets a new fixture, so the recorded calls start empty and the hooks start out
// accepting commands.
class ServerBrowserTest : public ::testing::Test
{
protected:
  // Declared before the browser so that it outlives it; a component must not keep pointing at a
  // deleted look and feel.
  LarkspanLookAndFeel lookAndFeel;
  std::unique_ptr<ServerBrowserOverlay> browser;

  // Hook calls as text, in order.
  std::vector<juce::String> calls;
  // What the listen and stop hooks answer (the editor: the command was queued).
  bool queued = true;

  void SetUp() override
  {
    browser = std::make_unique<ServerBrowserOverlay>();
    browser->setLookAndFeel(&lookAndFeel);
    browser->onJoinRoom = [this](const juce::String& a, const juce::String& n) { calls.push_back("join " + a + " " + n); };
    // The returned value tells the browser whether the command was accepted, and the mark on the
    // card depends on it. The stop hook works the same way, while join, close and refresh return
    // nothing.
    browser->onSpectateRoom = [this](const std::string& h, int p, const juce::String& l) {
      calls.push_back("listen " + juce::String(h) + " " + juce::String(p) + " " + l);
      return queued;
    };
    browser->onStopSpectate = [this] {
      calls.push_back("stop");
      return queued;
    };
    browser->onClose = [this] { calls.push_back("close"); };
    browser->onRefresh = [this] { calls.push_back("refresh"); };
  }
  void TearDown() override
  {
    browser->setLookAndFeel(nullptr);
    browser.reset();
  }

  // What the editor does to open it.
  void open(bool canSpectate = true)
  {
    // Puts the browser back into its waiting state, so a test may call open() again to start a new
    // round. It records no calls and does not itself set the listened host or port.
    browser->setLoading();
    browser->setBounds(0, 0, 1120, 796);
    browser->isOpen = true;
    browser->setVisible(true);
    browser->setInterceptsMouseClicks(true, true);
    browser->canSpectate = canSpectate;
    // JUCE calls resized() only when the size changes. On a second open() the bounds are the same,
    // so the layout with the status line has to be asked for.
    browser->resized();
  }

  // The row width without the scroll bar, if one shows. Cards measure their buttons from this
  // right edge. At 442 px high the list holds five rows of 84 (420 px) before it needs a bar.
  int rowWidth() const { return browser->roomList.getVisibleRowWidth(); }
};

TEST_F(ServerBrowserTest, GeometryInTheDefaultWindow)
{
  open();
  const auto geo = sorvane::browserGeometry(1120, 796);
  // The panel is centred: (1120 - 680) / 2 = 220 and (796 - 520) / 2 = 138.
  EXPECT_EQ(geo.panel, juce::Rectangle<int>(220, 138, 680, 520));
  // Header and content keep 18 px from the panel's sides: they start at 238 and the close button
  // ends at 882, which is 900 - 18. The refresh button ends at 842, 8 px before the close button.
  EXPECT_EQ(browser->closeButton.getBounds(), juce::Rectangle<int>(850, 156, 32, 32));
  EXPECT_EQ(browser->refreshButton.getBounds(), juce::Rectangle<int>(758, 158, 84, 28));
  EXPECT_EQ(browser->titleLabel.getBounds(), juce::Rectangle<int>(238, 156, 520, 32));
  // Loading: the status line sits between header and list.
  EXPECT_TRUE(browser->statusLabel.isVisible());
  EXPECT_EQ(browser->statusLabel.getBounds(), juce::Rectangle<int>(238, 198, 644, 24));
  // The list starts 8 px below the status line (198 + 24 + 8 = 230) and ends at 640, 18 px above
  // the panel's bottom at 658.
  EXPECT_EQ(browser->roomList.getBounds(), juce::Rectangle<int>(238, 230, 644, 410));

  browser->applyServerList({room("A", "a.example", 2049, 2)}, "");
  EXPECT_FALSE(browser->statusLabel.isVisible());
  // With the status line hidden the list moves up by 32 px and grows by as much, so its bottom
  // stays at 640.
  EXPECT_EQ(browser->roomList.getBounds(), juce::Rectangle<int>(238, 198, 644, 442));
  EXPECT_EQ(browser->roomList.getRowHeight(), 84);

  // Tiny windows never give negative sizes.
  browser->setBounds(0, 0, 30, 20);
  for (auto* c : browser->getChildren())
  {
    EXPECT_GE(c->getWidth(), 0);
    EXPECT_GE(c->getHeight(), 0);
  }
}

TEST_F(ServerBrowserTest, LoadingTextIsVisibleAgainAfterARefresh)
{
  open();
  browser->applyServerList({room("A", "a.example", 2049, 2), room("B", "b.example", 2050, 0)}, "");
  ASSERT_FALSE(browser->statusLabel.isVisible());
  calls.clear();

  browser->refreshButton.onClick();
  EXPECT_EQ(calls, std::vector<juce::String>{"refresh"});
  // The old rooms go at once, before any answer, so no stale card can be clicked during the wait.
  EXPECT_TRUE(browser->entries.empty());
  EXPECT_EQ(browser->getNumRows(), 0);
  EXPECT_TRUE(browser->statusLabel.isVisible());
  EXPECT_EQ(browser->statusLabel.getText(), u8("正在获取全球实时合奏房间列表..."));
  // A label can be visible and still lie under the list, so the bounds are compared as well.
  EXPECT_FALSE(browser->statusLabel.getBounds().intersects(browser->roomList.getBounds()));
  EXPECT_EQ(browser->roomList.getY(), 230);
}

TEST_F(ServerBrowserTest, AnswersFillTheListOrSayWhy)
{
  struct Case
  {
    std::vector<larkspan::ServerListEntry> servers;
    std::string error;
    const char* status; // null: hidden
  };
  // An empty list counts as "no rooms" only when the error is empty too. With an error the browser
  // shows its own fixed text and not the error string.
  const Case cases[] = {
    {{room("A", "a.example", 2049, 1)}, "", nullptr},
    {{}, "", "当前暂无可用公共房间。"},
    {{}, "connect failed", "无法加载国际房间列表，请检查网络连接。"},
  };
  for (const auto& c : cases)
  {
    // Starts the wait again for each case, so that the answer is what has to end it.
    open();
    browser->applyServerList(c.servers, c.error);
    EXPECT_FALSE(browser->isWaitingForList());
    EXPECT_EQ(browser->getNumRows(), (int) c.servers.size());
    EXPECT_EQ(browser->statusLabel.isVisible(), c.status != nullptr);
    if (c.status != nullptr)
    {
      EXPECT_EQ(browser->statusLabel.getText(), u8(c.status));
    }
  }
}

// The time-out only ends the wait and shows the same text as a failed fetch. It does not shut the
// door on the answer: applyServerList() works whether or not the browser is still waiting, and
// then hides the failure text and moves the list back up.
TEST_F(ServerBrowserTest, AFetchThatNeverAnswersEndsInTheFailureTextAndALateAnswerStillApplies)
{
  open();
  EXPECT_TRUE(browser->isWaitingForList());

  browser->fetchTimedOut(); // what the time-out timer runs
  EXPECT_FALSE(browser->isWaitingForList());
  EXPECT_TRUE(browser->statusLabel.isVisible());
  EXPECT_EQ(browser->statusLabel.getText(), u8("无法加载国际房间列表，请检查网络连接。"));
  EXPECT_EQ(browser->roomList.getY(), 230);

  browser->applyServerList({room("A", "a.example", 2049, 1), room("B", "b.example", 0, 3)}, "");
  EXPECT_EQ(browser->getNumRows(), 2);
  EXPECT_FALSE(browser->statusLabel.isVisible());
  EXPECT_EQ(browser->roomList.getY(), 198);

  // A refresh starts a new wait; closing does not stop a late answer either.
  browser->refreshButton.onClick();
  EXPECT_TRUE(browser->isWaitingForList());
}

TEST_F(ServerBrowserTest, RoomsWithoutAPortAreJoinedOn2049)
{
  // Zero, negative and too large ports become 2049, while 1, the lowest real port, is kept.
  const std::pair<int, int> ports[] = {{0, 2049}, {-5, 2049}, {70000, 2049}, {2049, 2049}, {2050, 2050}, {1, 1}};
  for (const auto& [given, used] : ports)
    EXPECT_EQ(sorvane::roomPortOf(room("R", "r.example", given, 1)), used) << given;

  open();
  browser->applyServerList({room("Zero", "zero.example", 0, 2), room("Other", "other.example", 2050, 2)}, "");
  EXPECT_EQ(browser->formatAddress(0), "zero.example:2049");
  EXPECT_EQ(browser->formatAddress(1), "other.example:2050");
  // Rows outside the list, on either side, give an empty address instead of reading past the
  // entries.
  EXPECT_EQ(browser->formatAddress(2), "");
  EXPECT_EQ(browser->formatAddress(-1), "");
  // The details line leaves the port out when the port in use is 2049, even if the entry said 0,
  // and shows any other port.
  EXPECT_TRUE(sorvane::roomDetailsLine(browser->entries[0]).startsWith(u8("zero.example   ·   2/8 人")));
  EXPECT_TRUE(sorvane::roomDetailsLine(browser->entries[1]).startsWith(u8("other.example:2050   ·   ")));

  const int w = rowWidth();
  browser->clickCard(0, w - 50, 30, w); // join
  browser->clickCard(0, w - 130, 30, w); // listen
  // Join gets host and port as one string and leaves the browser open. Listen gets them apart and
  // comes after the close.
  EXPECT_EQ(calls, (std::vector<juce::String>{"join zero.example:2049 Zero", "close", "listen zero.example 2049 Zero"}));
  // The mark stores the port really used, not the 0 from the entry.
  EXPECT_EQ(browser->prelistenPort, 2049);
}

TEST_F(ServerBrowserTest, DetailsLineTable)
{
  auto idle = room("Lobby", "lobby.example", 2049, 0, 0);
  // With nobody in the room and no tempo, the line ends in the word for idle instead of BPM and
  // BPI.
  EXPECT_EQ(sorvane::roomDetailsLine(idle), u8("lobby.example   ·   0/8 人   ·   空闲"));
  auto busy = room("Busy", "busy.example", 2051, 3, 95);
  EXPECT_EQ(sorvane::roomDetailsLine(busy), u8("busy.example:2051   ·   3/8 人   ·   95 BPM / 16 BPI"));
  // A negative count is printed as it is and still takes the tempo form, not the idle one.
  busy.userCount = -1;
  EXPECT_EQ(sorvane::roomDetailsLine(busy), u8("busy.example:2051   ·   -1/8 人   ·   95 BPM / 16 BPI"));
}

TEST_F(ServerBrowserTest, CardClickTable)
{
  // One click on a card. The hooks are expected in exactly the order given; an empty list means
  // the click did nothing.
  struct Case
  {
    int row;
    int x, y;
    // False blocks the start of listening, but a room already being listened to can still be
    // stopped.
    bool canSpectate;
    std::vector<juce::String> calls;
    bool openAfter;
  };
  // Rows: 0 busy, 1 empty, 2 unnamed busy, 3 the listened room.
  const int w = 644; // list width minus no scroll bar: four rows fit
  // The listen button covers x from w - 166 to w - 95 and y from 26 to 57, which is 72 x 32 px
  // centred in the 84 px row. Join covers w - 86 to w - 15 at the same height. For w = 644 that is
  // 478 to 549 and 558 to 629, with an 8 px gap that belongs to neither. A room without a name
  // passes its address as the label.
  const Case cases[] = {
    {0, w - 130, 30, true, {"close", "listen busy.example 2049 Busy"}, false},
    {0, w - 166, 26, true, {"close", "listen busy.example 2049 Busy"}, false}, // button's top-left pixel
    {0, w - 95, 57, true, {"close", "listen busy.example 2049 Busy"}, false},  // bottom-right pixel
    {0, w - 94, 30, true, {}, true},                                            // between the buttons
    {0, w - 130, 25, true, {}, true},                                           // above the button
    {0, w - 130, 58, true, {}, true},                                           // below it
    {0, w - 130, 30, false, {}, true},                                          // in a room: no listening
    {1, w - 130, 30, true, {}, true},                                           // nobody to hear
    {1, w - 50, 30, true, {"join empty.example:2052 Empty"}, true},             // joining still works
    {2, w - 130, 30, true, {"close", "listen anon.example 2049 anon.example:2049"}, false},
    {3, w - 130, 30, true, {"stop"}, true},
    {3, w - 130, 30, false, {"stop"}, true},
    {0, w - 86, 26, true, {"join busy.example:2049 Busy"}, true},
    {0, w - 15, 57, true, {"join busy.example:2049 Busy"}, true},
    {0, w - 14, 30, true, {}, true},
    {0, 100, 30, true, {}, true}, // elsewhere on the card
    {9, w - 50, 30, true, {}, true},
    {-1, w - 50, 30, true, {}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    open(c.canSpectate);
    // Has to come before the list is applied, because that is when host and port are looked up
    // among the rooms. Here they match row 3.
    browser->prelistenHost = "live.example";
    browser->prelistenPort = 2060;
    browser->applyServerList({room("Busy", "busy.example", 2049, 3), room("Empty", "empty.example", 2052, 0),
                              room("", "anon.example", 0, 1), room("Live", "live.example", 2060, 2)},
                             "");
    ASSERT_EQ(browser->prelistenRow, 3);
    // The table's x positions were worked out from w, so a scroll bar that narrowed the rows would
    // make them wrong.
    ASSERT_EQ(rowWidth(), w);
    calls.clear();

    browser->clickCard(c.row, c.x, c.y, w);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(browser->isOpen, c.openAfter);
    EXPECT_EQ(browser->isVisible(), c.openAfter);
    // An accepted stop clears host, port and row together, so applying a later list cannot bring
    // the mark back.
    if (c.calls == std::vector<juce::String>{"stop"})
    {
      EXPECT_TRUE(browser->prelistenHost.empty());
      EXPECT_EQ(browser->prelistenPort, 0);
      EXPECT_EQ(browser->prelistenRow, -1);
    }
    // Only the listen cases close the browser. The new row is marked at once, and the closed
    // overlay lets clicks through to what lies below it.
    if (!c.openAfter)
    {
      EXPECT_EQ(browser->prelistenRow, c.row);
      // Both start as true, so the check fails if the call does not clear them.
      bool self = true, children = true;
      browser->getInterceptsMouseClicks(self, children);
      EXPECT_FALSE(self || children);
    }
  }
}

// The mark follows the command, not the click: a refused push (full ring)
// leaves the cards as they were.
TEST_F(ServerBrowserTest, RefusedListenOrStopLeavesTheMarkAlone)
{
  open();
  browser->prelistenHost = "live.example";
  browser->prelistenPort = 2060;
  browser->applyServerList({room("Busy", "busy.example", 2049, 3), room("Live", "live.example", 2060, 2)}, "");
  ASSERT_EQ(browser->prelistenRow, 1);
  const int w = rowWidth();
  // From here on the listen and stop hooks report that the command was not accepted.
  queued = false;

  browser->clickCard(1, w - 130, 30, w); // "退出" refused
  EXPECT_EQ(calls, (std::vector<juce::String>{"stop"}));
  EXPECT_EQ(browser->prelistenRow, 1);
  EXPECT_EQ(browser->prelistenHost, "live.example");

  calls.clear();
  browser->clickCard(0, w - 130, 30, w); // "旁观" refused
  // The browser closes before it asks, so a refused listen still leaves it closed. Only the mark
  // stays where it was, on row 1.
  EXPECT_EQ(calls, (std::vector<juce::String>{"close", "listen busy.example 2049 Busy"}));
  EXPECT_EQ(browser->prelistenRow, 1);
  EXPECT_EQ(browser->prelistenHost, "live.example");
  EXPECT_EQ(browser->prelistenPort, 2060);

  // Without the hooks nothing is marked either.
  open();
  browser->applyServerList({room("Busy", "busy.example", 2049, 3)}, "");
  // The earlier mark survived the refusals, so it is removed by hand and the row worked out again.
  // Otherwise the empty host checked below would not show what this click did.
  browser->prelistenHost.clear();
  browser->resolvePrelistenRow();
  // Calling an empty std::function throws, so the click has to test for the hook first.
  browser->onSpectateRoom = nullptr;
  browser->clickCard(0, w - 130, 30, w);
  EXPECT_EQ(browser->prelistenRow, -1);
  EXPECT_TRUE(browser->prelistenHost.empty());
}

TEST_F(ServerBrowserTest, ClicksReachTheCardsThroughTheListBox)
{
  open();
  browser->applyServerList({room("Busy", "busy.example", 2049, 3)}, "");
  // The list hands over events relative to the row's own component.
  juce::Component rowComponent;
  // Narrower than the real list on purpose: the card width must come from the component in the
  // event. At 600 px join covers 514 to 585, so x = 550 hits and 594 misses. Measured against the
  // list's 644 px it would be the other way round.
  rowComponent.setSize(600, 84);
  browser->listBoxItemClicked(0, sorvane_test::mouseEventAt(rowComponent, {600 - 50, 40}));
  EXPECT_EQ(calls, std::vector<juce::String>{"join busy.example:2049 Busy"});
  calls.clear();
  browser->listBoxItemClicked(0, sorvane_test::mouseEventAt(rowComponent, {644 - 50, 40})); // past that row's join
  EXPECT_TRUE(calls.empty());
}

TEST_F(ServerBrowserTest, ClosingByKeyAndByClick)
{
  struct KeyCase
  {
    juce::KeyPress key;
    bool closes;
  };
  // Only a plain Escape closes; with Shift, Ctrl or Alt held it is left alone.
  const KeyCase keys[] = {
    {juce::KeyPress(juce::KeyPress::escapeKey), true},
    {juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0), false},
    {juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::ctrlModifier, 0), false},
    {juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::altModifier, 0), false},
    {juce::KeyPress(juce::KeyPress::returnKey), false},
    {juce::KeyPress('a'), false},
  };
  for (const auto& k : keys)
  {
    SCOPED_TRACE(k.key.getTextDescription());
    open();
    calls.clear();
    // The result tells JUCE whether the key was used, so a key that does not close must return
    // false and stay available to others.
    EXPECT_EQ(browser->keyPressed(k.key), k.closes);
    EXPECT_EQ(browser->isOpen, !k.closes);
    EXPECT_EQ(calls.size(), k.closes ? 1u : 0u);
  }

  // The panel covers x 220 to 899 and y 138 to 657; its right and bottom edges, 900 and 658, are
  // already outside. The pairs test the pixels on both sides of these borders.
  const std::pair<juce::Point<int>, bool> clicks[] = {
    {{219, 400}, true}, {{220, 400}, false}, {{899, 657}, false}, {{900, 400}, true}, {{500, 137}, true},
    {{500, 658}, true}, {{300, 650}, false}, // inside the panel below the list
  };
  for (const auto& [pos, closes] : clicks)
  {
    SCOPED_TRACE(pos.toString());
    open();
    calls.clear();
    browser->mouseDown(sorvane_test::mouseEventAt(*browser, pos));
    EXPECT_EQ(browser->isOpen, !closes);
    EXPECT_EQ(calls, closes ? std::vector<juce::String>{"close"} : std::vector<juce::String>{});
    if (closes)
    {
      bool self = true, children = true;
      browser->getInterceptsMouseClicks(self, children);
      EXPECT_FALSE(self || children || browser->isVisible());
    }
  }

  open();
  calls.clear();
  browser->closeButton.onClick();
  EXPECT_EQ(calls, std::vector<juce::String>{"close"});
}

// Checks the state straight after construction, so open() is not called. A hidden overlay that
// took clicks would block whatever it covers.
TEST_F(ServerBrowserTest, StartsHiddenTakingNoClicks)
{
  EXPECT_FALSE(browser->isVisible());
  bool self = true, children = true;
  browser->getInterceptsMouseClicks(self, children);
  EXPECT_FALSE(self);
  EXPECT_FALSE(children);
  // Escape can reach the browser itself only if it can hold the keyboard focus.
  EXPECT_TRUE(browser->getWantsKeyboardFocus());
  EXPECT_TRUE(browser->canSpectate);
  EXPECT_EQ(browser->prelistenRow, -1);
}

TEST_F(ServerBrowserTest, CardColoursByOccupancyAndListening)
{
  open();
  browser->prelistenHost = "live.example";
  browser->prelistenPort = 2049;
  browser->applyServerList({room("Busy", "busy.example", 2049, 3), room("Empty", "empty.example", 2049, 0),
                            room("Live", "live.example", 0, 2)},
                           "");
  EXPECT_EQ(browser->prelistenRow, 2); // port 0 matches the visit on 2049
  struct Case
  {
    int row;
    bool selected;
    juce::uint32 background, dot;
  };
  // The background depends on three things: empty rooms are darker, a selected row is lighter, and
  // listening overrides selection, so row 2 looks the same either way. The dot depends only on
  // whether anyone is in the room.
  const Case cases[] = {
    {0, false, 0xff161c29, 0xff10b981},
    {1, false, 0xff0f131d, 0xff64748b},
    {2, false, 0xff14262b, 0xff10b981},
    {0, true, 0xff1e2638, 0xff10b981},
    {2, true, 0xff14262b, 0xff10b981},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(juce::String(c.row) + (c.selected ? " selected" : ""));
    // The image starts fully transparent, so a pixel nobody painted reads as 0. The Graphics
    // object ends with its block, before the pixels are read.
    juce::Image image(juce::Image::ARGB, 644, 84, true);
    {
      juce::Graphics g(image);
      browser->paintListBoxItem(c.row, g, 644, 84, c.selected);
    }
    // The first point lies on the card left of its contents, at half height; the second lies in
    // the dot.
    EXPECT_EQ(sorvane_test::argbAt(image, 8, 42), c.background);
    EXPECT_EQ(sorvane_test::argbAt(image, 17, 19), c.dot);
    EXPECT_EQ(sorvane_test::argbAt(image, 1, 1), 0u); // outside the card
  }
  // Rows outside the list paint nothing.
  juce::Image image(juce::Image::ARGB, 644, 84, true);
  {
    juce::Graphics g(image);
    // Three rooms were applied, so row 3 is the first one past the end.
    browser->paintListBoxItem(3, g, 644, 84, false);
  }
  EXPECT_EQ(sorvane_test::argbAt(image, 8, 42), 0u);
}

TEST_F(ServerBrowserTest, Screenshots)
{
  open();
  EXPECT_TRUE(sorvane_test::writeScreenshot(*browser, "server_browser_loading"));
  // Marks the room named Live, whose entry has port 0 and therefore matches as 2049. The list
  // image then shows a busy, an idle and a listened card together, along with one on another port.
  browser->prelistenHost = "live.example";
  browser->prelistenPort = 2049;
  auto lobby = room("Lobby", "lobby.example", 2049, 0, 0);
  lobby.topic = "Welcome";
  browser->applyServerList({room("Busy room", "busy.example", 2049, 3), lobby, room("Live", "live.example", 0, 2),
                            room("Far away", "far.example", 2050, 1, 140)},
                           "");
  EXPECT_TRUE(sorvane_test::writeScreenshot(*browser, "server_browser_list"));
  // Runs the time-out and then an answer with an error. Both lead to the failure text, and the
  // empty answer also removes the rooms from the image before.
  browser->fetchTimedOut();
  browser->applyServerList({}, "timeout");
  EXPECT_TRUE(sorvane_test::writeScreenshot(*browser, "server_browser_failed"));
}
} // namespace
