/*
 * Builds one mixer strip, passes its controls' changes to hooks set by the owner, and lets pan,
 * mute and solo be bound to MIDI controllers. The owner calls configure to choose the strip type,
 * which decides what is visible, and both layout and painting follow from that. A learn runs from
 * a pop-up click through the menu to pendingLearn, whose serial number lets late answers and
 * time-outs be told from current ones. learningControl marks a learn begun on this strip, while
 * highlightedControl marks one the timer found armed elsewhere, and the two share the same
 * highlight colour.
 */
#include "mixer/channel_strip.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "mixer/country_flags.h"
#include "ui/popup_click.h"
#include "ui/ui_font.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

// Covers the C0 and C1 control ranges with DEL, the directional marks, embeddings, overrides and
// isolates, and the line and paragraph separators. Left in, the directional ones could reorder the
// text drawn around them.
bool isControlOrBidi(juce::juce_wchar c)
{
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f
         || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// Network text made safe to show on a strip: control and bidirectional
// characters dropped, at most maxChars characters kept.
juce::String cleanGeoText(const juce::String& text, int maxChars)
{
  juce::String out;
  // Counts the characters kept, not those read, so dropped ones do not use up the limit.
  int kept = 0;
  for (auto p = text.getCharPointer(); !p.isEmpty() && kept < maxChars;)
  {
    // Advances before the test, since the continue below would otherwise stay on the same
    // character for ever.
    const juce::juce_wchar c = p.getAndAdvance();
    if (isControlOrBidi(c)) continue;
    out += juce::String::charToString(c);
    ++kept;
  }
  return out;
}

void setButtonColours(juce::TextButton& b, juce::uint32 off, juce::uint32 on, juce::uint32 textOff, juce::uint32 textOn)
{
  b.setColour(juce::TextButton::buttonColourId, juce::Colour(off));
  b.setColour(juce::TextButton::buttonOnColourId, juce::Colour(on));
  b.setColour(juce::TextButton::textColourOffId, juce::Colour(textOff));
  b.setColour(juce::TextButton::textColourOnId, juce::Colour(textOn));
}

// M or S: a toggle that reports its new state through hook.
void setUpToggle(juce::TextButton& b, const char* text, const juce::String& tip, juce::uint32 on, juce::uint32 textOn,
                 std::function<void(bool)>& hook)
{
  b.setButtonText(text);
  b.setTooltip(tip);
  b.setClickingTogglesState(true);
  setButtonColours(b, ChannelStrip::kButtonColour, on, 0xff94a3b8, textOn);
  // The hook is captured by reference and looked up at each click, so the owner may set or replace
  // it after construction. Button and hook must therefore outlive the callback, which holds
  // because both belong to the same strip.
  b.onClick = [&b, &hook] {
    if (hook) hook(b.getToggleState());
  };
}

void setUpLabel(juce::Label& label, float height, bool bold, juce::uint32 colour)
{
  label.setFont(sorvane::uiFont(height, bold));
  label.setColour(juce::Label::textColourId, juce::Colour(colour));
  label.setJustificationType(juce::Justification::centred);
}

constexpr int kGeoCodeChars = 8;
constexpr int kGeoNameChars = 64;
} // namespace

ChannelStrip::ChannelStrip()
{
  setUpLabel(nameLabel, 12.0f, true, 0xfff8fafc);
  setUpLabel(subLabel, 9.5f, false, 0xff38bdf8);
  addAndMakeVisible(nameLabel);
  addAndMakeVisible(subLabel);

  expandButton.setButtonText("+");
  expandButton.setTooltip(u8("展开/折叠子通道"));
  // The flag and the sign change before the hook runs, so the owner already finds the new state
  // when it lays the children out.
  expandButton.onClick = [this] {
    expanded = !expanded;
    expandButton.setButtonText(expanded ? "-" : "+");
    if (onExpandToggled) onExpandToggled();
  };
  // Added without being shown, like toggleButton below: configure decides which strip types
  // display them.
  addChildComponent(expandButton);

  toggleButton.setClickingTogglesState(true);
  setButtonColours(toggleButton, 0x29f43f5e, 0x3310b981, 0xfffda4af, 0xff6ee7b7);
  // JUCE has already flipped the toggle when onClick runs, so the state read here is the new one.
  // The type is read at click time, which lets one handler serve sending and receiving strips
  // after any configure.
  toggleButton.onClick = [this] {
    // The background, accent and outline depend on this toggle through isDimmed, so the whole
    // strip is redrawn and not just the button.
    repaint();
    const bool on = toggleButton.getToggleState();
    if (type == Local)
    {
      toggleButton.setButtonText(on ? u8("广播中") : u8("已静音"));
      if (onTransmitToggled) onTransmitToggled(on);
    }
    else
    {
      toggleButton.setButtonText(on ? u8("接收中") : u8("已屏蔽"));
      if (onSubscribeToggled) onSubscribeToggled(on);
    }
  };
  addChildComponent(toggleButton);

  addAndMakeVisible(meter);
  fader.onValueChange = [this](float gain) {
    if (onVolumeChanged) onVolumeChanged(gain);
  };
  addAndMakeVisible(fader);

  panSlider.setSliderStyle(juce::Slider::LinearHorizontal);
  panSlider.setRange(-1.0, 1.0, 0.01);
  panSlider.setValue(0.0, juce::dontSendNotification);
  // Double-clicking returns the pan to 0, and so does a single click with the alt key held.
  panSlider.setDoubleClickReturnValue(true, 0.0, juce::ModifierKeys::altModifier);
  panSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
  panSlider.setColour(juce::Slider::thumbColourId, juce::Colour(kPanThumbColour));
  panSlider.setTooltip(u8("声像（双击归中）"));
  panSlider.onValueChange = [this] {
    if (onPanChanged) onPanChanged(float(panSlider.getValue()));
  };
  addAndMakeVisible(panSlider);
  addAndMakeVisible(muteButton);
  addAndMakeVisible(soloButton);

  // The off colour set inside setUpToggle is kButtonColour, the same one restoreColour puts back
  // after a learn. Changing one without the other would leave a button in a different colour after
  // its first learn.
  setUpToggle(muteButton, "M", u8("静音 (Mute)"), 0xfff43f5e, 0xffffffff, onMuteToggled);
  setUpToggle(soloButton, "S", u8("独奏 (Solo)"), 0xff10b981, 0xff061510, onSoloToggled);

  // Their pop-up clicks reach mouseDown (the learn menu); the fader
  // handles its own.
  for (juce::Component* c : learnableControls())
    c->addMouseListener(&learnClicks, false);
}

ChannelStrip::~ChannelStrip()
{
  // Invalidates a pending learn while the controls still exist, since ending it may reset a
  // control's colour.
  endOwnLearn();
  for (juce::Component* c : learnableControls())
    c->removeMouseListener(&learnClicks);
}

// ---- state from the owner ----------------------------------------------------

void ChannelStrip::configure(StripType newType, const juce::String& name, const juce::String& sub, int children)
{
  // The type is stored first because the subtitle's visibility and the later painting depend on
  // it. Visibility is settled before the layout call at the end.
  type = newType;
  childCount = children;
  expanded = false;
  nameLabel.setText(name, juce::dontSendNotification);
  subLabel.setText(sub, juce::dontSendNotification);
  subLabel.setVisible(type != Local && type != Master && sub.isNotEmpty());

  // Shows the toggle in its on state with the matching text. No notification is sent, so
  // configuring a strip does not report a change to the owner.
  auto showToggle = [this](const char* text, const char* tip) {
    toggleButton.setVisible(true);
    toggleButton.setToggleState(true, juce::dontSendNotification);
    toggleButton.setButtonText(u8(text));
    toggleButton.setTooltip(u8(tip));
  };
  switch (type)
  {
    case Local:
      expandButton.setVisible(false);
      showToggle("广播中", "开启/关闭向房间发送你的演奏声音");
      break;
    case Remote:
      showToggle("接收中", "开启/关闭接收此乐手的音频");
      expandButton.setButtonText("+");
      // A musician with a single channel has nothing to unfold, so the button needs at least two
      // children.
      expandButton.setVisible(childCount > 1);
      break;
    case RemoteChild:
      showToggle("接收中", "开启/关闭接收此子通道的音频");
      expandButton.setVisible(false);
      break;
    case Master:
      toggleButton.setVisible(false);
      expandButton.setVisible(false);
      for (juce::Component* c : learnableControls())
        c->setVisible(false);
      break;
  }
  // JUCE calls resized when the size changes, and here just the visibility did. Without this call
  // the hidden rows would keep their space in the header.
  resized();
  repaint();
}

void ChannelStrip::setDisplayName(const juce::String& name)
{
  if (nameLabel.getText() != name) nameLabel.setText(name, juce::dontSendNotification);
}

void ChannelStrip::setGeoInfo(const juce::String& code, const juce::String& name)
{
  const juce::String cleanCode = cleanGeoText(code, kGeoCodeChars);
  const juce::String cleanName = cleanGeoText(name, kGeoNameChars);
  // Compares the cleaned texts, so repeated or equivalent updates cost no repaint.
  if (cleanCode == countryCode && cleanName == countryName) return;
  countryCode = cleanCode;
  countryName = cleanName;
  repaint();
}

// Takes over a state decided elsewhere: the button, its text and the dimming follow, but
// onSubscribeToggled is not called, so the change is not sent back.
void ChannelStrip::setSubscribed(bool on)
{
  toggleButton.setToggleState(on, juce::dontSendNotification);
  toggleButton.setButtonText(on ? u8("接收中") : u8("已屏蔽"));
  repaint();
}

void ChannelStrip::setVolume(float gain) { fader.setGainFromUser(gain); }

void ChannelStrip::setMidiLearnContext(MidiMappingApi* newMapper, MidiLearnApi* newManager, const juce::String& volumeId,
                                       const juce::String& panId, const juce::String& muteId, const juce::String& soloId)
{
  // Compared before the members are overwritten, because ending a learn has to work with the old
  // context. A new volume id does not count, since the fader is given its own context below.
  const bool changed = newMapper != mapper || newManager != learnManager || panId != panParamId
                       || muteId != muteParamId || soloId != soloParamId;
  if (changed)
  {
    endOwnLearn();
    clearHighlight();
  }
  mapper = newMapper;
  learnManager = newManager;
  volumeParamId = volumeId;
  panParamId = panId;
  muteParamId = muteId;
  soloParamId = soloId;
  fader.setMidiLearnContext(newMapper, newManager, volumeId);
  if (learnManager != nullptr)
  {
    // Strip and fader poll four times a second, and just while there is a manager to ask.
    fader.startTimer(250);
    startTimer(250);
  }
  else
  {
    fader.stopTimer();
    stopTimer();
  }
}

// ---- learning ----------------------------------------------------------------

std::array<juce::Component*, 3> ChannelStrip::learnableControls() { return {&panSlider, &muteButton, &soloButton}; }

// An empty result means the control cannot be learned, either because it is none of the three or
// because no id has been set for it.
juce::String ChannelStrip::idForControl(const juce::Component* control) const
{
  if (control == &panSlider) return panParamId;
  if (control == &muteButton) return muteParamId;
  if (control == &soloButton) return soloParamId;
  return {};
}

void ChannelStrip::mouseDown(const juce::MouseEvent& e)
{
  if (!sorvane::isPopupClick(e.mods) || mapper == nullptr || learnManager == nullptr) return;
  // The control actually clicked, not the strip itself: clicks arrive here through the listener
  // added in the constructor. A click on the strip's background yields no id and ends below.
  juce::Component* control = e.eventComponent;
  const juce::String id = idForControl(control);
  if (id.isEmpty()) return;
  showMidiLearnMenu(id, control, e.getScreenPosition());
}

void ChannelStrip::showMidiLearnMenu(const juce::String& id, juce::Component* control, juce::Point<int> screenPosition)
{
  // The answer may come after the strip has been deleted, and the safe pointer is then null. The
  // control is a member of the strip, so its plain pointer is valid whenever the strip still is.
  juce::Component::SafePointer<ChannelStrip> safe(this);
  sorvane::showMidiLearnMenu(sorvane::buildMidiLearnMenu(*mapper, id), screenPosition,
                             [safe, id, control](int result) {
                               if (auto* s = safe.getComponent()) s->handleMenuResult(result, id, control);
                             });
}

void ChannelStrip::handleMenuResult(int result, const juce::String& id, juce::Component* control)
{
  // The context may have changed while the menu was open.
  if (mapper == nullptr || learnManager == nullptr || idForControl(control) != id) return;
  if (result == sorvane::kLearnMenuClearItem)
  {
    mapper->removeMapping(id);
    return;
  }
  // Covers a menu closed without a choice as well as an id the mapper refuses, before any colour
  // or learn state is touched.
  if (result != sorvane::kLearnMenuLearnItem || !mapper->canMap(id)) return;

  // Starting on a second control while the first still waits gives the first its normal colour
  // back.
  if (learningControl != nullptr && learningControl != control) restoreColour(learningControl);
  // A learn started here replaces one armed elsewhere: its highlight goes.
  if (highlightedControl != nullptr && highlightedControl != control) restoreColour(highlightedControl);
  // From here the colour belongs to learningControl. While that is set the timer callback leaves
  // highlights alone, so it cannot undo this one.
  highlightedControl = nullptr;
  learningControl = control;
  highlight(control);
  juce::Component::SafePointer<ChannelStrip> safe(this);
  const int serial = pendingLearn.begin(*learnManager, id,
                                        [safe, control, id](int s, int number, int channel, MidiMsgType t) {
                                          if (auto* strip = safe.getComponent())
                                            strip->handleLearned(s, control, id, number, channel, t);
                                        });
  // The time-out cannot be recalled, so it carries the serial of its learn and handleTimeOut
  // ignores it once that learn has ended or been replaced.
  sorvane::callAfterLearnDelay(sorvane::kLearnTimeoutMs, [safe, serial, control] {
    if (auto* strip = safe.getComponent()) strip->handleTimeOut(serial, control);
  });
}

void ChannelStrip::handleLearned(int serial, juce::Component* control, const juce::String& id, int number,
                                 int channel, MidiMsgType t)
{
  if (!pendingLearn.isLatest(serial)) return; // a learn of an earlier context
  // Closes the learn before the mapping is stored, so its time-out, still to come, finds nothing
  // current to cancel.
  pendingLearn.finish();
  if (mapper != nullptr) mapper->addMapping(id, number, channel, t);
  restoreColour(control);
  learningControl = nullptr;
}

void ChannelStrip::handleTimeOut(int serial, juce::Component* control)
{
  // Only this learn's own time-out ends it: a later learn keeps its 10 s.
  if (!pendingLearn.isCurrent(serial)) return;
  pendingLearn.cancel();
  restoreColour(control);
  learningControl = nullptr;
}

void ChannelStrip::endOwnLearn()
{
  // Makes the serials handed out so far stale, so an answer that arrives later is dropped by
  // handleLearned instead of being mapped under the new context.
  pendingLearn.invalidate();
  if (learningControl != nullptr) restoreColour(learningControl);
  learningControl = nullptr;
}

void ChannelStrip::clearHighlight()
{
  if (highlightedControl != nullptr) restoreColour(highlightedControl);
  highlightedControl = nullptr;
}

void ChannelStrip::highlight(juce::Component* control)
{
  if (control == &panSlider)
    panSlider.setColour(juce::Slider::thumbColourId, juce::Colour(sorvane::kLearnGreen));
  else if (auto* b = dynamic_cast<juce::TextButton*>(control))
    b->setColour(juce::TextButton::buttonColourId, juce::Colour(sorvane::kLearnGreen));
}

// Puts back the fixed constants rather than a saved colour, so calling it twice, or for a control
// that was not highlighted, does no harm.
void ChannelStrip::restoreColour(juce::Component* control)
{
  if (control == &panSlider)
    panSlider.setColour(juce::Slider::thumbColourId, juce::Colour(kPanThumbColour));
  else if (auto* b = dynamic_cast<juce::TextButton*>(control))
    b->setColour(juce::TextButton::buttonColourId, juce::Colour(kButtonColour));
}

void ChannelStrip::timerCallback()
{
  // A learn begun on this strip manages its own colour until it is answered, times out or is
  // ended.
  if (learnManager == nullptr || learningControl != nullptr) return;
  const auto state = learnManager->learnState();
  juce::Component* target = nullptr;
  // The empty test matters because ids that have not been set are empty too, and would otherwise
  // match the first comparison.
  if (state.armed && state.paramId.isNotEmpty())
  {
    if (state.paramId == panParamId)
      target = &panSlider;
    else if (state.paramId == muteParamId)
      target = &muteButton;
    else if (state.paramId == soloParamId)
      target = &soloButton;
  }
  // The usual case on most ticks: nothing has moved, so no colour is set and no repaint is caused.
  if (target == highlightedControl) return;
  // The highlight follows the learn: a new one for another control moves it.
  clearHighlight();
  if (target != nullptr)
  {
    highlightedControl = target;
    highlight(target);
  }
}

// ---- mouse wheel, layout, painting -------------------------------------------

void ChannelStrip::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
  juce::Component::mouseWheelMove(e, wheel); // the mixer scrolls
}

void ChannelStrip::resized()
{
  const int W = getWidth();
  const int H = getHeight();
  const int w = std::max(W - 12, 0);
  const int h = std::max(H - 12, 0);

  // Header: bands taken from the top while height remains.
  const int hh = std::min(h, 96);
  // A strip with subtitle and both buttons uses 20 + 18 + 13 + 16 + 2 + 20 = 89 of the 96 px.
  int left = hh;
  int y = 6;
  // Grants at most what is left, so bands shrink to 0 from the bottom up and never go negative.
  // With 60 px, a strip with name, flag line and subtitle has 9 px left for the toggle.
  auto take = [&left, &y](int size) {
    const int got = std::min(size, left);
    left -= got;
    const int top = y;
    y += got;
    return std::pair<int, int>{top, got};
  };
  auto [nameY, nameH] = take(20);
  nameLabel.setBounds(6, nameY, w, nameH);
  take(18); // the flag line, painted
  // A hidden row takes nothing, and the rows below move up. The flag line above is reserved in any
  // case, because paint draws it at a fixed height.
  if (subLabel.isVisible())
  {
    auto [subY, subH] = take(13);
    subLabel.setBounds(6, subY, w, subH);
  }
  if (expandButton.isVisible())
  {
    auto [ey, eh] = take(16);
    expandButton.setBounds(28, ey, std::max(W - 56, 0), eh);
    take(2);
  }
  if (toggleButton.isVisible())
  {
    auto [ty, th] = take(20);
    toggleButton.setBounds(8, ty, std::max(W - 16, 0), th);
  }

  // Footer: pan, a gap, then M and S side by side.
  const int fh = std::min(h - hh, 44);
  // Measured from the bottom edge, so the footer stays in place as the height grows: a strip 400
  // px high has h = 388 and the footer starts at 350.
  const int ft = 6 + h - fh;
  const int wb = std::max(W - 16, 0);
  const int panH = std::min(h - hh, 16);
  panSlider.setBounds(8, ft, wb, panH);
  // Pan, gap and button row each take from what the one before left, so a low strip loses the
  // buttons first and no height turns negative.
  const int gap = std::min(fh - panH, 4);
  const int rowH = std::min(fh - panH - gap, 22);
  const int rowY = ft + panH + gap;
  // At a width of 100 this gives (92 - 12) / 2 = 40 px for M. S gets the rest of the 84 px after a
  // 4 px gap, also 40, and would absorb an odd pixel.
  const int mw = std::clamp((std::max(W - 8, 8) - 12) / 2, 0, wb);
  const int gp = std::min(wb - mw, 4);
  muteButton.setBounds(8, rowY, mw, rowH);
  soloButton.setBounds(8 + mw + gp, rowY, wb - mw - gp, rowH);

  // Middle: meter and fader as one 92 px group.
  const int midTop = hh + 10;
  // The 8 px are split into 4 below the header and 4 above the footer. At 400 px height the group
  // runs from 106 to 346, and the footer starts at 350.
  const int midH = std::max(h - hh - fh - 8, 0);
  const int span = std::max(W - 8, 0);
  // At a width of 120 the offset is 10, so the meter starts at 14 and the fader ends at 106, with
  // 14 px free on both sides. Below a span of 92 the group stays at the left and keeps its width.
  const int o = span >= 92 ? (span - 92) / 2 : 0;
  meter.setBounds(o + 4, midTop, 22, midH);
  fader.setBounds(o + 32, midTop, 64, midH);
}

// The master strip shows no on/off toggle, so its state must not dim it.
bool ChannelStrip::isDimmed() const { return type != Master && !toggleButton.getToggleState(); }

void ChannelStrip::paint(juce::Graphics& g)
{
  // One less than the size, because shapes start at 0.5: the one-pixel outline then falls on whole
  // pixels inside the strip.
  const float D = float(std::max(getWidth() - 1, 0));
  const float E = float(std::max(getHeight() - 1, 0));
  const bool dim = isDimmed();

  juce::uint32 background = 0xff161c29;
  if (type == Master)
    background = 0xff11151f;
  else if (type == RemoteChild)
    background = 0xff121723;
  else if (dim)
    background = 0xff10141f;
  g.setColour(juce::Colour(background));
  g.fillRoundedRectangle(0.5f, 0.5f, D, E, 10.0f);

  // Holds just red, green and blue. The alpha byte is added when the bar is drawn: full normally,
  // 0x40 when dimmed.
  const juce::uint32 accent = type == Master ? 0x10b981 : type == Local ? 0xf59e0b : 0x38bdf8;
  if (D - 28.0f > 0.0f)
  {
    g.setColour(juce::Colour(accent | (dim ? 0x40000000u : 0xff000000u)));
    g.fillRoundedRectangle(14.5f, 1.5f, D - 28.0f, 2.5f, 1.25f);
  }

  if (countryCode.isNotEmpty() && type != Master)
  {
    // The name that came with the code is preferred, with one looked up from the code when it is
    // empty.
    const juce::String text = countryName.isNotEmpty() ? countryName : sorvane::countryCodeToZhName(countryCode);
    const juce::Font font = sorvane::uiFont(10.0f, false);
    const float textW = std::ceil(font.getStringWidthFloat(text));
    // Narrower than 31 px there is no room for text: the width stays 0.
    const float tw = std::max(std::min(textW + 4.0f, D - 30.0f), 0.0f);
    // Centres flag and text as one group, with 20 px for the 16 px flag and a 4 px gap. For D = 99
    // and a text 36 px wide, tw is 40, the flag starts at 20 and the text at 40.
    const float fx = 0.5f + D / 2.0f - (tw + 20.0f) / 2.0f;
    sorvane::drawCountryFlag(g, {fx, 28.5f, 16.0f, 11.0f}, countryCode);
    g.setColour(juce::Colour(0xff94a3b8));
    g.setFont(font);
    g.drawText(text, juce::Rectangle<int>(int(fx + 20.0f), 26, int(tw + 2.0f), 16),
               juce::Justification::centredLeft, true);
  }

  // Drawn last so that the outline lies over the edges of the background.
  g.setColour(juce::Colour(dim ? 0xff1a2030 : 0xff232b3c));
  g.drawRoundedRectangle(0.5f, 0.5f, D, E, 10.0f, 1.0f);
}
