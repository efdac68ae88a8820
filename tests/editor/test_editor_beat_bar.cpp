// The beat bar inside the window: its value boxes open under real presses
// at every scale, a full ring's notice reaches the chat, and closing a box
// (deferred, or at once on the tick) never takes the focus from another
// window's chat.

#include <gtest/gtest.h>

#include "editor_test_rig.h"
#include "support/mouse_input.h"
#include "ui/notices.h"

using namespace sorvane_test;


TEST(EditorBeatBar, ValueBoxPressEdgesAtEachScale)
{
  const struct
  {
    int x, y, opens; // 0 none, 1 BPM, 2 BPI
  } cases[] = {{43, 80, 0},  {44, 80, 1},  {127, 80, 1},  {128, 80, 0},  {60, 75, 0},  {60, 76, 1},
               {60, 100, 1}, {60, 101, 0}, {60, 106, 0},  {60, 107, 2},  {60, 131, 2}, {60, 132, 0}};
  for (const float scale : {1.0f, 1.5f, 2.0f})
  {
    SCOPED_TRACE(scale);
    EditorRig rig;
    rig.processor->scaleFactor = scale;
    auto& e = rig.open();
    rig.showOnDesktop();
    rig.tick();
    RealMouse mouse(e);
    for (const auto& c : cases)
    {
      SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
      e.beatBar.closeVoteEditor();
      mouse.click(e.beatBar, {c.x, c.y}, kLeft);
      pumpMessages();
      const int opened = e.beatBar.voteEditor == nullptr ? 0 : e.beatBar.voteIsBpm ? 1 : 2;
      EXPECT_EQ(opened, c.opens);
    }
  }
}

TEST(EditorBeatBar, AVoteRefusedByAFullRingIsSaidInTheChat)
{
  EditorRig rig;
  rig.setStatus(0);
  rig.processor->roomBpm.store(100.0f);
  rig.processor->roomBpi.store(16);
  auto& e = rig.open();
  rig.showOnDesktop();
  rig.tick();
  ASSERT_TRUE(e.beatBar.connected);
  RealMouse mouse(e);
  while (rig.processor->commandQueue.try_push(larkspan::SessionCommand{larkspan::SyncCommand{}}))
  {
  }
  mouse.click(e.beatBar, {80, 88}, kLeft);
  pumpMessages();
  ASSERT_NE(e.beatBar.voteEditor, nullptr);
  e.beatBar.voteEditor->setText("140", true);
  e.beatBar.voteEditor->onReturnKey();
  pumpMessages();
  EXPECT_TRUE(e.chatPanel.messageList.getText().contains(juce::String::fromUTF8(sorvane::kCommandRingFullNotice)));
}

TEST(EditorBeatBar, ClosingABoxLeavesAnotherWindowsChatFocused)
{
  EditorRig a, b;
  b.setStatus(0); // B's chat is enabled
  auto& ea = a.open();
  auto& eb = b.open();
  a.showOnDesktop();
  b.showOnDesktop();
  // Side by side: a window on top of another takes its presses.
  eb.setTopLeftPosition(0, ea.getBottom() + 10);
  pumpMessages();
  RealMouse mouse(ea);
  a.tick();
  b.tick();

  // A's box loses the focus to B's chat: its deferred close leaves it there.
  mouse.click(ea.beatBar, {80, 88}, kLeft);
  pumpMessages();
  ASSERT_NE(ea.beatBar.voteEditor, nullptr);
  ASSERT_TRUE(ea.beatBar.voteEditor->hasKeyboardFocus(false));
  eb.chatPanel.chatInput.grabKeyboardFocus();
  ASSERT_TRUE(eb.chatPanel.chatInput.hasKeyboardFocus(false));
  pumpMessages();
  EXPECT_EQ(ea.beatBar.voteEditor, nullptr);
  EXPECT_TRUE(eb.chatPanel.chatInput.hasKeyboardFocus(false));

  // A's tick closes a box opened offline once A is logged in: B keeps it too.
  mouse.click(ea.beatBar, {80, 119}, kLeft);
  pumpMessages();
  ASSERT_NE(ea.beatBar.voteEditor, nullptr);
  eb.chatPanel.chatInput.grabKeyboardFocus();
  a.setStatus(0);
  a.tick();
  EXPECT_EQ(ea.beatBar.voteEditor, nullptr);
  pumpMessages();
  EXPECT_TRUE(eb.chatPanel.chatInput.hasKeyboardFocus(false));

  // With the focus in A's own box, A's tick takes it away.
  a.setStatus(-3);
  a.tick();
  mouse.click(ea.beatBar, {80, 88}, kLeft);
  pumpMessages();
  ASSERT_TRUE(ea.beatBar.voteEditor->hasKeyboardFocus(false));
  a.setStatus(0);
  a.tick();
  EXPECT_EQ(ea.beatBar.voteEditor, nullptr);
  EXPECT_EQ(juce::Component::getCurrentlyFocusedComponent(), nullptr);
}
