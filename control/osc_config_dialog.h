#pragma once

// The OSC settings panel, shown in a call-out box from the tools menu:
// remote control on and off, the receive port, the feedback target address
// and port, and the server's last start error. A successful start stores
// the settings in the processor (saved with the plug-in state). It keeps no
// copy of the settings: the editors hold the text, the server the running
// values, the processor the saved ones. Message thread; the box that shows
// it must not outlive the server (the connection bar deletes it).

#include <juce_gui_basics/juce_gui_basics.h>

class OscServer;

class OscConfigDialog : public juce::Component
{
public:
  explicit OscConfigDialog(OscServer& server);
  ~OscConfigDialog() override;

  // Checks the fields and restarts the server with them; nothing while the
  // server already runs with exactly these fields.
  void applyConfig();
  // The server's last start error, or nothing.
  void updateErrorDisplay();

  void paint(juce::Graphics&) override;
  void resized() override;

  OscServer& server;
  juce::ToggleButton enableToggle;
  juce::Label receivePortLabel;
  juce::TextEditor receivePortEditor;
  juce::Label sendIpLabel;
  juce::TextEditor sendIpEditor;
  juce::Label sendPortLabel;
  juce::TextEditor sendPortEditor;
  juce::Label noteLabel;
  juce::Label errorLabel;

private:
  void toggleClicked();
  void refuse(const juce::String& text);

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OscConfigDialog)
};
