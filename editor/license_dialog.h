#pragma once

// The server's licence agreement as an overlay over the whole window: the
// text in a read-only box, "拒绝" and "同意并进入". The dialog knows nothing of
// the processor: its answer goes out through onResult. Hidden, it lets every
// click through to the window below. Message thread.

#include <cstdint>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

class LarkspanJuceProcessor;

class LicenseDialog : public juce::Component
{
public:
  LicenseDialog();
  ~LicenseDialog() override;

  void paint(juce::Graphics&) override;
  void resized() override;

  // Puts `text` up, covering `bounds` (the owner's whole area), in front
  // and taking clicks.
  void showPrompt(const juce::String& text, juce::Rectangle<int> bounds);
  // Replaces the text when it differs from the one shown.
  void refreshText(const juce::String& text);
  // Hides without answering (the prompt ended on its own).
  void dismiss();

  std::function<void(bool accepted)> onResult;
  bool showing = false;
  uint64_t promptNumber = 0; // the relay's number of the prompt shown
  juce::Label titleLabel;
  juce::TextEditor licenseTextView;
  juce::TextButton acceptButton;
  juce::TextButton refuseButton;

private:
  void answer(bool accepted);

  juce::String shownText;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LicenseDialog)
};

namespace sorvane
{

// The editor timer's side of the licence rendezvous, once per tick: shows
// the dialog while a prompt waits unanswered (and refreshes its text when a
// new prompt replaced the previous one between ticks); hides it as soon as
// the prompt ended (answered, timed out or refused by a shutdown), so a
// dialog never stays up answering nothing.
void updateLicenseDialog(LicenseDialog& dialog, LarkspanJuceProcessor& processor, juce::Rectangle<int> bounds);

// The dialog's answer: stores 1 or -1 in licenseResponse under licenseMutex,
// then wakes the waiting session thread.
// Answers whichever prompt waits now (none: ignored).
void answerLicensePrompt(LarkspanJuceProcessor& processor, bool accepted);
// Answers the prompt the dialog showed; ignored once that prompt has ended,
// so a late click never answers a later prompt.
void answerLicensePrompt(const LicenseDialog& dialog, LarkspanJuceProcessor& processor, bool accepted);

} // namespace sorvane
