// The remote strips: one per musician, one per channel of a musician with
// several (built when the musician is first expanded), the parameter slots
// of the first sixteen musicians, and the commands the controls send.

#include <algorithm>
#include <cmath>
#include <mutex>

#include "mixer/channel_strip_area.h"
#include "plugin/geo_ip_service.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"
#include "ui/ui_font.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

using ChannelCommand = larkspan::SetUserChannelStateCommand;
using UserCommand = larkspan::SetUserStateCommand;

// Sets one field of a command and its set-flag.
template <class Command, class Value>
std::function<void(Command&)> setting(bool Command::*flag, Value Command::*field, Value value)
{
  // Captures the member pointers and the value by copy, so the result may outlive this call.
  // setting(&UserCommand::setMute, &UserCommand::mute, true) yields a function that sets those two
  // fields and leaves the rest of the command alone.
  return [flag, field, value](Command& c) {
    c.*flag = true;
    c.*field = value;
  };
}
} // namespace

// ---- rosters -------------------------------------------------------------------

void ChannelStripArea::refreshFromUsers(const std::vector<NJClient::RemoteUserInfo>& users)
{
  // Rebuilding now would destroy the control in the user's hand and the
  // host gesture it holds open: the latest roster waits for the release.
  if (remoteControlHeld())
  {
    // A newer roster replaces one that is already waiting, so only the latest is applied.
    // remoteSlotsHeld stays set until applyRoster has stored the new slots.
    pendingRoster = users;
    processor.remoteSlotsHeld = true;
    return;
  }
  // Drops an older waiting roster; otherwise the next timer tick would put it back over this newer
  // one.
  pendingRoster.reset();
  applyRoster(users);
}

void ChannelStripArea::applyPendingRoster()
{
  if (!pendingRoster.has_value() || remoteControlHeld()) return;
  const auto users = std::move(*pendingRoster);
  // Moving the vector out leaves the optional engaged, so without this reset the next tick would
  // apply an empty roster and remove the strips.
  pendingRoster.reset();
  applyRoster(users);
}

bool ChannelStripArea::remoteControlHeld() const
{
  // getThumbBeingDragged gives -1 when no thumb is held. The container test below includes its
  // children, so a button held down on a strip counts as well.
  for (const auto& s : remoteStrips)
    if (s->fader.dragging || s->panSlider.getThumbBeingDragged() >= 0) return true;
  return stripContainer.isMouseButtonDown(true);
}

void ChannelStripArea::applyRoster(const std::vector<NJClient::RemoteUserInfo>& users)
{
  // The old bindings go before the slots are reassigned. If A and B held slots 0 and 1 and A
  // leaves, B moves to slot 0, and A's old strip must no longer be tied to that slot's parameters.
  releaseRemoteStrips();
  sorvane::storeRemoteSlots(processor, sorvane::computeRemoteSlots(users));
  processor.remoteSlotsHeld = false;
  musicians = sorvane::remoteMusiciansOf(users);
  remoteStrips.reserve(musicians.size());
  for (size_t i = 0; i < musicians.size(); ++i)
    addMainStrip(musicians[i], (int)i);
  // Strips were just created without countries; answers that are already known are put on them
  // before they are laid out.
  refreshGeoFlags();
  rebuildStrips();
}

void ChannelStripArea::releaseRemoteStrips()
{
  // The attachments refer to sliders and buttons inside the strips, and a SliderGestureAttachment
  // still calls its slider when destroyed. They must therefore be gone before the strips are.
  for (auto it = remoteAttachments.rbegin(); it != remoteAttachments.rend(); ++it)
    it->release();
  remoteAttachments.clear();
  // The fader's binding lives in the fader, not in remoteAttachments, so it is undone separately.
  for (auto& s : remoteStrips)
    s->fader.attachToParameter(nullptr);
  stripContainer.removeAllChildren();
  while (!remoteStrips.empty())
    remoteStrips.pop_back();
  remoteStripAddresses.clear();
  targets.clear();
  musicians.clear();
}

ChannelStrip& ChannelStripArea::addMainStrip(const sorvane::RemoteMusicianView& m, int musicianIndex)
{
  auto owned = std::make_unique<ChannelStrip>();
  ChannelStrip& strip = *owned;

  StripTarget t;
  // The target stores the raw name together with the last known position, so a later command can
  // find the musician again after the roster has shifted.
  t.userName = m.rawName;
  t.position = m.position;
  t.slot = m.slot;
  t.musician = musicianIndex;
  // Two or more channels make a group. A single channel is recorded directly in the target, and a
  // musician with no channels gets neither solo nor receive hooks below.
  t.group = m.channels.size() >= 2;
  if (m.channels.size() == 1)
  {
    t.channelIndex = m.channels[0].channelIndex;
    t.channelName = m.channels[0].rawName;
  }

  const juce::String address = sorvane::GeoIpService::extractIpFromUserName(m.shownFullName);
  if (processor.geoIpService != nullptr && address.isNotEmpty()) processor.geoIpService->requestIpGeo(address);

  strip.configure(ChannelStrip::Remote, m.shown, m.channels.empty() ? juce::String() : m.channels[0].codec,
                  t.group ? (int)m.channels.size() : 1);
  // Bindings first: an attachment moves its control with notification,
  // and no hook is connected yet, so building sends nothing.
  attachRemoteStripParams(strip, m.slot);
  // Slots from kRemoteSlots up have no parameters, so the call above binds nothing for them and
  // this one supplies their state and hooks instead.
  if (m.slot >= sorvane::kRemoteSlots) wireUnslottedStrip(strip, t, m);

  if (t.group)
  {
    // The parent shows as received if at least one channel is: with one of three subscribed it is
    // on, and switching it off then blocks all three.
    bool anyReceived = false;
    for (const auto& ch : m.channels)
      anyReceived = anyReceived || ch.subscribed;
    strip.setSubscribed(anyReceived);
    // The strip is found by address, not by index, because expanding inserts entries. With A, B
    // and C in the list, opening A with three channels moves B from 1 to 4. The strip itself does
    // not move, as the vector holds only its pointer.
    ChannelStrip* self = &strip;
    strip.onExpandToggled = [this, self] {
      for (size_t i = 0; i < remoteStrips.size(); ++i)
        if (remoteStrips[i].get() == self) expandMusician((int)i);
    };
    // The target is captured by value, since the targets vector is reallocated and cleared while
    // strips come and go.
    strip.onSoloToggled = [this, t](bool on) { groupSolo(t, on); };
    strip.onSubscribeToggled = [this, t](bool on) { groupSubscribe(t, on); };
  }
  else if (m.channels.size() == 1)
  {
    strip.setSubscribed(m.channels[0].subscribed);
    // Shows the roster's solo state over what the attachment put on the button. It is silent, so
    // the parameter is not written.
    strip.soloButton.setToggleState(m.channels[0].solo, juce::dontSendNotification);
    strip.onSubscribeToggled = [this, t](bool on) {
      pushChannelState(t, setting(&ChannelCommand::setSubscribed, &ChannelCommand::subscribed, on));
    };
    strip.onSoloToggled = [this, t](bool on) { singleSolo(t, on); };
  }

  // The three vectors grow together and share one index per strip. The target is moved last; the
  // hooks above hold their own copies.
  remoteStrips.push_back(std::move(owned));
  remoteStripAddresses.push_back(address);
  targets.push_back(std::move(t));
  return strip;
}

void ChannelStripArea::attachRemoteStripParams(ChannelStrip& strip, int slot)
{
  const juce::String n(slot);
  strip.setMidiLearnContext(processor.midiMapper.get(), &processor.midiLearn, "remoteVol_" + n, "remotePan_" + n,
                            "remoteMute_" + n, "remoteSolo_" + n);
  auto& params = processor.parameters;
  // A parameter that does not exist comes back null and its control stays unbound. The record is
  // still added, with empty members.
  if (auto* volume = params.getParameter("remoteVol_" + n)) strip.fader.attachToParameter(volume);
  RemoteStripAttachments record;
  if (auto* pan = params.getParameter("remotePan_" + n))
    record.pan = std::make_unique<sorvane::SliderGestureAttachment>(*pan, strip.panSlider);
  if (auto* mute = params.getParameter("remoteMute_" + n))
    record.mute = std::make_unique<juce::ButtonParameterAttachment>(*mute, strip.muteButton, nullptr);
  if (auto* solo = params.getParameter("remoteSolo_" + n))
    record.solo = std::make_unique<juce::ButtonParameterAttachment>(*solo, strip.soloButton, nullptr);
  remoteAttachments.push_back(std::move(record));
}

void ChannelStripArea::wireUnslottedStrip(ChannelStrip& strip, const StripTarget& t,
                                          const sorvane::RemoteMusicianView& m)
{
  // No parameters carry this musician: the strip starts from the
  // musician's own state and sends its changes itself.
  strip.setVolume(m.volume);
  // The finite test comes first because jlimit lets NaN through. A pan of 2.5 becomes 1 and NaN
  // becomes 0.
  strip.panSlider.setValue(juce::jlimit(-1.0f, 1.0f, std::isfinite(m.pan) ? m.pan : 0.0f),
                           juce::dontSendNotification);
  strip.muteButton.setToggleState(m.mute, juce::dontSendNotification);
  // Set only after the controls have their starting values. A strip with a slot gets no such hooks
  // here, since its volume, pan and mute travel through the parameters.
  strip.onVolumeChanged = [this, t](float g) {
    pushUserState(t, setting(&UserCommand::setVolume, &UserCommand::volume, g));
  };
  strip.onPanChanged = [this, t](float x) { pushUserState(t, setting(&UserCommand::setPan, &UserCommand::pan, x)); };
  strip.onMuteToggled = [this, t](bool on) {
    pushUserState(t, setting(&UserCommand::setMute, &UserCommand::mute, on));
  };
}

void ChannelStripArea::wireChannelCallbacks(ChannelStrip& strip, const StripTarget& t)
{
  strip.onSubscribeToggled = [this, t](bool on) {
    pushChannelState(t, setting(&ChannelCommand::setSubscribed, &ChannelCommand::subscribed, on));
  };
  strip.onVolumeChanged = [this, t](float g) {
    pushChannelState(t, setting(&ChannelCommand::setVolume, &ChannelCommand::volume, g));
  };
  strip.onPanChanged = [this, t](float x) {
    pushChannelState(t, setting(&ChannelCommand::setPan, &ChannelCommand::pan, x));
  };
  strip.onMuteToggled = [this, t](bool on) {
    pushChannelState(t, setting(&ChannelCommand::setMute, &ChannelCommand::mute, on));
  };
  // Unlike a parent's solo, a channel's solo goes out as a command alone and leaves the slot's
  // solo parameter as it is.
  strip.onSoloToggled = [this, t](bool on) {
    pushChannelState(t, setting(&ChannelCommand::setSolo, &ChannelCommand::solo, on));
  };
}

void ChannelStripArea::expandMusician(int stripIndex)
{
  ChannelStrip& parent = *remoteStrips[(size_t)stripIndex];
  // Copied because the inserts below may reallocate targets. The parent reference stays good,
  // since only the vector's pointers move.
  const StripTarget parentTarget = targets[(size_t)stripIndex];
  // Children directly follow their parent, so looking at the next entry is enough. In the order A,
  // A0, A1, B, expanding A finds A0 and builds nothing, while B has no entry after it and is not
  // yet built.
  const bool built = (size_t)stripIndex + 1 < targets.size() && targets[(size_t)stripIndex + 1].channel >= 0
                     && targets[(size_t)stripIndex + 1].musician == parentTarget.musician;
  if (parent.expanded && !built && parentTarget.musician >= 0 && (size_t)parentTarget.musician < musicians.size())
  {
    // Channel strips are built the first time their musician opens, from
    // the roster the parent was built from.
    const auto& m = musicians[(size_t)parentTarget.musician];
    const juce::String address = remoteStripAddresses[(size_t)stripIndex];
    // Children go in right behind the parent in channel order: a parent at 1 with three channels
    // puts them at 2, 3 and 4.
    auto at = (size_t)stripIndex + 1;
    for (size_t c = 0; c < m.channels.size(); ++c, ++at)
    {
      const auto& ch = m.channels[c];
      auto child = std::make_unique<ChannelStrip>();
      child->configure(ChannelStrip::RemoteChild, ch.shownName, ch.codec, 1);
      child->setMidiLearnContext(nullptr, nullptr, {}, {}, {}, {});
      child->setSubscribed(ch.subscribed);
      child->setVolume(ch.volume);
      child->panSlider.setValue(juce::jlimit(-1.0f, 1.0f, std::isfinite(ch.pan) ? ch.pan : 0.0f),
                                juce::dontSendNotification);
      child->muteButton.setToggleState(ch.mute, juce::dontSendNotification);
      child->soloButton.setToggleState(ch.solo, juce::dontSendNotification);
      child->setGeoInfo(parent.countryCode, parent.countryName);
      // Inherits name, position, slot and musician from the parent. A channel of 0 or more marks
      // the entry as a child, which the built test relies on.
      StripTarget t = parentTarget;
      t.channel = (int)c;
      t.channelIndex = ch.channelIndex;
      t.channelName = ch.rawName;
      t.group = false;
      // Only now: setting the controls above sent nothing.
      wireChannelCallbacks(*child, t);
      // All three vectors receive the child at the same place, otherwise meters, flags and
      // commands would go to the wrong strip.
      remoteStrips.insert(remoteStrips.begin() + (long)at, std::move(child));
      remoteStripAddresses.insert(remoteStripAddresses.begin() + (long)at, address);
      targets.insert(targets.begin() + (long)at, std::move(t));
    }
  }
  // Collapsing comes here too. The children are only hidden, so opening the musician again shows
  // the same strips with their controls as they were left.
  rebuildStrips();
}

void ChannelStripArea::rebuildStrips()
{
  stripContainer.removeAllChildren();
  // Carries a parent's collapsed state to the children behind it, so the order of remoteStrips
  // matters. With A collapsed, its children are skipped until B sets the flag anew.
  bool hide = false;
  for (auto& s : remoteStrips)
  {
    if (s->type == ChannelStrip::RemoteChild)
    {
      s->setVisible(!hide);
      if (!hide) stripContainer.addChildComponent(*s);
      continue;
    }
    s->setVisible(true);
    stripContainer.addChildComponent(*s);
    if (s->type == ChannelStrip::Remote) hide = !s->expanded && s->childCount > 1;
  }
  // Called by hand because the area's own size has not changed, so JUCE would not lay out the new
  // set of strips.
  resized();
  repaint();
  if (onStripsChanged) onStripsChanged();
}

void ChannelStripArea::layOutRemoteStrips()
{
  const int W = getWidth();
  const int H = getHeight();
  const int leftW = std::min(W, 130);
  const int rightW = std::min(W - leftW, 128);
  const int middleW = W - leftW - rightW;
  const int top = std::min(H, 26);
  const int restH = H - top;

  const int vw = std::max(0, middleW - 12);
  const int vh = std::max(0, restH - 12);
  stripViewport.setBounds(leftW + 6, top + 6, vw, vh);

  int n = 0;
  for (const auto& s : remoteStrips)
    n += s->isVisible() ? 1 : 0;
  // Each strip is 114 wide plus a gap of 8. In a 730 wide view five strips need 610 and fit, while
  // six need 732 and cost 10 pixels of height for the scroll bar.
  const int stripsW = 122 * n;
  int contentH = vh - (stripsW > vw ? 10 : 0);
  // In a very low window the strips keep a height of 100, taller than the view, instead of
  // collapsing.
  contentH = std::max(contentH, 100);
  stripContainer.setBounds(0, 0, std::max(vw, stripsW), contentH);
  int x = 0;
  for (auto& s : remoteStrips)
  {
    if (!s->isVisible()) continue;
    s->setBounds(x, 0, 114, contentH);
    x += 122;
  }
}

void ChannelStripArea::paintRemoteView(juce::Graphics& g)
{
  const int W = getWidth();
  const int H = getHeight();
  const int leftW = std::min(W, 130);
  const int rightW = std::min(W - leftW, 128);
  const int middleW = W - leftW - rightW;

  g.setFont(sorvane::uiFont(11.0f, true));
  g.setColour(juce::Colour(0xff94a3b8));
  g.drawText(u8("房间乐手混音区"), juce::Rectangle<int>(leftW + 10, 0, std::max(middleW, 100) - 20, 26),
             juce::Justification::centredLeft, true);
  if (!remoteStrips.empty()) return;
  g.setFont(sorvane::uiFont(13.5f, false));
  g.setColour(juce::Colour(0xff64748b));
  g.drawText(u8("当前房间暂无其他乐手，快开始演奏或邀请好友加入吧！"),
             juce::Rectangle<int>(leftW + 24, 50, std::max(0, middleW - 48), std::max(0, H - 74)),
             juce::Justification::centred, true);
}

// ---- commands ------------------------------------------------------------------

void ChannelStripArea::push(larkspan::SessionCommand command)
{
  // A full ring drops the command; it is counted, never retried.
  if (!processor.commandQueue.try_push(std::move(command)))
    processor.mixerCommandsDropped.fetch_add(1, std::memory_order_relaxed);
}

void ChannelStripArea::pushChannelState(const StripTarget& t,
                                        const std::function<void(larkspan::SetUserChannelStateCommand&)>& set)
{
  sorvane::ChannelPosition where;
  {
    // Held for the lookup only; building and pushing the command happen after it is released. The
    // position is looked up for each command because the roster may have changed since the strip
    // was built.
    const std::lock_guard<std::mutex> lock(processor.usersMutex);
    where = sorvane::findChannelPosition(processor.cachedUsers, t.userName, t.position, t.channelIndex, t.channelName);
  }
  if (!where.found()) return; // the musician or the channel left
  larkspan::SetUserChannelStateCommand c;
  c.userIndex = where.user;
  // Sends the index found now, not the recorded one: if "bass" was at 2 and that index now has
  // another name, the first channel called "bass" is used.
  c.channelIndex = where.channelIndex;
  c.userName = t.userName;
  set(c);
  push(std::move(c));
}

void ChannelStripArea::pushMusicianChannels(const StripTarget& t,
                                            const std::function<void(larkspan::SetUserChannelStateCommand&)>& set)
{
  int user = -1;
  // The indices are copied under the lock so the commands can be pushed outside it. They come from
  // the current roster, so channels added after the strip was built are included. A missing
  // musician leaves the list empty and nothing is sent.
  std::vector<int> channels;
  {
    const std::lock_guard<std::mutex> lock(processor.usersMutex);
    user = sorvane::findMusicianPosition(processor.cachedUsers, t.userName, t.position);
    if (user >= 0)
      for (const auto& ch : processor.cachedUsers[(size_t)user].channels)
        channels.push_back(ch.channelIndex);
  }
  for (const int channel : channels)
  {
    larkspan::SetUserChannelStateCommand c;
    c.userIndex = user;
    c.channelIndex = channel;
    c.userName = t.userName;
    set(c);
    // One command per channel, each queued on its own, so a ring that fills up midway leaves the
    // later channels unchanged.
    push(std::move(c));
  }
}

void ChannelStripArea::pushUserState(const StripTarget& t,
                                     const std::function<void(larkspan::SetUserStateCommand&)>& set)
{
  int user = -1;
  {
    const std::lock_guard<std::mutex> lock(processor.usersMutex);
    user = sorvane::findMusicianPosition(processor.cachedUsers, t.userName, t.position);
  }
  if (user < 0) return;
  larkspan::SetUserStateCommand c;
  c.userIndex = user;
  c.userName = t.userName;
  set(c);
  push(std::move(c));
}

void ChannelStripArea::setSlotSolo(int slot, bool on)
{
  // Musicians without a slot stop here; for slot 17 the callers go on to send only the channel
  // commands.
  if (slot < 0 || slot >= sorvane::kRemoteSlots) return;
  const juce::String id = "remoteSolo_" + juce::String(slot);
  if (auto* param = processor.parameters.getParameter(id))
  {
    // A click has set it already (its attachment runs first); a change
    // still due is one complete gesture.
    if ((param->getValue() >= 0.5f) != on)
    {
      param->beginChangeGesture();
      param->setValueNotifyingHost(on ? 1.0f : 0.0f);
      param->endChangeGesture();
    }
  }
  // Runs even when the parameter already had the value, as after a click.
  if (processor.midiMapper != nullptr) processor.midiMapper->setEchoSuppression(id);
}

void ChannelStripArea::groupSolo(const StripTarget& t, bool on)
{
  // A group's solo is the slot parameter plus a solo command for each of its current channels;
  // singleSolo sends just one.
  setSlotSolo(t.slot, on);
  pushMusicianChannels(t, setting(&ChannelCommand::setSolo, &ChannelCommand::solo, on));
}

void ChannelStripArea::singleSolo(const StripTarget& t, bool on)
{
  setSlotSolo(t.slot, on);
  pushChannelState(t, setting(&ChannelCommand::setSolo, &ChannelCommand::solo, on));
}

void ChannelStripArea::groupSubscribe(const StripTarget& t, bool on)
{
  // A parent's receive toggle receives or blocks all its channels.
  pushMusicianChannels(t, setting(&ChannelCommand::setSubscribed, &ChannelCommand::subscribed, on));
}
