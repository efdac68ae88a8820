#pragma once

// The seam between the MIDI mapper and the operating system's MIDI devices.
// The mapper asks a MidiDeviceLayer for the device lists and opens ports
// through it; the system layer wraps juce::MidiInput and juce::MidiOutput,
// tests put a fake in its place (tests/support/fake_midi_devices.h).
//
// Identifiers of the ALSA sequencer ("client-port") change between
// sessions, which is why the mapper also matches a saved identifier by name.
// Without a sequencer the lists are empty and every open fails.

#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>

namespace sorvane
{

// An open input. Once stopped or destroyed it delivers nothing more: the
// destructor waits for a delivery in flight.
class MidiInputPort
{
public:
  virtual ~MidiInputPort() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// An open output; send() is called on the message thread.
class MidiOutputPort
{
public:
  virtual ~MidiOutputPort() = default;
  virtual void send(const juce::MidiMessage& message) = 0;
};

class MidiDeviceLayer
{
public:
  virtual ~MidiDeviceLayer() = default;
  virtual juce::Array<juce::MidiDeviceInfo> inputs() = 0;
  virtual juce::Array<juce::MidiDeviceInfo> outputs() = 0;
  // Null when the device cannot be opened. The callback is called on the
  // port's own thread, one message at a time, from start() on.
  virtual std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier,
                                                   juce::MidiInputCallback& callback) = 0;
  virtual std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier) = 0;
};

// The operating system's devices, through JUCE.
std::unique_ptr<MidiDeviceLayer> makeSystemMidiDevices();

} // namespace sorvane
