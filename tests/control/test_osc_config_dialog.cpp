// The OSC settings panel on a real processor and real sockets: what it
// shows when opened, its field filters, each failure of the settings table
// with what it leaves of the toggle, the server and the saved settings,
// leaving a field unchanged, the divider, and PNGs of its three states.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control/osc_config_dialog.h"
#include "control/osc_rig.h"
#include "support/glyph_audit.h"
#include "support/mouse_input.h"
#include "ui/look_and_feel.h"

using sorvane_test::OscRig;
namespace o = sorvane_test::osc;

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

struct DialogRig : OscRig
{
  // As the editor holds it while the box is open: the toggle's default font
  // reaches the interface face.
  sorvane::SharedDefaultLook defaultLook;
  std::unique_ptr<sorvane_test::Hosted<OscConfigDialog>> dialog;

  OscConfigDialog& open()
  {
    dialog.reset();
    dialog = std::make_unique<sorvane_test::Hosted<OscConfigDialog>>(server());
    (*dialog)->setSize(220, 310);
    return **dialog;
  }
  ~DialogRig() { dialog.reset(); }

  // The user's toggle click, pressed and released on the toggle: its
  // handler runs at once, and a server it starts has its feedback timer
  // stopped before any message is pumped (the timer would tick there).
  void click(OscConfigDialog& d)
  {
    juce::Component& toggle = d.enableToggle;
    const auto centre = toggle.getLocalBounds().getCentre();
    toggle.mouseDown(sorvane_test::mouseAt(toggle, centre, sorvane_test::kLeft));
    toggle.mouseUp(sorvane_test::mouseAt(toggle, centre, sorvane_test::kLeft));
    if (server().isRunning()) server().getFeedbackTimer().stopTimer();
    sorvane_test::pumpMessages();
  }
  // Return in a field, as the field reports it (the framework posts that
  // report): its handler at once, the timer stopped as for a click.
  void press(juce::TextEditor& editor, const juce::String& text)
  {
    editor.setText(text, false);
    ASSERT_NE(editor.onReturnKey, nullptr);
    editor.onReturnKey();
    if (server().isRunning()) server().getFeedbackTimer().stopTimer();
    sorvane_test::pumpMessages();
  }
};

int holdPort(int port)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, (sockaddr*)&a, sizeof(a)) != 0)
  {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeScaled(juce::Component& c, const juce::String& name, float scale)
{
  const juce::File file = sorvane_test::screenshotFile(name);
  if (!file.getParentDirectory().createDirectory().wasOk()) return false;
  file.deleteFile();
  juce::FileOutputStream out(file);
  juce::PNGImageFormat png;
  return out.openedOk() && png.writeImageToStream(c.createComponentSnapshot(c.getLocalBounds(), true, scale), out);
}
} // namespace

TEST(OscConfigDialog, OpensWithTheRunningOrTheStoredSettings)
{
  DialogRig rig;
  auto& stopped = rig.open();
  EXPECT_FALSE(stopped.enableToggle.getToggleState());
  EXPECT_EQ(stopped.receivePortEditor.getText(), "9000");
  EXPECT_EQ(stopped.sendIpEditor.getText(), "127.0.0.1");
  EXPECT_EQ(stopped.sendPortEditor.getText(), "9001");
  EXPECT_EQ(stopped.errorLabel.getText(), "");
  EXPECT_EQ(stopped.enableToggle.getButtonText(), u8("启用 OSC 远程控制"));
  EXPECT_EQ(stopped.noteLabel.getText(), u8("反馈频率：100ms（固定）"));
  EXPECT_EQ(stopped.enableToggle.getExplicitFocusOrder(), 1);
  EXPECT_EQ(stopped.receivePortEditor.getExplicitFocusOrder(), 2);
  EXPECT_EQ(stopped.sendIpEditor.getExplicitFocusOrder(), 3);
  EXPECT_EQ(stopped.sendPortEditor.getExplicitFocusOrder(), 4);

  // Port fields take five digits and nothing else.
  stopped.receivePortEditor.setText("", false);
  stopped.receivePortEditor.insertTextAtCaret("9a0b");
  EXPECT_EQ(stopped.receivePortEditor.getText(), "90");
  stopped.sendPortEditor.setText("", false);
  stopped.sendPortEditor.insertTextAtCaret("123456");
  EXPECT_EQ(stopped.sendPortEditor.getText(), "12345");
  stopped.sendIpEditor.setText("", false);
  stopped.sendIpEditor.insertTextAtCaret("any text at all");
  EXPECT_EQ(stopped.sendIpEditor.getText(), "any text at all");

  ASSERT_TRUE(rig.start());
  auto& running = rig.open();
  EXPECT_TRUE(running.enableToggle.getToggleState());
  EXPECT_EQ(running.receivePortEditor.getText(), juce::String(rig.receivePort));
  EXPECT_EQ(running.sendPortEditor.getText(), juce::String(rig.surface.port()));

  // A pending start error shows at once.
  rig.server().start(0, "127.0.0.1", 9001);
  EXPECT_EQ(rig.open().errorLabel.getText(), "Failed to bind port 0");
}

TEST(OscConfigDialog, FailureTable)
{
  struct Case
  {
    const char* what;
    bool runningBefore;
    juce::String receivePort, sendIp, sendPort; // "held": a port another socket holds
    juce::String error;                         // "lastError": the server's text
    bool toggle, running, stored;
  };
  const juce::String invalid = u8("端口无效");
  const Case cases[] = {
    {"receive port empty", false, "", "127.0.0.1", "free", invalid, false, false, false},
    {"receive port 0", true, "0", "127.0.0.1", "free", invalid, false, true, false},
    {"receive port 70000", false, "70000", "127.0.0.1", "free", invalid, false, false, false},
    {"address empty", true, "free", "  ", "free", u8("请输入发送 IP"), false, true, false},
    {"send port 0", false, "free", "127.0.0.1", "0", invalid, false, false, false},
    {"send port empty", true, "free", "127.0.0.1", "", invalid, false, true, false},
    {"receive port held", false, "held", "127.0.0.1", "free", "lastError", false, false, false},
    {"host name as target", true, "free", "example.org", "free", "lastError", false, false, false},
    {"success", false, "free", " 127.0.0.1 ", "free", "", true, true, true},
    {"success while running", true, "free", "localhost", "free", "", true, true, true},
  };
  for (const auto& c : cases)
  {
    DialogRig rig;
    if (c.runningBefore)
    {
      ASSERT_TRUE(rig.start()) << c.what;
    }
    const int runningPort = rig.receivePort;
    auto& d = rig.open();
    int heldFd = -1, heldPort = 0;
    for (int attempt = 0; attempt < 20 && heldFd < 0; ++attempt) heldFd = holdPort(heldPort = o::freeUdpPort());
    const auto field = [&](const juce::String& f) {
      return f == "free" ? juce::String(o::freeUdpPort()) : f == "held" ? juce::String(heldPort) : f;
    };
    d.receivePortEditor.setText(field(c.receivePort), false);
    d.sendIpEditor.setText(c.sendIp, false);
    d.sendPortEditor.setText(field(c.sendPort), false);
    if (d.enableToggle.getToggleState())
      d.applyConfig(); // as leaving a field does while on
    else
      rig.click(d);
    if (rig.server().isRunning()) rig.server().getFeedbackTimer().stopTimer();

    const juce::String expectedError = c.error == "lastError" ? rig.server().getLastError() : c.error;
    EXPECT_EQ(d.errorLabel.getText(), expectedError) << c.what;
    EXPECT_EQ(d.enableToggle.getToggleState(), c.toggle) << c.what;
    EXPECT_EQ(rig.server().isRunning(), c.running) << c.what;
    auto& p = *rig.processor;
    EXPECT_EQ(p.oscEnabled, c.stored) << c.what;
    if (c.error == "lastError")
    {
      EXPECT_TRUE(rig.server().hasError()) << c.what;
      EXPECT_TRUE(expectedError.startsWith("Failed to ")) << c.what;
    }
    if (c.stored)
    {
      EXPECT_EQ(p.oscReceivePort, d.receivePortEditor.getText().getIntValue()) << c.what;
      EXPECT_EQ(p.oscSendIP, d.sendIpEditor.getText().trim()) << c.what;
      EXPECT_EQ(p.oscSendPort, d.sendPortEditor.getText().getIntValue()) << c.what;
    }
    else
    {
      EXPECT_EQ(p.oscReceivePort, 9000) << c.what;
      EXPECT_EQ(p.oscSendIP, "127.0.0.1") << c.what;
      EXPECT_EQ(p.oscSendPort, 9001) << c.what;
      // A refused field leaves a running server as it was.
      if (c.running)
      {
        EXPECT_EQ(rig.server().getReceivePort(), runningPort) << c.what;
      }
    }
    if (heldFd >= 0) ::close(heldFd);
  }
}

TEST(OscConfigDialog, ToggleAndFields)
{
  DialogRig rig;
  auto& d = rig.open();
  d.receivePortEditor.setText(juce::String(o::freeUdpPort()), false);
  d.sendPortEditor.setText(juce::String(rig.surface.port()), false);

  // Off: editing and pressing return changes nothing.
  rig.press(d.sendIpEditor, "127.0.0.1");
  EXPECT_FALSE(rig.server().isRunning());
  EXPECT_FALSE(rig.processor->oscEnabled);

  rig.click(d);
  ASSERT_TRUE(rig.server().isRunning());
  EXPECT_TRUE(rig.processor->oscEnabled);
  rig.receivePort = rig.server().getReceivePort();
  EXPECT_GT(rig.tick().size(), 10u);

  // Leaving a field that did not change keeps the server as it runs (no
  // restart, no full resend).
  d.sendIpEditor.focusLost(juce::Component::focusChangedDirectly);
  sorvane_test::pumpMessages();
  rig.press(d.receivePortEditor, d.receivePortEditor.getText());
  EXPECT_EQ(rig.tick().size(), 10u);

  // On, a bad port on return: refused, toggle off, server untouched.
  rig.press(d.sendPortEditor, "0");
  EXPECT_EQ(d.errorLabel.getText(), u8("端口无效"));
  EXPECT_FALSE(d.enableToggle.getToggleState());
  EXPECT_TRUE(rig.server().isRunning());
  EXPECT_EQ(rig.server().getSendPort(), rig.surface.port());

  // Back on with a good port, then off: stopped, not saved as enabled,
  // the error state shown (empty after the successful start).
  d.sendPortEditor.setText(juce::String(rig.surface.port()), false);
  rig.click(d);
  ASSERT_TRUE(d.enableToggle.getToggleState());
  rig.click(d);
  EXPECT_FALSE(rig.server().isRunning());
  EXPECT_FALSE(rig.processor->oscEnabled);
  EXPECT_EQ(d.errorLabel.getText(), "");
  EXPECT_NE(rig.processor->oscReceivePort, 9000); // the last successful settings stay
}

TEST(OscConfigDialog, PaintAndScreenshots)
{
  DialogRig rig;
  auto& d = rig.open();
  auto image = sorvane_test::snapshot(d);
  EXPECT_EQ(sorvane_test::argbAt(image, 5, 5), 0xff080a0fu);
  EXPECT_EQ(sorvane_test::argbAt(image, 100, 45), 0xff232b3cu); // the divider
  EXPECT_EQ(d.errorLabel.getBounds(), juce::Rectangle<int>(24, 252, 172, 34));
  EXPECT_EQ(d.sendPortEditor.getBounds(), juce::Rectangle<int>(24, 200, 172, 24));

  for (float scale : {1.0f, 1.5f, 2.0f})
    EXPECT_TRUE(writeScaled(d, "osc_dialog_stopped_" + juce::String((int)(scale * 100)), scale));
  sorvane_test::GlyphAudit audit;
  audit.paint(d, "stopped");
  ASSERT_TRUE(rig.start());
  auto& running = rig.open();
  for (float scale : {1.0f, 2.0f})
    EXPECT_TRUE(writeScaled(running, "osc_dialog_running_" + juce::String((int)(scale * 100)), scale));
  running.receivePortEditor.setText("0", false);
  running.applyConfig();
  EXPECT_TRUE(writeScaled(running, "osc_dialog_invalid_port_100", 1.0f));
  audit.paint(running, "invalid port");
  rig.server().start(rig.receivePort, "example.org", 9001);
  auto& failed = rig.open();
  for (float scale : {1.0f, 2.0f})
    EXPECT_TRUE(writeScaled(failed, "osc_dialog_error_" + juce::String((int)(scale * 100)), scale));

  // Every text of every state draws from the interface face, none boxed.
  audit.paint(failed, "start error");
  failed.sendIpEditor.setText("", false);
  failed.applyConfig();
  audit.paint(failed, "no address");
  EXPECT_GT(audit.glyphCount(), 100);
  EXPECT_TRUE(audit.problems().empty()) << audit.report();

  // Too narrow for a divider.
  failed.setSize(48, 310);
  image = sorvane_test::snapshot(failed);
  for (int x = 0; x < 48; ++x) EXPECT_EQ(sorvane_test::argbAt(image, x, 45), 0xff080a0fu) << x;
}
