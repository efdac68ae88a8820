// The tools menu walked as a table, each item's command or setting, the
// alignment arming checks, the codec kept across windows, the about box's
// facts, and deferred callbacks after the bar is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "editor/about_box.h"
#include "support/chrome_fixture.h"
#include "editor/connection_bar.h"
#include "editor/tools_menu.h"
#include "ui/ui_font.h"

using sorvane_test::u8;

namespace
{
// One line per menu entry: "id|text|ticked|enabled", "sub:text" for a
// submenu header (its items follow), "---" for a separator.
std::vector<juce::String> walk(const juce::PopupMenu& menu)
{
  std::vector<juce::String> out;
  // The true argument makes the iterator descend into submenus, which flattens the menu into one
  // list in display order.
  for (juce::PopupMenu::MenuItemIterator it(menu, true); it.next();)
  {
    const auto& item = it.getItem();
    if (item.isSeparator)
      out.push_back("---");
    else if (item.subMenu != nullptr)
      out.push_back("sub:" + item.text);
    else
      out.push_back(juce::String(item.itemID) + "|" + item.text + "|" + (item.isTicked ? "x" : "-") + "|"
                    + (item.isEnabled ? "on" : "off"));
  }
  return out;
}

// Builds the lines walk() should return for one state. A null dawSyncLine leaves that entry out,
// and a false midi or osc drops its line. Exactly one codec is ticked, FLAC when vorbis is false.
// A scale other than 100, 150 or 200 ticks no scale entry.
std::vector<juce::String> expectedMenu(const char* dawSyncLine, bool vorbis, const char* fitText, int scale,
                                       bool map, bool strip, bool midi, bool osc)
{
  std::vector<juce::String> v;
  if (dawSyncLine != nullptr) v.push_back(u8(dawSyncLine));
  v.push_back(u8("sub:音频传输编码"));
  v.push_back(u8("30|Vorbis（默认推荐）|") + (vorbis ? "x" : "-") + "|on");
  v.push_back(u8("31|FLAC（无损）|") + (vorbis ? "-" : "x") + "|on");
  v.push_back("---");
  v.push_back(u8("40|") + u8(fitText) + "|-|on");
  v.push_back(u8("sub:界面缩放"));
  v.push_back(juce::String("50|100% (1x)|") + (scale == 100 ? "x" : "-") + "|on");
  v.push_back(juce::String("51|150% (1.5x)|") + (scale == 150 ? "x" : "-") + "|on");
  v.push_back(juce::String("52|200% (2x)|") + (scale == 200 ? "x" : "-") + "|on");
  v.push_back(u8("60|显示全球乐手地图|") + (map ? "x" : "-") + "|on");
  v.push_back(u8("61|显示顶部会话信息栏|") + (strip ? "x" : "-") + "|on");
  v.push_back("---");
  if (midi) v.push_back(u8("70|MIDI 控制器映射...|-|on"));
  if (osc) v.push_back(u8("71|OSC 远程控制配置...|-|on"));
  v.push_back(u8("80|导出调试快照日志|-|on"));
  v.push_back("---");
  v.push_back("90|" + sorvane::aboutMenuItemText() + "|-|on");
  return v;
}

TEST(ToolsMenuModel, WalkedAsATable)
{
  struct Case
  {
    sorvane::ToolsMenuState state;
    std::vector<juce::String> expected;
  };
  // Fills the state by position so that each row stays short. Codec 2 ticks Vorbis and codec 1
  // ticks FLAC in the rows below.
  auto state = [](int sync, int codec, bool overflow, bool standalone, float scale, bool map, bool strip, bool midi,
                  bool osc) {
    sorvane::ToolsMenuState s;
    s.syncState = sync;
    s.codec = codec;
    s.overflowHint = overflow;
    s.standalone = standalone;
    s.scaleFactor = scale;
    s.worldMapVisible = map;
    s.infoStripVisible = strip;
    s.hasMidiMapper = midi;
    s.hasOscServer = osc;
    return s;
  };
  // The fifth row has a scale of 1.25, which no menu entry offers, so it passes 0 as the expected
  // scale and no scale entry may be ticked.
  const Case cases[] = {
    {state(0, 2, false, false, 1.0f, true, false, false, false),
     expectedMenu("20|开启 DAW 走带同步|-|on", true, "适配全部通道宽度", 100, true, false, false, false)},
    {state(1, 2, false, false, 1.0f, true, false, false, false),
     expectedMenu("20|DAW 走带同步（等待对齐 · 点击取消）|x|on", true, "适配全部通道宽度", 100, true, false, false,
                  false)},
    {state(2, 1, true, false, 1.5f, false, true, false, false),
     expectedMenu("20|DAW 走带同步（已开启 · 点击关闭）|x|on", false, "适配窗口宽度（有溢出通道）", 150, false, true,
                  false, false)},
    // Standalone: no host transport, the menu starts with the codec submenu.
    {state(0, 1, false, true, 2.0f, true, true, false, false),
     expectedMenu(nullptr, false, "适配全部通道宽度", 200, true, true, false, false)},
    // An unknown alignment state reads as idle and is not ticked.
    {state(-1, 2, false, false, 1.25f, true, false, false, false),
     expectedMenu("20|开启 DAW 走带同步|-|on", true, "适配全部通道宽度", 0, true, false, false, false)},
    // The remote-control dialogs are offered only while their services exist.
    {state(0, 2, false, false, 1.0f, true, false, true, true),
     expectedMenu("20|开启 DAW 走带同步|-|on", true, "适配全部通道宽度", 100, true, false, true, true)},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    SCOPED_TRACE(i);
    // Comparing whole vectors also catches a moved separator or an extra entry, not just a wrong
    // text.
    EXPECT_EQ(walk(sorvane::buildToolsMenu(cases[i].state)), cases[i].expected);
  }
}

// Holds one processor for the whole test while the bar can be destroyed and rebuilt against it, as
// when a plug-in window is closed and reopened. The processor and the look are declared before the
// bar, so they outlive it.
class ToolsMenuTest : public ::testing::Test
{
protected:
  LarkspanJuceProcessor processor;
  LarkspanLookAndFeel lookAndFeel;
  std::unique_ptr<ConnectionBar> bar;

  void SetUp() override
  {
    // Done before the first bar is built, so the bar starts out with a processor whose session
    // thread counts as running.
    sorvane_test::markSessionThreadRunning(processor);
    makeBar();
  }
  void TearDown() override { destroyBar(); }
  void makeBar()
  {
    bar = std::make_unique<ConnectionBar>(processor);
    bar->setLookAndFeel(&lookAndFeel);
    bar->setSize(1120, 52);
  }
  // Can be called with no bar, since tests destroy it themselves and TearDown() calls this again.
  // The look is detached first because a component should not keep pointing at a look and feel
  // that is about to go.
  void destroyBar()
  {
    if (bar) bar->setLookAndFeel(nullptr);
    bar.reset();
  }
};

TEST_F(ToolsMenuTest, RemoteControlItemsFollowTheServices)
{
  const auto lines = walk(sorvane::buildToolsMenu(sorvane::toolsMenuStateOf(*bar)));
  EXPECT_NE(std::find(lines.begin(), lines.end(), u8("70|MIDI 控制器映射...|-|on")), lines.end());
  bool osc = false;
  for (const auto& line : lines) osc = osc || line.startsWith("71|");
  // The OSC server may or may not exist in a new processor, so its line is compared with the
  // pointer instead of being required like the MIDI line.
  EXPECT_EQ(osc, processor.oscServer != nullptr);
  // Results 70 and 71 without the services do nothing.
  processor.midiMapper.reset();
  processor.oscServer.reset();
  bar->handleToolsMenuResult(sorvane::tools::MidiSettings);
  bar->handleToolsMenuResult(sorvane::tools::OscSettings);
  EXPECT_EQ(bar->getMidiDialog(), nullptr);
  EXPECT_TRUE(sorvane_test::drainCommands(processor).empty());
  EXPECT_EQ(bar->getAboutBox(), nullptr);
}

// The codec and alignment state must survive in the processor, because each new bar starts with
// members of its own. The test changes both, replaces the bar and reads the menu of the new one.
TEST_F(ToolsMenuTest, ANewWindowTicksTheRealCodecAndAlignmentState)
{
  EXPECT_EQ(sorvane::toolsMenuStateOf(*bar).codec, 2);

  bar->handleCodecSelection(1);
  EXPECT_EQ(bar->codec, 1);
  EXPECT_EQ(processor.chosenEncoderFormat.load(), sorvane::kFourccFlac);
  processor.dawSyncState.store(2);
  destroyBar();

  makeBar();
  const auto lines = walk(sorvane::buildToolsMenu(sorvane::toolsMenuStateOf(*bar)));
  // Index 1 is the codec submenu's header, so its two items are at 2 and 3.
  EXPECT_EQ(lines[0], u8("20|DAW 走带同步（已开启 · 点击关闭）|x|on"));
  EXPECT_EQ(lines[2], u8("30|Vorbis（默认推荐）|-|on"));
  EXPECT_EQ(lines[3], u8("31|FLAC（无损）|x|on"));

  // Goes back to Vorbis through another rebuild, so that both formats are shown to map back to
  // their menu number.
  bar->handleCodecSelection(2);
  destroyBar();
  makeBar();
  EXPECT_EQ(bar->codec, 2);
}

// Runs each menu result against one bar and checks three effects together: the queued command, the
// hook called and the stored scale. A row names the effect it expects, and the others must be
// absent. Arming from state 0 is not in the table because it also depends on the two tempos.
TEST_F(ToolsMenuTest, EachItemSendsItsCommandOrSetting)
{
  std::vector<juce::String> fired;
  // Every hook writes to the same list, so a single entry proves that the right hook ran once and
  // that no other hook ran.
  bar->onFitWidthRequested = [&] { fired.push_back("fit"); };
  bar->onScaleChanged = [&](float s) { fired.push_back("scale " + juce::String(s, 1)); };
  bar->onToggleWorldMap = [&] { fired.push_back("map"); };
  bar->onToggleInfoStrip = [&] { fired.push_back("strip"); };
  bar->onExportSnapshot = [&] { fired.push_back("snapshot"); };

  struct Case
  {
    int syncState;
    int id;
    // Taken from a default-made command in the rows, so reordering the variant's alternatives does
    // not break the table.
    int commandIndex;    // index of the expected command in the variant, -1 none
    uint32_t fourcc;     // for SetEncoderFormatCommand
    const char* hook;    // expected hook line, or null
    float scale;         // expected scaleFactor afterwards (0: unchanged)
  };
  // Result 20 depends on the alignment state: 2 sends the disable command, 1 the cancel command,
  // and an unknown state such as 7 sends nothing. Results 0 (menu dismissed) and 999 (no such
  // item) must have no effect.
  const Case cases[] = {
    {2, 20, (int) larkspan::SessionCommand(larkspan::SyncDisableCommand{}).index(), 0, nullptr, 0},
    {1, 20, (int) larkspan::SessionCommand(larkspan::SyncCancelCommand{}).index(), 0, nullptr, 0},
    {7, 20, -1, 0, nullptr, 0},
    {0, 30, (int) larkspan::SessionCommand(larkspan::SetEncoderFormatCommand{}).index(), sorvane::kFourccVorbis,
     nullptr, 0},
    {0, 31, (int) larkspan::SessionCommand(larkspan::SetEncoderFormatCommand{}).index(), sorvane::kFourccFlac,
     nullptr, 0},
    {0, 40, -1, 0, "fit", 0},
    {0, 51, -1, 0, "scale 1.5", 1.5f},
    {0, 52, -1, 0, "scale 2.0", 2.0f},
    {0, 50, -1, 0, "scale 1.0", 1.0f},
    {0, 60, -1, 0, "map", 0},
    {0, 61, -1, 0, "strip", 0},
    {0, 80, -1, 0, "snapshot", 0},
    {0, 0, -1, 0, nullptr, 0},
    {0, 999, -1, 0, nullptr, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.id);
    fired.clear();
    bar->syncState = c.syncState;
    // 1.25 is not one of the offered scales, so an untouched value can be told from one that was
    // set, even for the 100% item.
    processor.scaleFactor = 1.25f;
    float scaleSeenByHook = 0;
    // The scale rows replace the hook with one that also records the processor's value at the
    // moment of the call. For item 51 it must already read 1.5.
    if (c.scale != 0) bar->onScaleChanged = [&](float s) {
      scaleSeenByHook = processor.scaleFactor; // stored before the editor applies it
      fired.push_back("scale " + juce::String(s, 1));
    };
    bar->handleToolsMenuResult(c.id);
    // Draining also empties the ring, so the next row sees only its own commands.
    const auto commands = sorvane_test::drainCommands(processor);
    if (c.commandIndex < 0)
      EXPECT_TRUE(commands.empty());
    else
    {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ((int) commands[0].index(), c.commandIndex);
      // Null for the alignment commands, which carry no format to compare.
      if (auto* f = std::get_if<larkspan::SetEncoderFormatCommand>(&commands[0]))
      {
        EXPECT_EQ(f->fourcc, c.fourcc);
      }
    }
    if (c.hook != nullptr)
    {
      ASSERT_EQ(fired.size(), 1u);
      EXPECT_EQ(fired[0], c.hook);
    }
    else
      EXPECT_TRUE(fired.empty());
    if (c.scale != 0)
    {
      EXPECT_FLOAT_EQ(processor.scaleFactor, c.scale);
      EXPECT_FLOAT_EQ(scaleSeenByHook, c.scale);
    }
    else
      EXPECT_FLOAT_EQ(processor.scaleFactor, 1.25f);
  }

  // Unset hooks are skipped.
  destroyBar();
  makeBar();
  for (int id : {40, 50, 60, 61, 80}) bar->handleToolsMenuResult(id);
  // Item 50 still stores its scale without a hook: the last row left 1.25, and now it is 1.0.
  EXPECT_FLOAT_EQ(processor.scaleFactor, 1.0f);
}

// Converting NaN, infinity or a float beyond the int range to int is undefined behaviour in C++,
// so the bounds have to be applied first. NaN and negative tempos give 0, large ones give the
// maximum, and the rest lose their fraction, as 98.7 becomes 98.
TEST(ToolsMenuTempo, WholeBpmIsBoundedBeforeTruncation)
{
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, int> cases[] = {
    {0.0f, 0},      {-3.0f, 0},   {nan, 0},        {-inf, 0},  {inf, sorvane::kMaxWholeBpm},
    {1e30f, sorvane::kMaxWholeBpm}, {98.7f, 98}, {120.9f, 120}, {0.5f, 0}, {999.99f, 999},
  };
  for (const auto& [bpm, whole] : cases) EXPECT_EQ(sorvane::wholeBpm(bpm), whole) << bpm;
}

// Arming needs a host tempo above zero and the same whole BPM on both sides. Success queues one
// SyncCommand and shows no bubble; a refusal queues nothing and explains itself in a hint at the
// tools button.
TEST_F(ToolsMenuTest, ArmingTheAlignmentChecksTheHostTempo)
{
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    float host, room;
    bool arms;
    juce::String hint;
  };
  // Whole tempos are compared: 120.4 and 120.9 both become 120 and arm, while 98.7 becomes 98 and
  // does not. An infinite host tempo counts as a tempo and is shown as 1000. A NaN room tempo is
  // shown as 0, so it cannot match 120.
  const Case cases[] = {
    {0.0f, 120.0f, false, sorvane::noHostTempoHint()},
    {-1.0f, 120.0f, false, sorvane::noHostTempoHint()},
    {nan, 120.0f, false, sorvane::noHostTempoHint()},
    {inf, 120.0f, false, u8("宿主速度 (1000 BPM) 与房间速度 (120 BPM) 不一致")},
    {98.7f, 120.0f, false, u8("宿主速度 (98 BPM) 与房间速度 (120 BPM) 不一致")},
    {120.4f, 120.9f, true, {}},
    {120.0f, 120.0f, true, {}},
    {120.0f, nan, false, u8("宿主速度 (120 BPM) 与房间速度 (0 BPM) 不一致")},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(juce::String(c.host) + " vs " + juce::String(c.room));
    // A new bar for each row, so a bubble or hint left by the previous row cannot satisfy or break
    // the checks.
    destroyBar();
    makeBar();
    bar->syncState = 0;
    processor.hostBpm.store(c.host);
    processor.roomBpm.store(c.room);
    bar->handleToolsMenuResult(sorvane::tools::DawSync);
    const auto commands = sorvane_test::drainCommands(processor);
    if (c.arms)
    {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<larkspan::SyncCommand>(commands[0]));
      EXPECT_EQ(bar->hintBubble, nullptr);
    }
    else
    {
      EXPECT_TRUE(commands.empty());
      ASSERT_NE(bar->hintBubble, nullptr);
      EXPECT_EQ(bar->lastHint.text, c.hint);
      EXPECT_EQ(bar->lastHint.durationMs, 3000);
      EXPECT_EQ(bar->lastHint.target, &bar->toolsButton);
      EXPECT_EQ(bar->hintBubble->getParentComponent(), bar.get()); // the top of its chain here
    }
  }
}

TEST_F(ToolsMenuTest, TempoHintScreenshotInsideTheEditor)
{
  // A minimal editor with a scaled-content child, enough to give the bubble the parent chain it
  // has in a window. With the bar inside, the bubble must attach to the content and not to the bar
  // or the editor.
  struct TestEditor : juce::AudioProcessorEditor
  {
    explicit TestEditor(juce::AudioProcessor& p) : juce::AudioProcessorEditor(p) {}
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0xff080a0f)); }
  } editor(processor);
  juce::Component content; // the editor's scaled content
  editor.setBounds(0, 0, 1120, 140);
  content.setBounds(editor.getLocalBounds());
  editor.addAndMakeVisible(content);
  content.addAndMakeVisible(*bar);
  processor.hostBpm.store(98.7f);
  processor.roomBpm.store(120.0f);
  bar->handleToolsMenuResult(sorvane::tools::DawSync);
  ASSERT_NE(bar->hintBubble, nullptr);
  EXPECT_EQ(bar->hintBubble->getParentComponent(), &content);
  // Wholly inside the window, left of the button it points at.
  EXPECT_TRUE(editor.getLocalBounds().contains(bar->hintBubble->getBounds().reduced(15))); // less its margin
  // The bubble's bounds include a 15 px margin, so they may overlap the button by that much while
  // the visible part stays to its left.
  EXPECT_LE(bar->hintBubble->getRight(), bar->toolsButton.getX() + 15);
  EXPECT_TRUE(sorvane_test::writeScreenshot(editor, "tools_tempo_hint"));
  // Removes the bar while the local content and editor that hold it still exist.
  destroyBar();
}

// With the command ring full, the choice cannot reach the session. The tick and the stored format
// must then stay on Vorbis, and a server notice is added to the chat. The same choice succeeds
// once the ring has been drained.
TEST_F(ToolsMenuTest, CodecTickChangesOnlyWhenTheCommandIsQueued)
{
  sorvane_test::fillCommandRing(processor);
  bar->handleCodecSelection(1);
  EXPECT_EQ(bar->codec, 2);
  EXPECT_EQ(processor.chosenEncoderFormat.load(), sorvane::kFourccVorbis);
  ASSERT_GE(processor.chatHistory.size(), 1u);
  EXPECT_EQ(processor.chatHistory.all().back().type, ChatMessageType::ServerNotice);

  sorvane_test::drainCommands(processor);
  bar->handleCodecSelection(1);
  EXPECT_EQ(bar->codec, 1);
}

TEST(AboutBox, ShowsOnlyTrueFacts)
{
  // The pointer size gives the bitness of the build: 8 bytes make 64.
  const juce::String expected = u8("Sorvane 中文版 ") + juce::String((int) (sizeof(void*) * 8))
                                + u8(" 位 VST3 / Standalone（Linux）实时网络合奏插件\n"
                                     "\n"
                                     "作者：Sorvane team\n"
                                     "默认服务器：")
                                + sorvane::kDefaultServerAddress + u8("\n构建版本：v1.0.0");
  EXPECT_EQ(sorvane::aboutBoxMessage(), expected);
  for (const char* invented : {"AU", "ASIO", "macOS", "贡献者", "主页", "2.3.1", "318"})
    EXPECT_FALSE(sorvane::aboutBoxMessage().contains(u8(invented))) << invented;
  EXPECT_EQ(sorvane::aboutBoxTitle(), u8("关于 Sorvane"));
  EXPECT_EQ(sorvane::aboutMenuItemText(), u8("关于 Sorvane（Sorvane team）"));
}

// Covers both ways the box ends: by its button, where the modal callback clears it, and by the
// bar's destruction, which takes the box along.
TEST_F(ToolsMenuTest, AboutBoxClosesWhenDismissedOrWhenTheBarGoes)
{
  SORVANE_REQUIRE_DISPLAY();
  bar->handleToolsMenuResult(sorvane::tools::About);
  ASSERT_NE(bar->getAboutBox(), nullptr);
  EXPECT_TRUE(bar->getAboutBox()->isCurrentlyModal());
  EXPECT_EQ(bar->getAboutBox()->getNumButtons(), 1);
  bool okButton = false;
  for (auto* child : bar->getAboutBox()->getChildren())
    if (auto* b = dynamic_cast<juce::TextButton*>(child)) okButton = b->getButtonText() == u8("确定");
  EXPECT_TRUE(okButton);
  EXPECT_EQ(bar->getAboutBox()->getName(), u8("关于 Sorvane"));
  // On the desktop, outside the editor's look: its texts still use the CJK face.
  auto& look = bar->getAboutBox()->getLookAndFeel();
  for (const auto& font : {look.getAlertWindowTitleFont(), look.getAlertWindowMessageFont()})
    EXPECT_EQ(font.getTypefaceName(), sorvane::kUiTypefaceName);
  EXPECT_TRUE(sorvane_test::writeScreenshot(*bar->getAboutBox(), "about_box"));

  bar->getAboutBox()->exitModalState(1); // the user pressed the button
  // The modal callback arrives through the message loop, so the bar lets go of the box only after
  // pumping.
  sorvane_test::pumpMessages();
  EXPECT_EQ(bar->getAboutBox(), nullptr);

  bar->showAboutBox();
  // A SafePointer turns null when its component is deleted, so it can still be asked after the bar
  // is gone.
  juce::Component::SafePointer<juce::Component> box(bar->getAboutBox());
  ASSERT_NE(box.getComponent(), nullptr);
  destroyBar();
  EXPECT_EQ(box.getComponent(), nullptr);
  sorvane_test::pumpMessages(); // the cancelled modal callback finds no bar
}

// The menu is asynchronous, so its result can arrive after its bar has been deleted. The first
// half destroys the bar with the menu open and then pumps; the second dismisses the menu while the
// bar lives.
TEST_F(ToolsMenuTest, MenuResultAfterTheBarWentDoesNothing)
{
  SORVANE_REQUIRE_DISPLAY();
  bar->setVisible(true);
  bar->addToDesktop(0);
  sorvane_test::makeActive(*bar);
  bar->showToolsMenu();
  sorvane_test::pumpMessages();
  EXPECT_TRUE(bar->isToolsMenuOpen());
  destroyBar();
  sorvane_test::pumpMessages();
  // False means there was no active menu left to dismiss, so the first one closed together with
  // its bar.
  EXPECT_EQ(juce::PopupMenu::dismissAllActiveMenus(), false);

  // Dismissed while the bar lives: the result (0) arrives and clears the flag.
  makeBar();
  bar->setVisible(true);
  bar->addToDesktop(0);
  sorvane_test::makeActive(*bar);
  bar->showToolsMenu();
  sorvane_test::pumpMessages();
  juce::PopupMenu::dismissAllActiveMenus();
  // Dismissing only starts the closing; the result reaches the bar, and the open flag drops, while
  // messages are pumped.
  sorvane_test::pumpMessages();
  EXPECT_FALSE(bar->isToolsMenuOpen());
  EXPECT_TRUE(sorvane_test::drainCommands(processor).empty());
  bar->removeFromDesktop();
}

TEST_F(ToolsMenuTest, Screenshot)
{
  SORVANE_REQUIRE_DISPLAY();
  bar->setVisible(true);
  bar->addToDesktop(0);
  sorvane_test::makeActive(*bar);
  bar->showToolsMenu();
  sorvane_test::pumpMessages();
  // The open menu is the newest desktop window other than the bar.
  juce::Component* menuWindow = nullptr;
  for (int i = juce::Desktop::getInstance().getNumComponents(); --i >= 0;)
    if (auto* c = juce::Desktop::getInstance().getComponent(i); c != bar.get()) menuWindow = c;
  ASSERT_NE(menuWindow, nullptr);
  EXPECT_TRUE(sorvane_test::writeScreenshot(*menuWindow, "tools_menu"));
  juce::PopupMenu::dismissAllActiveMenus();
  // Lets the dismissed menu deliver its result while the bar is still there and on the desktop.
  sorvane_test::pumpMessages();
  bar->removeFromDesktop();
}
} // namespace
