#pragma once

// ChannelStripArea: the main region of the window, between the top bar and
// the beat bar. Three columns: the local channel's strip on the left, the
// master strip with the metronome row on the right, and between them the
// remote musicians' strips (connected), the lobby card (neither connected
// nor listening) or the listen-only card (an anonymous listening visit).
//
// Where each area is implemented:
//   channel_strip_area.cpp   construction, the local and master strips, the
//                            frame, the side columns, the state setters,
//                            visibility, destruction
//   strip_area_remote.cpp    remote strips, parameter slots, the commands
//                            their controls send, a roster held back while
//                            a remote control is in use
//   strip_area_cards.cpp     lobby and listen cards, the chips, countries
//   strip_area_meters.cpp    the 33 ms meter timer
//
// Message thread only. Remote controls name their musician by its raw name
// and look its position up in the processor's roster cache when used, so
// they stay right after others joined or left; a control whose musician
// left sends nothing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/njclient.h"
#include "mixer/channel_strip.h"
#include "mixer/remote_roster.h"
#include "mixer/slider_gesture_attachment.h"
#include "plugin/session_records.h"

class LarkspanJuceProcessor;

class ChannelStripArea : public juce::Component, public juce::Timer
{
public:
  // The slot-parameter bindings of one remote main strip (the volume is
  // the fader's own). Released solo, mute, then pan.
  struct RemoteStripAttachments
  {
    std::unique_ptr<sorvane::SliderGestureAttachment> pan;
    std::unique_ptr<juce::ButtonParameterAttachment> mute;
    std::unique_ptr<juce::ButtonParameterAttachment> solo;
    void release()
    {
      solo.reset();
      mute.reset();
      pan.reset();
    }
  };

  // One musician on the listen card.
  struct SpectatorPeer
  {
    juce::String displayName; // made safe to show
    juce::String ip;
    juce::String countryCode;
    juce::String countryName;
  };

  // Where one remote strip's controls aim. Read-only outside.
  struct StripTarget
  {
    std::string userName;     // raw bytes
    int position = -1;        // roster position the strip was built from
    int slot = -1;            // the musician's slot ordinal (16 and up: none)
    int musician = -1;        // index into the shown musicians
    int channel = -1;         // channel strip: index into the musician's channels; -1 main strip
    int channelIndex = -1;    // channel strip, or a one-channel main strip: the engine's index
    std::string channelName;  // raw bytes, with channelIndex
    bool group = false;       // a main strip of two or more channels
  };

  // Where one chip of the listen card goes.
  struct ChipPlacement
  {
    juce::Rectangle<int> chip;  // the rounded box
    juce::Rectangle<int> text;  // the label
    bool flag = false;          // a flag left of the label
    juce::String label;
  };
  // The chips of peers in the musicians panel, in order, wrapping at its
  // inner width and ending with the last one that fits; none is wider
  // than the panel.
  static std::vector<ChipPlacement> placeChips(const std::vector<SpectatorPeer>& peers, juce::Rectangle<int> panel,
                                               int innerW);

  explicit ChannelStripArea(LarkspanJuceProcessor& processor);
  ~ChannelStripArea() override;

  // ---- hooks the editor wires ----
  std::function<void()> onEnterDefaultRoom;
  std::function<void()> onListenDefaultRoom;
  std::function<void()> onBrowseRooms;
  std::function<void()> onJoinSpectatedRoom;
  std::function<void()> onStopSpectating;
  // Fired after every rebuild of the strip row (roster, expand, collapse).
  std::function<void()> onStripsChanged;

  // "(" + trimmed name + ") 我", or "我" for an empty name.
  void setLocalUsername(const juce::String& name);
  // users: a copy made under the processor's usersMutex. Rebuilds the
  // remote strips, the slot table and count. While a remote control is
  // held the latest roster waits and is applied once it is let go.
  void refreshFromUsers(const std::vector<NJClient::RemoteUserInfo>& users);
  void setSpectatingUsers(const std::vector<NJClient::RemoteUserInfo>& users);
  void setConnectedState();
  void setSpectatingState(bool spectating, bool live, const juce::String& roomLabel);
  void updateVisibility();
  void refreshGeoFlags();

  void mouseDown(const juce::MouseEvent&) override;
  void paint(juce::Graphics&) override;
  void resized() override;
  // The meters (every 33 ms), and a waiting roster once no remote control
  // is held.
  void timerCallback() override;

  // A press, drag or gesture is in progress on a remote strip.
  bool remoteControlHeld() const;
  bool hasPendingRoster() const { return pendingRoster.has_value(); }
  const std::vector<StripTarget>& stripTargets() const { return targets; }
  const std::vector<sorvane::RemoteMusicianView>& shownMusicians() const { return musicians; }

  LarkspanJuceProcessor& processor;

  ChannelStrip localStrip;
  ChannelStrip masterStrip;
  // In display order: a musician's main strip, then (once it was expanded)
  // its channel strips.
  std::vector<std::unique_ptr<ChannelStrip>> remoteStrips;
  std::vector<juce::String> remoteStripAddresses;

  juce::Label metronomeLabel;
  juce::Slider metronomeSlider; // "MetroSlider"
  juce::TextButton metronomeMuteButton;

  std::unique_ptr<sorvane::SliderGestureAttachment> localPanAttachment;
  std::unique_ptr<juce::ButtonParameterAttachment> localMuteAttachment;
  std::unique_ptr<juce::ButtonParameterAttachment> localSoloAttachment;
  std::vector<RemoteStripAttachments> remoteAttachments;
  std::unique_ptr<sorvane::SliderGestureAttachment> metronomeVolumeAttachment;
  std::unique_ptr<juce::ButtonParameterAttachment> metronomeMuteAttachment;

  juce::Viewport stripViewport;
  juce::Component stripContainer;

  juce::TextButton enterRoomButton, listenRoomButton, browseRoomsButton;
  juce::Label listenVolumeLabel;
  juce::Slider listenVolumeSlider; // "PrelistenSlider"
  juce::TextButton joinRoomButton, stopListeningButton;

  bool connected = false;
  bool spectating = false;
  bool live = false;
  juce::String roomLabel;
  std::vector<SpectatorPeer> spectatorPeers;

private:
  // ---- construction (channel_strip_area.cpp) ----
  void setUpLocalStrip();
  void setUpMasterStrip();
  void setUpMetronomeRow();
  void paintFrame(juce::Graphics&);
  void layOutSideColumns();
  void sendLocalVolume(float gain);

  // ---- remote strips (strip_area_remote.cpp) ----
  void applyRoster(const std::vector<NJClient::RemoteUserInfo>& users);
  void releaseRemoteStrips();
  ChannelStrip& addMainStrip(const sorvane::RemoteMusicianView& m, int musicianIndex);
  void attachRemoteStripParams(ChannelStrip& strip, int slot);
  void wireUnslottedStrip(ChannelStrip& strip, const StripTarget& target, const sorvane::RemoteMusicianView& m);
  void wireChannelCallbacks(ChannelStrip& strip, const StripTarget& target);
  void expandMusician(int stripIndex);
  void rebuildStrips();
  void layOutRemoteStrips();
  void paintRemoteView(juce::Graphics&);
  void groupSolo(const StripTarget& target, bool on);
  void singleSolo(const StripTarget& target, bool on);
  void setSlotSolo(int slot, bool on);
  void groupSubscribe(const StripTarget& target, bool on);
  void pushChannelState(const StripTarget& target,
                        const std::function<void(larkspan::SetUserChannelStateCommand&)>& set);
  void pushMusicianChannels(const StripTarget& target,
                            const std::function<void(larkspan::SetUserChannelStateCommand&)>& set);
  void pushUserState(const StripTarget& target, const std::function<void(larkspan::SetUserStateCommand&)>& set);
  void push(larkspan::SessionCommand command);
  void applyPendingRoster();

  // ---- cards (strip_area_cards.cpp) ----
  void setUpCards();
  void paintCards(juce::Graphics&);
  void paintChips(juce::Graphics&, juce::Rectangle<int> panel, int innerW);
  void layOutCards();

  // ---- meters (strip_area_meters.cpp) ----
  void stepMeter(VuMeter& meter, float targetL, float targetR);
  void feedRemoteMeters();

  std::vector<StripTarget> targets; // parallel to remoteStrips
  std::vector<sorvane::RemoteMusicianView> musicians;
  std::optional<std::vector<NJClient::RemoteUserInfo>> pendingRoster;
  // Watches localVol_0 and sends each new value to the engine's monitor.
  std::unique_ptr<juce::ParameterAttachment> localVolumeWatch;
  float sentLocalVolume = 1.0f;
  // The meter timer's peaks, copied under usersMutex (two per strip).
  std::vector<float> peakScratch;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ChannelStripArea)
};
