#pragma once

// ChannelStrip: one column of the mixer. A name, an optional second line, a
// country flag with the country's name, a transmit or receive toggle, an
// expand button for musicians with several channels, the level meter and
// gain fader, a pan slider and mute and solo buttons. One class for four
// kinds of strip (StripType). The strip holds no room state and sends
// nothing to the engine: user actions leave through the hooks, the owner
// pushes state back through the setters and the public child controls
// (without notification, so pushing state fires no hook).
//
// With a MIDI learn context the strip offers MIDI learn for pan, mute and
// solo (the fader offers its own) and highlights whichever of them a learn
// started elsewhere waits for.
//
// Message thread only.

#include <array>
#include <functional>

#include <juce_gui_basics/juce_gui_basics.h>

#include "control/midi_learn_api.h"
#include "mixer/midi_learn_menu.h"
#include "mixer/strip_controls.h"
#include "mixer/vb_fader.h"

class ChannelStrip : public juce::Component, public juce::Timer
{
public:
  enum StripType : int
  {
    Local = 0,       // the musician's own channel
    Remote = 1,      // a remote musician (or the parent of a multi-channel one)
    RemoteChild = 2, // one channel of a multi-channel remote musician
    Master = 3,      // the master output: name, meter, fader
  };

  ChannelStrip();
  // Cancels a learn started from this strip's menu.
  ~ChannelStrip() override;

  // Sets the kind and texts (see the layout), lays out and repaints. Never
  // shows pan, M or S again once a Master configuration hid them.
  void configure(StripType type, const juce::String& name, const juce::String& subLabel, int childCount);
  // nameLabel's text, without notification, when it differs.
  void setDisplayName(const juce::String& name);
  // Location from the network: at most 8 characters of code and 64 of name
  // are kept, control and bidirectional characters removed. Repaints when
  // either changed.
  void setGeoInfo(const juce::String& countryCode, const juce::String& countryName);
  // The receive toggle's state and text ("接收中" / "已屏蔽"); fires nothing.
  void setSubscribed(bool on);
  // Sets the fader as a double-click would (gain sanitised to 0..2) and
  // fires onVolumeChanged.
  void setVolume(float gain);
  // Hands the fader mapper, learnManager and volumeId; keeps pan, mute and
  // solo ids for the strip's own menu. With a learn manager both timers run
  // at 250 ms; a null manager stops them and ends any waiting and highlight.
  // A change of context cancels a learn started from this strip's menu.
  // Empty ids switch learning off for that control.
  void setMidiLearnContext(MidiMappingApi* mapper, MidiLearnApi* learnManager, const juce::String& volumeId,
                           const juce::String& panId, const juce::String& muteId, const juce::String& soloId);

  void mouseDown(const juce::MouseEvent&) override;
  void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
  void paint(juce::Graphics&) override;
  void resized() override;
  // Highlights pan, M or S while a learn armed elsewhere waits for its id.
  void timerCallback() override;

  // ---- hooks (message thread; fired by the controls' own notifications) ----
  std::function<void(bool)> onSubscribeToggled; // receive toggle: on = receive
  std::function<void(bool)> onTransmitToggled;  // Local strip's toggle: on = transmit
  std::function<void()> onExpandToggled;        // after expanded flipped
  std::function<void(float)> onVolumeChanged;   // fader gain 0..2
  std::function<void(float)> onPanChanged;      // -1 (left) .. 1 (right)
  std::function<void(bool)> onMuteToggled;
  std::function<void(bool)> onSoloToggled;

  // ---- learn context (not owned; read-only outside: setMidiLearnContext) ----
  MidiMappingApi* mapper = nullptr;
  MidiLearnApi* learnManager = nullptr;
  juce::String volumeParamId, panParamId, muteParamId, soloParamId;

  StripType type = Remote;

  // ---- children, public for the owner (state set without notification,
  // parameter attachments bound to fader, pan and buttons) ----
  juce::Label nameLabel;
  juce::Label subLabel;
  sorvane::StripButton expandButton;
  sorvane::StripButton toggleButton;
  VuMeter meter;
  VbFader fader;
  sorvane::StripSlider panSlider;
  sorvane::StripButton muteButton;
  sorvane::StripButton soloButton;

  bool expanded = false;
  int childCount = 1;
  juce::String countryCode;
  juce::String countryName;
  // The control whose learn this strip's menu started (pan, M or S), and
  // the one it highlights for a learn started elsewhere. Read-only outside.
  juce::Component* learningControl = nullptr;
  juce::Component* highlightedControl = nullptr;

  // Highlight colours of the learn (button colour / pan thumb colour).
  static constexpr juce::uint32 kButtonColour = 0xff1e2638;
  static constexpr juce::uint32 kPanThumbColour = 0xffeef2f8;

private:
  void showMidiLearnMenu(const juce::String& id, juce::Component* control, juce::Point<int> screenPosition);
  void handleMenuResult(int result, const juce::String& id, juce::Component* control);
  void handleLearned(int serial, juce::Component* control, const juce::String& id, int number, int channel,
                     MidiMsgType type);
  void handleTimeOut(int serial, juce::Component* control);
  std::array<juce::Component*, 3> learnableControls(); // pan, M, S
  juce::String idForControl(const juce::Component* control) const;
  void highlight(juce::Component* control);
  void restoreColour(juce::Component* control);
  void endOwnLearn();
  void clearHighlight();
  bool isDimmed() const;

  sorvane::PendingLearn pendingLearn;

  // Hands the pop-up clicks of pan, M and S to mouseDown. A listener of its
  // own: with the strip itself listening, their wheel events would reach
  // the strip twice (listener and parent) and scroll the mixer twice.
  struct LearnClicks : juce::MouseListener
  {
    explicit LearnClicks(ChannelStrip& s) : strip(s) {}
    void mouseDown(const juce::MouseEvent& e) override { strip.mouseDown(e); }
    ChannelStrip& strip;
  };
  LearnClicks learnClicks{*this};

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ChannelStrip)
};
