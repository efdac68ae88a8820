/*
 * Lets the user switch OSC control on and off and edit its ports and target address. A tick of the
 * box, the return key or a loss of focus leads to applyConfig, which validates the fields,
 * restarts the server if they differ from what it runs with, and stores them in the processor once
 * the start has succeeded. Refused fields and failed starts both untick the box and share one
 * error label.
 */
#include "control/osc_config_dialog.h"

#include "control/osc_packet.h"
#include "control/osc_server.h"
#include "plugin/processor.h"
#include "ui/ui_font.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

constexpr juce::uint32 kPanel = 0xff080a0f, kTitle = 0xfff8fafc, kLabel = 0xffeef2f8, kEditorBack = 0xff0d111a,
                       kOutline = 0xff232b3c, kFocused = 0xfff59e0b, kNote = 0xff94a3b8, kError = 0xfff43f5e;

// The port editors accept at most five typed digits, so a number such as 70000 can still be
// entered and is left for validPort to reject.
int portOf(const juce::TextEditor& editor) { return sorvane::osc::readLenientInt(editor.getText().toStdString()); }
bool validPort(int port) { return port >= 1 && port <= 65535; }
} // namespace

OscConfigDialog::OscConfigDialog(OscServer& s) : server(s)
{
  auto& p = server.processor;

  enableToggle.setButtonText(u8("启用 OSC 远程控制"));
  enableToggle.setToggleState(server.isRunning(), juce::dontSendNotification);
  enableToggle.onClick = [this] { toggleClicked(); };

  auto label = [](juce::Label& l, const juce::String& text, float height, juce::uint32 colour) {
    l.setText(text, juce::dontSendNotification);
    l.setFont(sorvane::uiFont(height, false));
    l.setColour(juce::Label::textColourId, juce::Colour(colour));
    l.setBorderSize({});
  };
  label(receivePortLabel, u8("接收端口"), 11.0f, kLabel);
  label(sendIpLabel, u8("发送目标 IP"), 11.0f, kLabel);
  label(sendPortLabel, u8("发送端口"), 11.0f, kLabel);
  label(noteLabel, u8("反馈频率：100ms（固定）"), 9.5f, kNote);

  errorLabel.setFont(juce::Font(11.0f));
  errorLabel.setColour(juce::Label::textColourId, juce::Colour(kError));
  errorLabel.setJustificationType(juce::Justification::topLeft);
  errorLabel.setBorderSize({});

  // A running server shows the values it really uses; a stopped one shows the saved values that
  // the next start would begin from.
  const bool running = server.isRunning();
  const int receivePort = running ? server.getReceivePort() : p.oscReceivePort;
  const juce::String sendIp = running ? server.getSendIp() : p.oscSendIP;
  const int sendPort = running ? server.getSendPort() : p.oscSendPort;

  // Tab order is the toggle as 1, then the three editors as 2 to 4, following the layout from top
  // to bottom.
  int order = 1;
  enableToggle.setExplicitFocusOrder(order++);
  enableToggle.setWantsKeyboardFocus(true);
  for (auto* editor : {&receivePortEditor, &sendIpEditor, &sendPortEditor})
  {
    editor->setFont(juce::Font(13.0f));
    editor->setColour(juce::TextEditor::textColourId, juce::Colour(kLabel));
    editor->setColour(juce::TextEditor::backgroundColourId, juce::Colour(kEditorBack));
    editor->setColour(juce::TextEditor::outlineColourId, juce::Colour(kOutline));
    editor->setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(kFocused));
    editor->setExplicitFocusOrder(order++);
    // With the box unticked an edit just stays in its field until the box is ticked; it must not
    // start the server by itself.
    editor->onReturnKey = [this] {
      if (enableToggle.getToggleState()) applyConfig();
    };
    // Return followed by leaving the field runs the handler twice. After a successful start the
    // second run finds unchanged fields and does nothing; after a failed one the box is unticked,
    // so there is no second attempt.
    editor->onFocusLost = editor->onReturnKey;
  }
  receivePortEditor.setInputRestrictions(5, "0123456789");
  sendPortEditor.setInputRestrictions(5, "0123456789");
  receivePortEditor.setText(juce::String(receivePort), false);
  sendIpEditor.setText(sendIp, false);
  sendPortEditor.setText(juce::String(sendPort), false);

  for (juce::Component* c : std::initializer_list<juce::Component*>{
         &enableToggle, &receivePortLabel, &receivePortEditor, &sendIpLabel, &sendIpEditor, &sendPortLabel,
         &sendPortEditor, &noteLabel, &errorLabel})
    addAndMakeVisible(c);

  updateErrorDisplay();
}

OscConfigDialog::~OscConfigDialog()
{
  // The handlers capture this and use other members. Clearing them before the members are
  // destroyed keeps a focus loss during teardown from calling applyConfig.
  enableToggle.onClick = nullptr;
  for (auto* editor : {&receivePortEditor, &sendIpEditor, &sendPortEditor})
    editor->onReturnKey = editor->onFocusLost = nullptr;
}

void OscConfigDialog::toggleClicked()
{
  // The button has already changed its state when onClick runs, so a ticked box here means the
  // user has just asked for the start.
  if (enableToggle.getToggleState())
  {
    applyConfig();
    if (server.hasError()) enableToggle.setToggleState(false, juce::dontSendNotification);
    return;
  }
  // Switching off clears the enabled flag alone; the saved ports and address stay for the next
  // time.
  server.stop();
  server.processor.oscEnabled = false;
  updateErrorDisplay();
}

// Shows a field error in the label that otherwise carries the server's error. The text stays until
// the next refusal or updateErrorDisplay replaces it.
void OscConfigDialog::refuse(const juce::String& text)
{
  errorLabel.setText(text, juce::dontSendNotification);
  enableToggle.setToggleState(false, juce::dontSendNotification);
}

void OscConfigDialog::applyConfig()
{
  // All three fields are checked before the server is touched, so a typing mistake does not cost a
  // restart.
  const int receivePort = portOf(receivePortEditor);
  if (!validPort(receivePort)) return refuse(u8("端口无效"));
  const juce::String sendIp = sendIpEditor.getText().trim();
  if (sendIp.isEmpty()) return refuse(u8("请输入发送 IP"));
  const int sendPort = portOf(sendPortEditor);
  if (!validPort(sendPort)) return refuse(u8("端口无效"));

  // Leaving a field unchanged must not restart the server (and resend
  // the whole state).
  if (server.isRunning() && server.getReceivePort() == receivePort && server.getSendIp() == sendIp &&
      server.getSendPort() == sendPort)
  {
    updateErrorDisplay();
    return;
  }

  auto& p = server.processor;
  server.stop();
  // The fields are saved only after a successful start. On failure the processor keeps its
  // previous ports and address, and just the enabled flag is cleared.
  if (server.start(receivePort, sendIp, sendPort))
  {
    p.oscEnabled = true;
    p.oscReceivePort = receivePort;
    p.oscSendIP = sendIp;
    p.oscSendPort = sendPort;
  }
  else
  {
    enableToggle.setToggleState(false, juce::dontSendNotification);
    p.oscEnabled = false;
  }
  updateErrorDisplay();
}

void OscConfigDialog::updateErrorDisplay()
{
  // Setting an empty text when the server has no error also removes a message left by refuse.
  errorLabel.setText(server.hasError() ? server.getLastError() : juce::String(), juce::dontSendNotification);
}

void OscConfigDialog::paint(juce::Graphics& g)
{
  g.fillAll(juce::Colour(kPanel));
  g.setColour(juce::Colour(kTitle));
  g.setFont(sorvane::uiFont(13.0f, true));
  g.drawText(u8("OSC 配置"), juce::Rectangle<int>(24, 24, getWidth() - 48, 16), juce::Justification::centredLeft,
             false);
  // 49 is the two 24-pixel margins plus one, the narrowest width at which the separator has a
  // positive length.
  if (getWidth() >= 49)
  {
    g.setColour(juce::Colour(kOutline));
    g.fillRect(24, 45, getWidth() - 48, 1);
  }
}

void OscConfigDialog::resized()
{
  const int w = getWidth() - 48;
  enableToggle.setBounds(24, 54, w, 20);
  receivePortLabel.setBounds(24, 82, w, 14);
  receivePortEditor.setBounds(24, 100, w, 24);
  sendIpLabel.setBounds(24, 132, w, 14);
  sendIpEditor.setBounds(24, 150, w, 24);
  sendPortLabel.setBounds(24, 182, w, 14);
  sendPortEditor.setBounds(24, 200, w, 24);
  noteLabel.setBounds(24, 232, w, 12);
  // Takes the remaining height down to a 24-pixel bottom margin: a height of 320 gives 44 pixels,
  // from 252 to 296.
  errorLabel.setBounds(24, 252, w, getHeight() - 276);
}
