// The window's click handling around a mixer fader: the fader keeps its
// clicks, and a pop-up click on a fader without a learn menu opens the
// window's context menu instead of leaving the plug-in's window.

#include <gtest/gtest.h>

#include <optional>

#include "editor_test_rig.h"
#include "mixer/vb_fader.h"
#include "support/fake_midi_learn.h"
#include "support/learn_seams.h"
#include "support/mouse_input.h"

using namespace sorvane_test;

namespace
{

struct FaderInWindow
{
  FaderInWindow()
  {
    rig.setStatus(0);
    rig.open();
    rig.showOnDesktop();
    rig.editor->channelStripArea.addAndMakeVisible(fader);
    fader.setBounds(20, 20, 64, 240);
  }
  ~FaderInWindow()
  {
    juce::PopupMenu::dismissAllActiveMenus();
    pumpMessages();
    rig.editor->channelStripArea.removeChildComponent(&fader);
  }
  void realClick(juce::ModifierKeys mods)
  {
    RealMouse mouse(*rig.editor);
    mouse.click(fader, {30, 120}, mods);
    pumpMessages();
  }

  EditorRig rig;
  // A learn context for the fader, made by the test; it outlives the fader
  // (the fader paints from it until it is gone).
  std::optional<FakeLearnPair> learn;
  VbFader fader;
};

TEST(EditorFaderClicks, PopupClickWithoutALearnMenuOpensTheWindowMenu)
{
  EnsureJuce();
  for (auto mods : {kRight, kCtrlLeft})
  {
    FaderInWindow w;
    auto& e = *w.rig.editor;
    w.realClick(mods);
    EXPECT_TRUE(e.isContextMenuOpen());
    EXPECT_FLOAT_EQ(w.fader.value, 1.0f);
  }
}

TEST(EditorFaderClicks, AFaderWithALearnMenuKeepsItsPopupClick)
{
  EnsureJuce();
  FaderInWindow w;
  LearnSeams seams;
  auto& pair = w.learn.emplace(*w.rig.processor);
  w.fader.setMidiLearnContext(&pair.mapping(), &pair.learning(), "localVol_0");
  w.realClick(kRight);
  EXPECT_EQ(seams.menus.size(), 1u);
  EXPECT_FALSE(w.rig.editor->isContextMenuOpen());
  // An id the mapper cannot map has no menu: the window's opens.
  w.fader.setMidiLearnContext(&pair.mapping(), &pair.learning(), "remoteVol_16");
  w.realClick(kRight);
  EXPECT_EQ(seams.menus.size(), 1u);
  EXPECT_TRUE(w.rig.editor->isContextMenuOpen());
  // The pair goes before the window, whose last paints ask the fader's context.
  w.fader.setMidiLearnContext(nullptr, nullptr, {});
}

TEST(EditorFaderClicks, APrimaryClickOnAFaderKeepsTheFocusWhereItIs)
{
  EnsureJuce();
  FaderInWindow w;
  auto& e = *w.rig.editor;
  ASSERT_TRUE(e.chatPanel.chatEnabled);
  e.connectionBar.serverField.grabKeyboardFocus();
  w.realClick(kLeft);
  EXPECT_FALSE(e.chatPanel.chatInput.hasKeyboardFocus(false));
  EXPECT_FALSE(e.isContextMenuOpen());
}

} // namespace
