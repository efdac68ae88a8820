#pragma once

// The mixer area between the top bar and the beat bar. Until the mixer view
// is built it stands as an empty component with the surface the editor
// drives: hooks, state setters, the remote slot table and the two sliders
// the look and feel colours by name.

#include <functional>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "engine/njclient.h"

class LarkspanJuceProcessor;

class ChannelStripArea : public juce::Component
{
public:
  explicit ChannelStripArea(LarkspanJuceProcessor& processor);
  ~ChannelStripArea() override;

  std::function<void()> onEnterDefaultRoom;
  std::function<void()> onListenDefaultRoom;
  std::function<void()> onBrowseRooms;
  std::function<void()> onJoinSpectatedRoom;
  std::function<void()> onStopSpectating;
  std::function<void()> onStripsChanged;

  void setLocalUsername(const juce::String& name);
  void setConnectedState();
  // users: a copy made under the processor's usersMutex.
  void refreshFromUsers(const std::vector<NJClient::RemoteUserInfo>& users);
  void setSpectatingState(bool spectating, bool live, const juce::String& roomLabel);
  void setSpectatingUsers(const std::vector<NJClient::RemoteUserInfo>& users);
  void updateVisibility();
  void refreshGeoFlags();

  void paint(juce::Graphics& g) override;
  void resized() override;

  LarkspanJuceProcessor& processor;
  std::vector<std::unique_ptr<juce::Component>> remoteStrips;
  juce::Slider metronomeSlider;
  juce::Slider listenVolumeSlider;
  bool connected = false;
  bool spectating = false;
  bool live = false;
  juce::String roomLabel;
  juce::String localStripTitle;
  std::vector<juce::String> spectatorPeers;

private:
  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ChannelStripArea)
};
