/*
 * Builds and paints the mixer's columns: the local strip on the left, the master strip with the
 * metronome row on the right, and between them the remote strips while connected or the cards
 * while not. Faders, sliders and mute and solo buttons are bound to the processor's parameters;
 * the local strip's values also go to the engine as pushed commands. The state setters store their
 * flags and call updateVisibility, which shows the matching controls, lays out and repaints. Setup
 * connects the local strip's hooks before its attachments, because the first update of those
 * already uses them.
 */
#include "mixer/channel_strip_area.h"

#include <algorithm>

#include "plugin/processor.h"
#include "ui/popup_click.h"
#include "ui/ui_font.h"

namespace
{
juce::String u8(const char* s) { return juce::String::fromUTF8(s); }

juce::RangedAudioParameter& parameterOf(LarkspanJuceProcessor& p, const char* id)
{
  // The local, master and metronome parameters always exist.
  auto* param = p.parameters.getParameter(id);
  // jassert compiles to nothing in release builds, so the id has to name an existing parameter:
  // the next line dereferences the pointer either way.
  jassert(param != nullptr);
  return *param;
}

// Base for the local strip's commands: channel 0, with no set flag raised here. The caller raises
// the flag of the one field it fills, so a pan change does not carry a mute, solo or volume.
larkspan::SetLocalChannelMonitoringCommand monitoring()
{
  larkspan::SetLocalChannelMonitoringCommand c;
  c.channel = 0;
  return c;
}
} // namespace

// ---- construction and destruction -------------------------------------------

ChannelStripArea::ChannelStripArea(LarkspanJuceProcessor& p) : processor(p)
{
  // Holds because paintFrame fills the whole bounds with an opaque colour; JUCE then skips
  // painting what lies behind.
  setOpaque(true);
  setUpLocalStrip();
  setUpMasterStrip();
  setUpMetronomeRow();

  addAndMakeVisible(stripViewport);
  // false leaves ownership of the container here; the viewport must not delete it.
  stripViewport.setViewedComponent(&stripContainer, false);
  stripViewport.setScrollBarsShown(false, true);

  setUpCards();

  refreshGeoFlags();
  // About 30 ticks a second (1000 / 33).
  startTimer(33);
  connected = false;
  updateVisibility();
}

ChannelStripArea::~ChannelStripArea()
{
  stopTimer();
  // Every binding goes before the control it watches; a binding that holds
  // a host gesture open closes it as it goes.
  localVolumeWatch.reset();
  localPanAttachment.reset();
  localMuteAttachment.reset();
  localSoloAttachment.reset();
  metronomeVolumeAttachment.reset();
  metronomeMuteAttachment.reset();
  releaseRemoteStrips();
  // A roster held back here is never applied: the table is free again.
  if (pendingRoster.has_value()) processor.remoteSlotsHeld = false;
  // The faders hold their own parameter bindings, so the resets above do not cover them.
  localStrip.fader.attachToParameter(nullptr);
  masterStrip.fader.attachToParameter(nullptr);
  // The viewport lets go of the container here, so neither depends on which of the two is
  // destroyed first.
  stripViewport.setViewedComponent(nullptr, false);
}

void ChannelStripArea::setUpLocalStrip()
{
  localStrip.configure(ChannelStrip::Local, u8("我"), {}, 1);
  setLocalUsername(processor.lastUsername);

  // Volume reaches the engine from the parameter (localVolumeWatch), so a
  // change from the host, OSC or MIDI gets there as a drag does.
  localStrip.onPanChanged = [this](float x) {
    auto c = monitoring();
    c.setPan = true;
    c.pan = x;
    push(c);
  };
  localStrip.onMuteToggled = [this](bool m) {
    auto c = monitoring();
    c.setMute = true;
    c.mute = m;
    push(c);
  };
  localStrip.onSoloToggled = [this](bool s) {
    auto c = monitoring();
    c.setSolo = true;
    c.solo = s;
    push(c);
  };
  // Transmit has no parameter attachment: the hook stores the flag in the processor, where the
  // next setup reads it back, and tells the engine by command. Relaxed order covers the flag alone
  // and publishes no other memory with it.
  localStrip.onTransmitToggled = [this](bool on) {
    processor.localChTx[0].store(on, std::memory_order_relaxed);
    larkspan::SetLocalChannelInfoCommand c;
    c.channel = 0;
    c.setBroadcast = true;
    c.broadcast = on;
    push(c);
  };

  // Restores the stored transmit state without notification, so building the view pushes no
  // broadcast command. The button text does not follow the toggle state by itself and is set along
  // with it.
  const bool tx = processor.localChTx[0].load(std::memory_order_relaxed);
  localStrip.toggleButton.setToggleState(tx, juce::dontSendNotification);
  localStrip.toggleButton.setButtonText(tx ? u8("广播中") : u8("已静音"));
  localStrip.repaint();

  // Bound after the hooks: the attachments' first update sends a pan that
  // is not centred and a mute or solo that is on.
  auto& volume = parameterOf(processor, "localVol_0");
  localStrip.fader.attachToParameter(&volume);
  localVolumeWatch = std::make_unique<juce::ParameterAttachment>(
    volume, [this](float gain) { sendLocalVolume(gain); }, nullptr);
  // Runs the callback with the parameter's present value, so a stored gain of 0.5, say, reaches
  // the engine before anyone moves the fader.
  localVolumeWatch->sendInitialUpdate();
  localPanAttachment =
    std::make_unique<sorvane::SliderGestureAttachment>(parameterOf(processor, "localPan_0"), localStrip.panSlider);
  localMuteAttachment = std::make_unique<juce::ButtonParameterAttachment>(parameterOf(processor, "localMute_0"),
                                                                          localStrip.muteButton, nullptr);
  localSoloAttachment = std::make_unique<juce::ButtonParameterAttachment>(parameterOf(processor, "localSolo_0"),
                                                                          localStrip.soloButton, nullptr);
  localStrip.setMidiLearnContext(processor.midiMapper.get(), &processor.midiLearn, "localVol_0", "localPan_0",
                                 "localMute_0", "localSolo_0");
  addAndMakeVisible(localStrip);
}

void ChannelStripArea::sendLocalVolume(float gain)
{
  // Sanitised before the comparison, so the remembered value is one that was really sent. Values
  // of 0.8, 0.8 and 0.5 in a row push 0.8 and 0.5; the repeat is dropped.
  const float g = VbFader::sanitizeGain(gain);
  // The engine's monitor starts at unity; each new value goes once.
  if (g == sentLocalVolume) return;
  sentLocalVolume = g;
  auto c = monitoring();
  c.setVolume = true;
  c.volume = g;
  push(c);
}

void ChannelStripArea::setUpMasterStrip()
{
  masterStrip.configure(ChannelStrip::Master, u8("总控"), {}, 1);
  masterStrip.setMidiLearnContext(processor.midiMapper.get(), &processor.midiLearn, "masterVol", {}, {}, {});
  // Bound, not set: outside changes move the fader, drags are host
  // gestures, and opening the window writes nothing.
  masterStrip.fader.attachToParameter(&parameterOf(processor, "masterVol"));
  addAndMakeVisible(masterStrip);
}

void ChannelStripArea::setUpMetronomeRow()
{
  metronomeLabel.setText(u8("节拍器"), juce::dontSendNotification);
  metronomeLabel.setFont(sorvane::uiFont(10.0f, false));
  metronomeLabel.setColour(juce::Label::textColourId, juce::Colour(0xff94a3b8));
  metronomeLabel.setJustificationType(juce::Justification::centredLeft);
  addAndMakeVisible(metronomeLabel);

  metronomeSlider.setName("MetroSlider");
  metronomeSlider.setTooltip(u8("节拍器音量"));
  metronomeSlider.setSliderStyle(juce::Slider::LinearHorizontal);
  metronomeSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
  metronomeSlider.setRange(0.0, 2.0, 0.01);
  metronomeVolumeAttachment =
    std::make_unique<sorvane::SliderGestureAttachment>(parameterOf(processor, "metroVol"), metronomeSlider);
  addAndMakeVisible(metronomeSlider);

  metronomeMuteButton.setButtonText("M");
  metronomeMuteButton.setTooltip(u8("节拍器静音"));
  // The attachment writes the button's toggle state to the parameter on a click, so the click
  // itself has to flip that state.
  metronomeMuteButton.setClickingTogglesState(true);
  metronomeMuteButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff1e2638));
  metronomeMuteButton.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xfff43f5e));
  metronomeMuteButton.setColour(juce::TextButton::textColourOffId, juce::Colour(0xff94a3b8));
  metronomeMuteButton.setColour(juce::TextButton::textColourOnId, juce::Colour(0xffffffff));
  metronomeMuteAttachment = std::make_unique<juce::ButtonParameterAttachment>(parameterOf(processor, "metroMute"),
                                                                              metronomeMuteButton, nullptr);
  addAndMakeVisible(metronomeMuteButton);
}

// ---- state from the editor ---------------------------------------------------

void ChannelStripArea::setLocalUsername(const juce::String& name)
{
  // " Ann " becomes "(Ann) 我"; an empty or blank name leaves just "我".
  const juce::String trimmed = name.trim();
  localStrip.setDisplayName(trimmed.isEmpty() ? u8("我") : "(" + trimmed + ") " + u8("我"));
}

void ChannelStripArea::setConnectedState()
{
  connected = true;
  spectating = false;
  spectatorPeers.clear();
  updateVisibility();
}

void ChannelStripArea::setSpectatingState(bool isSpectating, bool isLive, const juce::String& label)
{
  spectating = isSpectating;
  live = isLive;
  roomLabel = label;
  // Starting to listen takes the slider position from the processor without notification, so
  // nothing is written back. Stopping drops the peer list, while a repeated call during listening
  // keeps it.
  if (spectating)
    listenVolumeSlider.setValue(processor.prelistenVolume.load(), juce::dontSendNotification);
  else
    spectatorPeers.clear();
  updateVisibility();
}

void ChannelStripArea::updateVisibility()
{
  for (juce::Component* c : {(juce::Component*)&localStrip, (juce::Component*)&masterStrip,
                             (juce::Component*)&metronomeLabel, (juce::Component*)&metronomeSlider,
                             (juce::Component*)&metronomeMuteButton})
    c->setVisible(true);

  // At most one of the two is true, and connected rules out both. Not connected but spectating
  // gives lobby false and listen true: the enter and listen buttons hide, and the volume, join and
  // stop controls show.
  const bool lobby = !connected && !spectating;
  const bool listen = !connected && spectating;
  enterRoomButton.setVisible(lobby);
  listenRoomButton.setVisible(lobby);
  browseRoomsButton.setVisible(!connected);
  const juce::String browseText = listen ? u8("浏览其他国际房间") : u8("浏览国际房间");
  if (browseRoomsButton.getButtonText() != browseText)
  {
    browseRoomsButton.setButtonText(browseText);
    browseRoomsButton.repaint();
  }
  for (juce::Component* c : {(juce::Component*)&listenVolumeLabel, (juce::Component*)&listenVolumeSlider,
                             (juce::Component*)&joinRoomButton, (juce::Component*)&stopListeningButton})
    c->setVisible(listen);
  stripViewport.setVisible(connected);

  // JUCE calls resized when the size changes; a change of state alone has to ask for the new
  // layout.
  resized();
  repaint();
}

// ---- clicks, painting, layout ------------------------------------------------

void ChannelStripArea::mouseDown(const juce::MouseEvent& e)
{
  // The window's context menu opens over the mixer too.
  if (!sorvane::isPopupClick(e.mods)) return;
  // The position is converted to the parent's coordinates, so a menu opened there appears under
  // the pointer. Without a parent the click is dropped.
  if (auto* parent = getParentComponent()) parent->mouseDown(e.getEventRelativeTo(parent));
}

void ChannelStripArea::paint(juce::Graphics& g)
{
  // Goes first, since its fill covers the whole area and would wipe out the view.
  paintFrame(g);
  if (connected)
    paintRemoteView(g);
  else
    paintCards(g);
}

void ChannelStripArea::paintFrame(juce::Graphics& g)
{
  const int W = getWidth();
  const int H = getHeight();
  g.fillAll(juce::Colour(0xff080a0f));
  // The left column takes its width first and the right one gets what remains: a width of 200
  // gives 130 and 70, a width of 100 gives 100 and 0. layOutSideColumns repeats these figures and
  // has to change with them.
  const int leftW = std::min(W, 130);
  const int rightW = std::min(W - leftW, 128);
  const int rightX = W - rightW;

  const juce::Colour line(0xff232b3c);
  if (H >= 1)
  {
    g.setColour(line);
    g.fillRect(leftW, 0, 1, H);
    g.fillRect(rightX, 0, 1, H);
  }
  // Painted over the column lines, so these begin below the 26 px title band; the band's own line
  // is its last pixel row, y = 25.
  g.setColour(juce::Colour(0xff0c1018));
  g.fillRect(0, 0, W, std::min(H, 26));
  if (W >= 1)
  {
    g.setColour(line);
    g.fillRect(0, 25, W, 1);
  }

  g.setFont(sorvane::uiFont(11.0f, true));
  g.setColour(juce::Colour(0xfff59e0b));
  g.drawText(u8("本地通道"), juce::Rectangle<int>(10, 0, 118, 26), juce::Justification::centredLeft, true);
  g.setColour(juce::Colour(0xff10b981));
  g.drawText(u8("总控 / 节拍器"), juce::Rectangle<int>(rightX + 6, 0, 116, 26), juce::Justification::centred, true);
}

void ChannelStripArea::resized()
{
  layOutSideColumns();
  layOutRemoteStrips();
  layOutCards();
}

void ChannelStripArea::layOutSideColumns()
{
  const int W = getWidth();
  const int H = getHeight();
  const int top = std::min(H, 26);
  const int restH = H - top;
  const int leftW = std::min(W, 130);
  const int rightW = std::min(W - leftW, 128);

  // The 6 px margins could make a small size negative, so it stops at 0: a column 8 px wide gives
  // 0, not -4.
  localStrip.setBounds(6, top + 6, std::max(0, leftW - 12), std::max(0, restH - 12));
  masterStrip.setBounds(W - rightW + 6, top + 6, std::max(0, rightW - 12), std::max(0, restH - 12));

  const auto m = masterStrip.getBounds();
  // At full size the strip is 116 wide, so the row has 100: 74 for the slider, a 4 px gap and 22
  // for the button. When narrow, the button keeps its width longest: with 24 the gap shrinks to 2
  // and the slider to 0.
  const int iw = std::max(0, m.getWidth() - 16);
  const int mw = std::min(iw, 22);
  // Below 44 px the row would rise above the strip: it stays on its top.
  const int labelY = std::max(m.getY(), m.getBottom() - 44);
  const int rowY = std::max(m.getY(), m.getBottom() - 28);
  metronomeLabel.setBounds(m.getX() + 8, labelY, iw, 14);
  metronomeMuteButton.setBounds(m.getX() + 8 + iw - mw, rowY, mw, 20);
  metronomeSlider.setBounds(m.getX() + 8, rowY, iw - mw - std::min(4, iw - mw), 20);
  // The row's controls are siblings of the master strip and lie within its bounds, so they must
  // stay above it to be seen and clicked. false leaves keyboard focus where it is.
  metronomeLabel.toFront(false);
  metronomeSlider.toFront(false);
  metronomeMuteButton.toFront(false);
}
