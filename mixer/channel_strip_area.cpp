#include "mixer/channel_strip_area.h"

#include "ui/bot_filter.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"

ChannelStripArea::ChannelStripArea(LarkspanJuceProcessor& p) : processor(p)
{
  setOpaque(true);
  metronomeSlider.setName("MetroSlider");
  listenVolumeSlider.setName("PrelistenSlider");
  listenVolumeSlider.setRange(0.0, 1.0);
  setLocalUsername({});
  updateVisibility();
}

ChannelStripArea::~ChannelStripArea() = default;

void ChannelStripArea::setLocalUsername(const juce::String& name)
{
  const juce::String me(juce::CharPointer_UTF8("\xe6\x88\x91"));
  const juce::String trimmed = name.trim();
  localStripTitle = trimmed.isEmpty() ? me : "(" + trimmed + ") " + me;
}

void ChannelStripArea::setConnectedState()
{
  connected = true;
  spectating = false;
  spectatorPeers.clear();
  updateVisibility();
}

void ChannelStripArea::refreshFromUsers(const std::vector<NJClient::RemoteUserInfo>& users)
{
  remoteStrips.clear();
  sorvane::storeRemoteSlots(processor, sorvane::computeRemoteSlots(users));
  updateVisibility();
}

void ChannelStripArea::setSpectatingState(bool isSpectating, bool isLive, const juce::String& label)
{
  spectating = isSpectating;
  live = isLive;
  roomLabel = label;
  if (spectating)
    listenVolumeSlider.setValue(processor.prelistenVolume.load(), juce::dontSendNotification);
  else
    spectatorPeers.clear();
  updateVisibility();
}

void ChannelStripArea::setSpectatingUsers(const std::vector<NJClient::RemoteUserInfo>& users)
{
  spectatorPeers.clear();
  for (const auto& u : users)
  {
    const juce::String name = juce::String::fromUTF8(u.name, u.nameLen);
    if (sorvane::isBot(name) || sorvane::isListenOnlyVisitor(name)) continue;
    spectatorPeers.push_back(sorvane::displayNameOf(name));
  }
  if (spectating) repaint();
}

void ChannelStripArea::updateVisibility()
{
  resized();
  repaint();
}

void ChannelStripArea::refreshGeoFlags() {}

void ChannelStripArea::paint(juce::Graphics& g) { g.fillAll(juce::Colour(0xff080a0f)); }

void ChannelStripArea::resized() {}
