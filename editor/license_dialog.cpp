/*
 * Draws a modal-looking licence panel and keeps it in step with the prompt the session is waiting
 * on. A periodic update polls the processor, shows, refreshes or hides the panel, and records the
 * number of the prompt on display. A button press goes out through the callback, and the answer is
 * then sent back with that recorded number, which ties it to the text the user actually read.
 */
#include "editor/license_dialog.h"

#include "ui/ui_font.h"
#include "plugin/chat_relay.h"
#include "plugin/processor.h"

namespace
{
// The literals hold Chinese text, which juce::String's plain char constructor does not decode, so
// they are converted as UTF-8 explicitly.
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }
} // namespace

LicenseDialog::LicenseDialog()
{
  using juce::Colour;
  titleLabel.setText(u8("服务器许可协议"), juce::dontSendNotification);
  titleLabel.setFont(sorvane::uiFont(16.0f, true));
  titleLabel.setColour(juce::Label::textColourId, Colour(0xfff8fafc));
  addAndMakeVisible(titleLabel);

  licenseTextView.setMultiLine(true, true);
  licenseTextView.setReadOnly(true);
  licenseTextView.setFont(sorvane::uiFont(12.5f, false));
  licenseTextView.setColour(juce::TextEditor::backgroundColourId, Colour(0xff0d111a));
  licenseTextView.setColour(juce::TextEditor::textColourId, Colour(0xffeef2f8));
  licenseTextView.setColour(juce::TextEditor::outlineColourId, Colour(0xff232b3c));
  addAndMakeVisible(licenseTextView);

  acceptButton.setButtonText(u8("同意并进入"));
  acceptButton.setColour(juce::TextButton::buttonColourId, Colour(0xfff59e0b));
  acceptButton.setColour(juce::TextButton::textColourOnId, Colour(0xff0b0d12));
  acceptButton.setColour(juce::TextButton::textColourOffId, Colour(0xff0b0d12));
  acceptButton.onClick = [this] { answer(true); };
  addAndMakeVisible(acceptButton);

  refuseButton.setButtonText(u8("拒绝"));
  refuseButton.setColour(juce::TextButton::buttonColourId, Colour(0x33f43f5e));
  refuseButton.setColour(juce::TextButton::textColourOnId, Colour(0xfff43f5e));
  refuseButton.setColour(juce::TextButton::textColourOffId, Colour(0xfff43f5e));
  refuseButton.onClick = [this] { answer(false); };
  addAndMakeVisible(refuseButton);

  setVisible(false);
  setInterceptsMouseClicks(false, false);
}

LicenseDialog::~LicenseDialog() = default;

void LicenseDialog::showPrompt(const juce::String& text, juce::Rectangle<int> bounds)
{
  setBounds(bounds);
  showing = true;
  shownText = text;
  licenseTextView.setText(text, false);
  setVisible(true);
  setInterceptsMouseClicks(true, true);
  toFront(true);
}

void LicenseDialog::refreshText(const juce::String& text)
{
  // This runs on each update while the prompt stays up. Setting equal text again would disturb the
  // reader's scroll position and selection for nothing.
  if (text == shownText) return;
  shownText = text;
  licenseTextView.setText(text, false);
}

void LicenseDialog::dismiss()
{
  showing = false;
  setVisible(false);
  setInterceptsMouseClicks(false, false);
}

void LicenseDialog::answer(bool accepted)
{
  // The callback runs while the dialog is still marked as showing, and hiding comes after it. A
  // second click finds showing false and is dropped.
  if (!showing) return; // one answer per prompt
  if (onResult) onResult(accepted);
  dismiss();
}

void LicenseDialog::resized()
{
  // Centres a 500 by 400 panel; paint() repeats this arithmetic, so the two must change together.
  // At width 1100, px is 300: the buttons span 422 to 542 and 558 to 678, leaving 122 on either
  // side and 16 between them.
  const int px = (getWidth() - 500) / 2;
  const int py = (getHeight() - 400) / 2;
  titleLabel.setBounds(px + 16, py + 16, 468, 28);
  licenseTextView.setBounds(px + 16, py + 52, 468, 288);
  refuseButton.setBounds(px + 122, py + 348, 120, 36);
  acceptButton.setBounds(px + 258, py + 348, 120, 36);
}

void LicenseDialog::paint(juce::Graphics& g)
{
  g.fillAll(juce::Colour(0xc804060a));
  const juce::Rectangle<float> panel(float((getWidth() - 500) / 2), float((getHeight() - 400) / 2), 500.0f, 400.0f);
  g.setColour(juce::Colour(0xff11151f));
  g.fillRoundedRectangle(panel, 8.0f);
  g.setColour(juce::Colour(0xff232b3c));
  g.drawRoundedRectangle(panel, 8.0f, 1.0f);
}

namespace sorvane
{

void updateLicenseDialog(LicenseDialog& dialog, LarkspanJuceProcessor& processor, juce::Rectangle<int> bounds)
{
  // A prompt waits unanswered exactly while the relay's pending flag is set
  // and no answer (the user's, or a shutdown's refusal) has been stored.
  juce::String text;
  uint64_t prompt = 0;
  const bool waiting =
    readLicensePrompt(processor, text, prompt) && processor.licenseResponse.load(std::memory_order_acquire) == 0;
  if (!waiting)
  {
    if (dialog.showing) dialog.dismiss();
    return;
  }
  // Stored on each waiting update, not just on the first, so a replacement prompt brings its
  // number along with its text.
  dialog.promptNumber = prompt;
  if (!dialog.showing)
    dialog.showPrompt(text, bounds);
  else
    dialog.refreshText(text);
}

void answerLicensePrompt(LarkspanJuceProcessor& processor, bool accepted)
{
  juce::String text;
  uint64_t prompt = 0;
  // The waiting prompt's number is read first and handed on, so the answer names one particular
  // prompt.
  if (readLicensePrompt(processor, text, prompt)) ::answerLicensePrompt(processor, prompt, accepted);
}

void answerLicensePrompt(const LicenseDialog& dialog, LarkspanJuceProcessor& processor, bool accepted)
{
  ::answerLicensePrompt(processor, dialog.promptNumber, accepted);
}

} // namespace sorvane
