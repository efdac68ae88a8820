// The window's pop-ups at scale, tooltips, menus of several windows, the
// audio-not-running notice, field text placement and the about box, with
// the screenshots a reviewer looks at (<build>/screenshots).
#include <gtest/gtest.h>

#include <cstdlib>

#include "editor/about_box.h"
#include "editor/tools_menu.h"
#include "editor_test_rig.h"
#include "ui/ui_font.h"

using namespace sorvane_test;

namespace
{
bool haveDisplay()
{
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != 0;
}
#define NEEDS_DISPLAY()                                                                                              \
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)"

// Height on screen over height in the component's own units.
float screenScaleOf(juce::Component& c)
{
  return (float) c.getScreenBounds().getHeight() / (float) juce::jmax(1, c.getHeight());
}
} // namespace

TEST(WindowPopups, BubblesTheContextMenuAndTooltipsTakeTheWindowsScale)
{
  NEEDS_DISPLAY();
  for (float scale : {1.0f, 2.0f})
  {
    SCOPED_TRACE(scale);
    EditorRig rig;
    rig.processor->scaleFactor = scale;
    auto& e = rig.open();
    rig.showOnDesktop();

    e.connectionBar.userField.setText({}, false);
    ASSERT_FALSE(e.connectionBar.requireUsernameOrPrompt());
    auto& bubble = *e.connectionBar.hintBubble;
    EXPECT_EQ(bubble.getParentComponent(), &e.content);
    EXPECT_NEAR(screenScaleOf(bubble), scale, 0.01f);
    // It points at the user field, below it, on screen too.
    EXPECT_GT(bubble.getScreenBounds().getCentreY(), e.connectionBar.userField.getScreenBounds().getBottom() - 2);
    if (scale == 2.0f) { EXPECT_TRUE(writeScreenshot(e, "hint_bubble_200")); }

    e.showContextMenu();
    auto* menu = e.contextMenuWindow();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->getParentComponent(), &e.content);
    EXPECT_NEAR(screenScaleOf(*menu), scale, 0.01f);
    if (scale == 1.0f) { EXPECT_TRUE(writeScreenshot(*menu, "context_menu")); }

    EXPECT_EQ(e.tooltipWindow.getParentComponent(), &e.content);
    auto& tools = e.connectionBar.toolsButton;
    e.tooltipWindow.displayTip(tools.getScreenBounds().getCentre(), tools.getTooltip());
    EXPECT_TRUE(e.tooltipWindow.isVisible());
    EXPECT_NEAR(screenScaleOf(e.tooltipWindow), scale, 0.01f);
    EXPECT_TRUE(e.content.getLocalBounds().contains(e.tooltipWindow.getBounds()));
    // Drawn in the palette (a pixel inside the rounded corner, off the text).
    const auto tip = snapshot(e.tooltipWindow);
    EXPECT_EQ(argbAt(tip, 4, tip.getHeight() / 2), sorvane::palette::panel2);
    if (scale == 1.0f) { EXPECT_TRUE(writeScreenshot(e.tooltipWindow, "tooltip")); }
  }
}

TEST(WindowPopups, TheToolsButtonEmojiMenuAndAChatLineWithEmoji)
{
  NEEDS_DISPLAY();
  EditorRig rig;
  auto& e = rig.open();
  rig.showOnDesktop();
  EXPECT_TRUE(writeScreenshot(e.connectionBar.toolsButton, "tools_button"));

  e.chatPanel.emojiButton.triggerClick();
  pumpMessages();
  ASSERT_TRUE(e.chatPanel.isEmojiMenuOpen());
  auto* menu = e.chatPanel.emojiMenuWindow();
  // In the window's look, not the desktop's default.
  EXPECT_EQ(&menu->getLookAndFeel(), &e.lookAndFeel);
  EXPECT_TRUE(writeScreenshot(*menu, "emoji_menu"));

  rig.setStatus(0);
  rig.tick();
  e.chatPanel.addMessage({ChatMessageType::Public, "bob@1.2.3.x", "今晚合奏 🎸🥁🎹 走起 👍❤️ ✌️ → ▾", "21:00"});
  EXPECT_TRUE(writeScreenshot(e.chatPanel, "chat_emoji_line"));
}

// Closing one window of the plug-in leaves the menus of another open; each
// window closes only its own.
TEST(WindowPopups, ClosingOneWindowLeavesAnotherWindowsMenusOpen)
{
  NEEDS_DISPLAY();
  EditorRig first, second;
  first.open();
  second.open();
  first.showOnDesktop();
  second.showOnDesktop();

  second.editor->connectionBar.showToolsMenu();
  second.editor->showContextMenu();
  second.editor->chatPanel.emojiButton.triggerClick();
  pumpMessages();
  first.editor->connectionBar.showToolsMenu();
  ASSERT_TRUE(second.editor->connectionBar.isToolsMenuOpen());
  ASSERT_TRUE(second.editor->chatPanel.isEmojiMenuOpen());

  first.close();
  pumpMessages();
  EXPECT_TRUE(second.editor->connectionBar.isToolsMenuOpen());
  EXPECT_TRUE(second.editor->isContextMenuOpen());
  EXPECT_TRUE(second.editor->chatPanel.isEmojiMenuOpen());

  juce::Component::SafePointer<juce::Component> tools(second.editor->connectionBar.toolsMenuWindow());
  second.close();
  pumpMessages();
  EXPECT_EQ(tools.getComponent(), nullptr);
  EXPECT_EQ(juce::PopupMenu::dismissAllActiveMenus(), false); // nothing left behind
}

// While any window is open the window's look and feel is the default, so
// fonts rebuilt by name reach the UI face; the last window restores it.
TEST(WindowLook, TheDefaultLookFollowsTheOpenWindows)
{
  auto isOurs = [] { return dynamic_cast<LarkspanLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()) != nullptr; };
  EditorRig first, second;
  ASSERT_FALSE(isOurs());
  first.open();
  second.open();
  EXPECT_TRUE(isOurs());
  EXPECT_EQ(juce::Font(sorvane::kUiTypefaceName, "Bold", 13.0f).getTypefacePtr(), sorvane::uiTypeface(true));
  first.close();
  EXPECT_TRUE(isOurs());
  second.close();
  EXPECT_FALSE(isOurs());
}

// Without a session thread (audio never started) commands wait in the ring:
// the window says so, and what to do.
TEST(WindowAudio, CommandsQueuedWithoutAudioAreExplained)
{
  EditorRig rig;
  auto& p = *rig.processor;
  p.sessionThreadRunning.store(false);
  p.lastUsername = "alice";
  auto& e = rig.open();
  rig.tick();
  EXPECT_EQ(e.connectionBar.statusText, u8(sorvane::kAudioNotRunningStatus));
  EXPECT_TRUE(e.connectionBar.audioStopped);

  const size_t before = p.chatHistory.size();
  e.connectionBar.connectButton.triggerClick();
  pumpMessages();
  e.openRoomBrowser();
  e.startSpectating("127.0.0.1", 2050, "x");
  // The commands wait for the session thread, as they always did.
  const auto queued = rig.popCommands();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<larkspan::ConnectCommand>(queued[0]));
  // One notice, not one per click.
  ASSERT_EQ(p.chatHistory.size(), before + 1);
  EXPECT_EQ(p.chatHistory.all().back().text, sorvane::kAudioNotRunningNotice);
  EXPECT_EQ(p.chatHistory.all().back().type, ChatMessageType::ServerNotice);
  EXPECT_TRUE(e.chatPanel.messageList.getText().contains(u8(sorvane::kAudioNotRunningNotice)));

  // Audio starts: the pill shows the connection again, and a later stop
  // gets its notice again.
  p.sessionThreadRunning.store(true);
  rig.tick();
  EXPECT_FALSE(e.connectionBar.audioStopped);
  EXPECT_NE(e.connectionBar.statusText, u8(sorvane::kAudioNotRunningStatus));
  p.sessionThreadRunning.store(false);
  rig.tick();
  e.requestServerList();
  EXPECT_EQ(p.chatHistory.size(), before + 2);
}

TEST(WindowFields, SingleLineTextSitsInTheMiddleWithThePalettesCaret)
{
  EditorRig rig;
  rig.processor->lastUsername = "alice";
  auto& e = rig.open();
  auto& bar = e.connectionBar;
  bar.passwordToggle.triggerClick();
  pumpMessages();
  bar.passwordField.setText("secret", false);
  e.chatPanel.chatInput.setText("hello", false);
  for (juce::TextEditor* field : {&bar.serverField, &bar.userField, &bar.passwordField, &e.chatPanel.chatInput})
  {
    SCOPED_TRACE(field->getTextToShowWhenEmpty());
    field->setCaretPosition(1);
    const auto caret = field->getCaretRectangle();
    EXPECT_NEAR(caret.getCentreY(), field->getHeight() / 2, 2) << caret.toString();
    EXPECT_EQ(field->findColour(juce::CaretComponent::caretColourId, true).getARGB(), sorvane::palette::amber);
  }
}

TEST(WindowAbout, TheAboutBoxIsDrawnInThePaletteWithItsIconInside)
{
  NEEDS_DISPLAY();
  EditorRig rig;
  auto& e = rig.open();
  rig.showOnDesktop();
  e.connectionBar.showAboutBox();
  auto* box = e.connectionBar.getAboutBox();
  ASSERT_NE(box, nullptr);
  const auto image = snapshot(*box);
  // Background, away from text and icon; the icon's ring, whole, inside.
  EXPECT_EQ(argbAt(image, 6, image.getHeight() - 8), sorvane::palette::panel2);
  EXPECT_EQ(argbAt(image, image.getWidth() - 6, 6), sorvane::palette::panel2);
  const juce::Colour ring = image.getPixelAt(22 + 1, 22 + 22);
  EXPECT_GT(ring.getRed(), 150) << ring.toString(); // amber
  EXPECT_TRUE(writeScreenshot(*box, "about_box"));
}
