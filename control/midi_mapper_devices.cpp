// The mapper's MIDI input and output: found by identifier or by name
// through the device layer, opened, replaced and closed.

#include "control/midi_mapper.h"

namespace
{
// The first device whose identifier is `id`, else the first whose name is.
const juce::MidiDeviceInfo* findDevice(const juce::Array<juce::MidiDeviceInfo>& list, const juce::String& id)
{
  for (const auto& d : list)
    if (d.identifier == id) return &d;
  for (const auto& d : list)
    if (d.name == id) return &d;
  return nullptr;
}
} // namespace

void MidiMapper::setDeviceLayer(std::unique_ptr<sorvane::MidiDeviceLayer> layer)
{
  std::lock_guard<std::mutex> lock(deviceLock);
  if (midiInput != nullptr) midiInput->stop();
  midiInput.reset();
  midiOutput.reset();
  inputDeviceId = {};
  outputDeviceId = {};
  deviceError = false;
  devices = std::move(layer);
}

juce::Array<juce::MidiDeviceInfo> MidiMapper::availableInputs() const
{
  std::lock_guard<std::mutex> lock(deviceLock);
  return devices != nullptr ? devices->inputs() : juce::Array<juce::MidiDeviceInfo>();
}

juce::Array<juce::MidiDeviceInfo> MidiMapper::availableOutputs() const
{
  std::lock_guard<std::mutex> lock(deviceLock);
  return devices != nullptr ? devices->outputs() : juce::Array<juce::MidiDeviceInfo>();
}

bool MidiMapper::openMidiInput(const juce::String& id)
{
  std::lock_guard<std::mutex> lock(deviceLock);
  // Stopped and destroyed first: the old port's last delivery has ended
  // before the new one can deliver (the ring has one producer at a time).
  if (midiInput != nullptr) midiInput->stop();
  midiInput.reset();
  inputDeviceId = {};
  deviceError = false;

  const auto list = devices != nullptr ? devices->inputs() : juce::Array<juce::MidiDeviceInfo>();
  const auto* match = findDevice(list, id);
  auto port = match != nullptr ? devices->openInput(match->identifier, *this) : nullptr;
  if (port == nullptr)
  {
    // Kept, so the choice is saved again until the user makes another.
    inputDeviceId = id;
    deviceError = true;
    return false;
  }
  port->start();
  midiInput = std::move(port);
  inputDeviceId = match->identifier;
  return true;
}

bool MidiMapper::openMidiOutput(const juce::String& id)
{
  std::lock_guard<std::mutex> lock(deviceLock);
  midiOutput.reset();
  outputDeviceId = {};
  deviceError = false;

  const auto list = devices != nullptr ? devices->outputs() : juce::Array<juce::MidiDeviceInfo>();
  const auto* match = findDevice(list, id);
  auto port = match != nullptr ? devices->openOutput(match->identifier) : nullptr;
  if (port == nullptr)
  {
    outputDeviceId = id;
    deviceError = true;
    return false;
  }
  midiOutput = std::move(port);
  outputDeviceId = match->identifier;
  return true;
}

void MidiMapper::closeMidiInput()
{
  std::lock_guard<std::mutex> lock(deviceLock);
  if (midiInput != nullptr) midiInput->stop();
  midiInput.reset();
  inputDeviceId = {};
  deviceError = false;
}

void MidiMapper::closeMidiOutput()
{
  std::lock_guard<std::mutex> lock(deviceLock);
  midiOutput.reset();
  outputDeviceId = {};
  deviceError = false;
}

std::pair<juce::String, juce::String> MidiMapper::getDeviceIds() const
{
  std::lock_guard<std::mutex> lock(deviceLock);
  return {inputDeviceId, outputDeviceId};
}

bool MidiMapper::isInputOpen() const
{
  std::lock_guard<std::mutex> lock(deviceLock);
  return midiInput != nullptr;
}

bool MidiMapper::isOutputOpen() const
{
  std::lock_guard<std::mutex> lock(deviceLock);
  return midiOutput != nullptr;
}

void MidiMapper::sendDeviceFeedback()
{
  std::lock_guard<std::mutex> devicesHeld(deviceLock);
  if (midiOutput == nullptr) return;
  // The table cannot be freed by an edit meanwhile (a host's restore may
  // come from another thread).
  std::lock_guard<std::mutex> tablesHeld(editLock);
  const MappingTable& table = *currentTable.load(std::memory_order_acquire);
  for (const int key : table.keys)
  {
    const int out = takeFeedback(table, key);
    if (out < 0) continue;
    const int channel = sorvane::midi::channelOfKey(key), number = sorvane::midi::numberOfKey(key);
    midiOutput->send(sorvane::midi::typeOfKey(key) == MidiMsgType::CC
                       ? juce::MidiMessage::controllerEvent(channel, number, out)
                       : juce::MidiMessage::noteOn(channel, number, (juce::uint8)out));
  }
}
