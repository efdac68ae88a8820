// Tools item 71: the OSC settings in a call-out box on the desktop, owned
// by the box, gone when dismissed, and deleted with the connection bar so
// it never outlives the window (and the server) it belongs to.
#include <gtest/gtest.h>


#include "control/osc_config_dialog.h"
#include "control/osc_server.h"
#include "editor/connection_bar.h"
#include "editor/editor_test_rig.h"
#include "editor/tools_menu.h"

namespace
{
OscConfigDialog* dialogIn(juce::CallOutBox* box)
{
  if (box == nullptr) return nullptr;
  for (auto* child : box->getChildren())
    if (auto* d = dynamic_cast<OscConfigDialog*>(child)) return d;
  return nullptr;
}

// A window on the desktop (boxes need an X display: scripts/test runs
// xvfb-run) with item 71 chosen; the box it opened.
juce::CallOutBox* openBox(sorvane_test::EditorRig& rig)
{
  auto& editor = rig.open();
  editor.setSize(1120, 700);
  rig.showOnDesktop();
  editor.connectionBar.handleToolsMenuResult(sorvane::tools::OscSettings);
  return editor.connectionBar.getOscDialogBox();
}
} // namespace

TEST(OscDialogBox, OpensAtTheToolsButtonAndGoesWhenDismissed)
{
  if (!sorvane_test::kJuceTestEnvironment->hasDisplay()) GTEST_SKIP() << "needs an X display";
  sorvane_test::EditorRig rig;
  juce::Component::SafePointer<juce::CallOutBox> box(openBox(rig));
  auto& bar = rig.editor->connectionBar;
  ASSERT_NE(box.getComponent(), nullptr);
  EXPECT_TRUE(box->isOnDesktop());
  EXPECT_EQ(box->getParentComponent(), nullptr);
  EXPECT_TRUE(box->isCurrentlyModal());
  EXPECT_EQ(&box->getLookAndFeel(), &bar.getLookAndFeel());
  auto* dialog = dialogIn(box.getComponent());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->getWidth(), 220);
  EXPECT_EQ(dialog->getHeight(), 310);
  EXPECT_EQ(&dialog->server, rig.processor->oscServer.get());
  juce::Component::SafePointer<juce::Component> content(dialog);

  // Opening it again replaces the first box.
  bar.showOscDialog();
  EXPECT_EQ(box.getComponent(), nullptr);
  EXPECT_EQ(content.getComponent(), nullptr);
  box = bar.getOscDialogBox();
  content = dialogIn(box.getComponent());
  ASSERT_NE(content.getComponent(), nullptr);

  // Dismissed (a click outside): the box and the dialog are deleted.
  box->exitModalState(0);
  sorvane_test::pumpMessages();
  EXPECT_EQ(box.getComponent(), nullptr);
  EXPECT_EQ(content.getComponent(), nullptr);
  EXPECT_EQ(bar.getOscDialogBox(), nullptr);
}

TEST(OscDialogBox, EditorThenProcessorGoWithTheBoxOpen)
{
  if (!sorvane_test::kJuceTestEnvironment->hasDisplay()) GTEST_SKIP() << "needs an X display";
  sorvane_test::EditorRig rig;
  juce::Component::SafePointer<juce::CallOutBox> box(openBox(rig));
  ASSERT_NE(box.getComponent(), nullptr);
  juce::Component::SafePointer<juce::Component> content(dialogIn(box.getComponent()));
  // Focus in a field, so its focus-lost handler runs while the box goes.
  auto* dialog = dynamic_cast<OscConfigDialog*>(content.getComponent());
  ASSERT_NE(dialog, nullptr);
  dialog->enableToggle.setToggleState(true, juce::dontSendNotification);
  dialog->receivePortEditor.grabKeyboardFocus();

  rig.close();
  EXPECT_EQ(box.getComponent(), nullptr);
  EXPECT_EQ(content.getComponent(), nullptr);
  sorvane_test::pumpMessages(); // the field's deferred focus loss finds no dialog
  EXPECT_FALSE(rig.processor->oscServer->isRunning());
  rig.processor.reset();
  sorvane_test::pumpMessages(); // whatever the box left queued finds nothing
}
