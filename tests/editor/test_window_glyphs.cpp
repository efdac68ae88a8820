// Every text the window can show, painted through the component that shows
// it, with no glyph drawn from a face that lacks it (the empty box) and none
// from a face other than the UI font's (a font the framework resolved by
// name on its own). Menus, tooltips, hint bubbles and the about box are
// their own windows and are painted as such.
#include <gtest/gtest.h>

#include <cstdlib>

#include "editor/about_box.h"
#include "editor/tools_menu.h"
#include "editor_test_rig.h"
#include "support/glyph_audit.h"

using namespace sorvane_test;

namespace
{
bool haveDisplay()
{
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != 0;
}

larkspan::ServerListEntry room(const char* name, const char* host, int port, int users, const char* names,
                               const char* topic, int bpm)
{
  larkspan::ServerListEntry e;
  e.name = name;
  e.host = host;
  e.port = port;
  e.userCount = users;
  e.maxUsers = 8;
  e.userNames = names;
  e.topic = topic;
  e.bpm = bpm;
  e.bpi = 16;
  return e;
}

ChatMessage line(int type, const char* user, const juce::String& text, const char* time = "20:01")
{
  return ChatMessage{type, user, text.toStdString(), time};
}

struct WindowGlyphs : ::testing::Test
{
  EditorRig rig;
  GlyphAudit audit;

  void SetUp() override
  {
    if (!haveDisplay()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    rig.processor->lastUsername = "alice";
    rig.processor->infoStripVisible = true;
    rig.open();
    rig.showOnDesktop();
  }

  LarkspanJuceEditor& e() { return *rig.editor; }

  // A menu window the code under test opened: painted, then closed.
  void paintMenu(juce::Component* window, const juce::String& where)
  {
    ASSERT_NE(window, nullptr) << where;
    audit.paint(*window, where);
  }
  void paintSubMenus(const juce::PopupMenu& menu, const juce::String& where)
  {
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
      if (auto* sub = it.getItem().subMenu.get())
      {
        sorvane::OwnedMenu shown;
        shown.show(*sub, juce::PopupMenu::Options().withTargetComponent(&e().connectionBar.toolsButton),
                   e().lookAndFeel, [](int) {});
        paintMenu(shown.getWindow(), where + " / " + it.getItem().text);
      }
  }
};
} // namespace

TEST_F(WindowGlyphs, TheWholeWindowInEveryStateDrawsOnlyGlyphsItsFacesHave)
{
  auto& p = *rig.processor;
  auto& w = e();

  // Chat: every line type, the notices, the emoji table, symbols from chat.
  juce::String emojiLine;
  for (int id = 1; id <= 20; ++id) emojiLine << sorvane::emojiForMenuId(id) << " ";
  rig.setStatus(0);
  rig.tick();
  const ChatMessage lines[] = {
    line(ChatMessageType::Topic, "", u8("房间主题：周六爵士即兴")),
    line(ChatMessageType::Join, "bob@1.2.3.x", u8("bob 加入了房间")),
    line(ChatMessageType::Public, "alice@10.0.0.x", u8("大家好！今晚弹 Autumn Leaves 吗？") + emojiLine),
    line(ChatMessageType::Action, "bob", u8("调好了吉他 ♪ ★ → ✔ ☺")),
    line(ChatMessageType::Private, "carol@x", u8("我晚点到 👋🏽 🇨🇳")),
    line(ChatMessageType::Part, "dave@x", u8("dave 离开了房间")),
    line(ChatMessageType::ServerNotice, "", u8(sorvane::kChatCommandError), ""),
    line(ChatMessageType::ServerNotice, "", u8(sorvane::kCommandRingFullNotice)),
    line(ChatMessageType::ServerNotice, "", u8(sorvane::kAudioNotRunningNotice)),
  };
  for (const auto& m : lines) w.chatPanel.addMessage(m);
  w.chatPanel.topicLabel.setText(u8("房间主题：周六爵士即兴 🎷"), juce::dontSendNotification);
  w.chatPanel.resized();
  w.chatPanel.chatInput.setText(emojiLine, false);
  audit.paint(w, "room, chat with emoji");

  // The connection bar in each status, the fields' placeholders, the
  // password field and the audio-not-running pill.
  struct Status
  {
    int status, users;
    bool spectating;
  };
  w.connectionBar.roomLabel = u8("Sorvane 公共房间");
  p.lastStatusError = u8("账号或密码错误");
  for (const Status s : {Status{1, 0, false}, {0, 3, false}, {-2, 0, false}, {-3, 0, true}})
  {
    w.connectionBar.updateStatus(s.status, s.users, s.spectating);
    audit.paint(w.connectionBar, "bar, status " + juce::String(s.status));
  }
  p.lastStatusError.clear();
  w.connectionBar.updateStatus(-1, 0, false);
  audit.paint(w.connectionBar, "bar, failed");
  w.connectionBar.serverField.setText({}, false);
  w.connectionBar.userField.setText({}, false);
  w.connectionBar.passwordToggle.triggerClick();
  pumpMessages();
  p.sessionThreadRunning.store(false);
  w.connectionBar.updateStatus(-3, 0, false);
  audit.paint(w.connectionBar, "bar, placeholders, audio stopped");
  p.sessionThreadRunning.store(true);

  // Lobby, and the listen-only view.
  rig.setStatus(-3);
  rig.tick();
  audit.paint(w, "lobby");
  w.startSpectating("127.0.0.1", 2050, u8("Sorvane 公共房间"));
  rig.popCommands();
  audit.paint(w, "listening");
  w.stopSpectating();
  rig.popCommands();

  // The room browser: loading, cards, the failure and the empty list.
  w.openRoomBrowser();
  audit.paint(w, "browser loading");
  w.serverBrowser.prelistenHost = "jam.example";
  w.serverBrowser.prelistenPort = 2049;
  w.serverBrowser.applyServerList({room("周六爵士", "jam.example", 2049, 3, "bob, carol 🎸", "", 120),
                                   room("Empty 空房间", "empty.example", 2052, 0, "", u8("欢迎 ☕").toRawUTF8(), 0),
                                   room("", "anon.example", 2049, 0, "", "", 0)},
                                  "");
  audit.paint(w, "browser list");
  w.serverBrowser.applyServerList({}, "network down");
  audit.paint(w, "browser failed");
  w.serverBrowser.applyServerList({}, "");
  audit.paint(w, "browser empty");
  w.serverBrowser.close();
  rig.popCommands();

  // The licence prompt.
  w.licenseDialog.showPrompt(u8("欢迎来到本服务器 🎶\n进入即表示你同意录音可能被公开。"), w.logicalBounds());
  audit.paint(w, "licence");
  w.licenseDialog.dismiss();

  EXPECT_GT(audit.glyphCount(), 2000);
  EXPECT_TRUE(audit.problems().empty()) << audit.report();
}

TEST_F(WindowGlyphs, MenusTooltipsBubblesAndTheAboutBox)
{
  auto& p = *rig.processor;
  auto& w = e();
  auto& bar = w.connectionBar;

  // The tools menu in its states, and its submenus.
  for (int sync : {0, 1, 2})
    for (bool overflow : {false, true})
    {
      bar.syncState = sync;
      bar.overflowHint = overflow;
      bar.showToolsMenu();
      paintMenu(bar.toolsMenuWindow(), "tools menu, sync " + juce::String(sync));
      bar.showToolsMenu(); // replaces the open one
    }
  paintSubMenus(sorvane::buildToolsMenu(sorvane::toolsMenuStateOf(bar)), "tools menu");

  // The context menu with its section header, and the emoji menu.
  w.showContextMenu();
  paintMenu(w.contextMenuWindow(), "context menu");
  w.chatPanel.emojiButton.triggerClick();
  pumpMessages();
  paintMenu(w.chatPanel.emojiMenuWindow(), "emoji menu");

  // Every tooltip of the window, in the window's tooltip window.
  int tips = 0;
  std::function<void(juce::Component&)> walk = [&](juce::Component& c) {
    if (auto* client = dynamic_cast<juce::SettableTooltipClient*>(&c))
      if (client->getTooltip().isNotEmpty() && c.isShowing())
      {
        w.tooltipWindow.displayTip(c.getScreenBounds().getCentre(), client->getTooltip());
        audit.paint(w.tooltipWindow, "tooltip " + client->getTooltip());
        ++tips;
      }
    for (auto* child : c.getChildren()) walk(*child);
  };
  walk(w.content);
  EXPECT_GE(tips, 5);

  // The three hint bubbles.
  bar.userField.setText({}, false);
  ASSERT_FALSE(bar.requireUsernameOrPrompt());
  audit.paint(*bar.hintBubble, "user-name prompt");
  p.hostBpm.store(0.0f);
  bar.handleToolsMenuResult(sorvane::tools::DawSync);
  audit.paint(*bar.hintBubble, "no host tempo");
  p.hostBpm.store(98.7f);
  p.roomBpm.store(120.0f);
  bar.handleToolsMenuResult(sorvane::tools::DawSync);
  audit.paint(*bar.hintBubble, "tempo mismatch");

  // The about box.
  bar.showAboutBox();
  ASSERT_NE(bar.getAboutBox(), nullptr);
  audit.paint(*bar.getAboutBox(), "about box");

  EXPECT_GT(audit.glyphCount(), 500);
  EXPECT_TRUE(audit.problems().empty()) << audit.report();
}
