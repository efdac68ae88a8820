/*
 * Puts JUCE's MIDI inputs and outputs behind the port interfaces. A port object is made only after
 * JUCE has returned a device, and it owns that device until it is destroyed, so its methods use
 * the pointer without a null check. A failed open reaches the caller as a null port.
 */
#include "control/midi_devices.h"

namespace sorvane
{
namespace
{

class SystemInput : public MidiInputPort
{
public:
  explicit SystemInput(std::unique_ptr<juce::MidiInput> d) : device(std::move(d)) {}
  // JUCE removes the port under its callback lock: no delivery outlives it.
  ~SystemInput() override
  {
    device->stop();
    device.reset();
  }
  void start() override { device->start(); }
  void stop() override { device->stop(); }

private:
  std::unique_ptr<juce::MidiInput> device;
};

class SystemOutput : public MidiOutputPort
{
public:
  explicit SystemOutput(std::unique_ptr<juce::MidiOutput> d) : device(std::move(d)) {}
  void send(const juce::MidiMessage& message) override { device->sendMessageNow(message); }

private:
  std::unique_ptr<juce::MidiOutput> device;
};

class SystemDevices : public MidiDeviceLayer
{
public:
  juce::Array<juce::MidiDeviceInfo> inputs() override { return juce::MidiInput::getAvailableDevices(); }
  juce::Array<juce::MidiDeviceInfo> outputs() override { return juce::MidiOutput::getAvailableDevices(); }

  std::unique_ptr<MidiInputPort> openInput(const juce::String& identifier, juce::MidiInputCallback& callback) override
  {
    // JUCE keeps the callback's address, so the callback must outlive the port. Opening alone
    // delivers nothing; messages begin with start().
    auto device = juce::MidiInput::openDevice(identifier, &callback);
    if (device == nullptr) return nullptr;
    return std::make_unique<SystemInput>(std::move(device));
  }

  std::unique_ptr<MidiOutputPort> openOutput(const juce::String& identifier) override
  {
    auto device = juce::MidiOutput::openDevice(identifier);
    if (device == nullptr) return nullptr;
    return std::make_unique<SystemOutput>(std::move(device));
  }
};

} // namespace

std::unique_ptr<MidiDeviceLayer> makeSystemMidiDevices() { return std::make_unique<SystemDevices>(); }

} // namespace sorvane
