// Tools item 71: the OSC settings in a call-out box on the desktop, owned
// by the box, gone when dismissed, and deleted with the connection bar so
// it never outlives the window (and the server) it belongs to.
#include <gtest/gtest.h>

#include <cstdlib>

#include "control/osc_config_dialog.h"
#include "control/osc_server.h"
#include "editor/connection_bar.h"
#include "editor/editor_test_rig.h"
#include "editor/tools_menu.h"

// Boxes on the desktop need an X display (scripts/test runs xvfb-run).
#define SORVANE_REQUIRE_DISPLAY()                                                                                    \
  do                                                                                                                 \
  {                                                                                                                  \
    const char* display = std::getenv("DISPLAY");                                                                    \
    if (display == nullptr || *display == 0) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";          \
  } while (false)

namespace
{
OscConfigDialog* dialogIn(juce::CallOutBox* box)
{
  if (box == nullptr) return nullptr;
  for (auto* child : box->getChildren())
    if (auto* d = dynamic_cast<OscConfigDialog*>(child)) return d;
  return nullptr;
}
} // namespace

TEST(OscDialogBox, OpensAtTheToolsButtonAndGoesWhenDismissed)
{
  SORVANE_REQUIRE_DISPLAY();
  sorvane_test::EditorRig rig;
  auto& editor = rig.open();
  editor.setSize(1120, 700);
  rig.showOnDesktop();
  auto& bar = editor.connectionBar;

  bar.handleToolsMenuResult(sorvane::tools::OscSettings);
  juce::Component::SafePointer<juce::CallOutBox> box(bar.getOscDialogBox());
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
  SORVANE_REQUIRE_DISPLAY();
  sorvane_test::EditorRig rig;
  auto& editor = rig.open();
  editor.setSize(1120, 700);
  rig.showOnDesktop();
  editor.connectionBar.handleToolsMenuResult(sorvane::tools::OscSettings);
  juce::Component::SafePointer<juce::CallOutBox> box(editor.connectionBar.getOscDialogBox());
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
