// MIDI devices that exist only in a test, for MidiMapper::setDeviceLayer.
// The test owns a FakeMidiState and lists devices in it; identifiers listed
// in `failing` refuse to open. An open input delivers from a thread of its
// own whatever the test queues (deliver), one message at a time, and its
// destruction waits for a delivery in flight. Outputs record what they were
// sent. Header only: the fuzz targets use it without the support library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

#include "control/midi_devices.h"

namespace sorvane_test
{

class FakeMidiInput;

struct FakeMidiState
{
  struct Sent
  {
    juce::String output;
    std::vector<uint8_t> bytes;
  };

  std::mutex mutex;
  juce::Array<juce::MidiDeviceInfo> inputs, outputs;
  juce::StringArray failing;
  std::map<juce::String, FakeMidiInput*> openInputs;
  std::vector<Sent> sent;
  int inputOpens = 0, outputOpens = 0;

  void addInput(const juce::String& name, const juce::String& id)
  {
    std::lock_guard<std::mutex> lock(mutex);
    inputs.add({name, id});
  }
  void addOutput(const juce::String& name, const juce::String& id)
  {
    std::lock_guard<std::mutex> lock(mutex);
    outputs.add({name, id});
  }
  void fail(const juce::String& id)
  {
    std::lock_guard<std::mutex> lock(mutex);
    failing.add(id);
  }
  std::vector<Sent> sentMessages()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
  void clearSent()
  {
    std::lock_guard<std::mutex> lock(mutex);
    sent.clear();
  }
  bool isOpen(const juce::String& id)
  {
    std::lock_guard<std::mutex> lock(mutex);
    return openInputs.count(id) != 0;
  }

  // Queues raw bytes on the open input `id`; false when it is not open.
  inline bool deliver(const juce::String& id, std::vector<uint8_t> bytes);
  // Messages the input `id` has handed to its callback (0 when not open).
  inline uint64_t delivered(const juce::String& id);
};

class FakeMidiInput : public sorvane::MidiInputPort
{
public:
  FakeMidiInput(std::shared_ptr<FakeMidiState> s, juce::String id, juce::MidiInputCallback& cb)
    : state(std::move(s)), identifier(std::move(id)), callback(cb)
  {
    thread = std::thread([this] { loop(); });
  }
  ~FakeMidiInput() override
  {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->openInputs.erase(identifier);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      quit = true;
    }
    wake.notify_all();
    thread.join(); // a delivery in flight ends first
  }
  void start() override
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      started = true;
    }
    wake.notify_all();
  }
  void stop() override
  {
    std::lock_guard<std::mutex> lock(mutex);
    started = false;
  }
  void queue(std::vector<uint8_t> bytes)
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending.push_back(std::move(bytes));
    }
    wake.notify_all();
  }

  std::atomic<uint64_t> deliveredCount{0};

private:
  void loop()
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
      wake.wait(lock, [this] { return quit || (started && !pending.empty()); });
      if (quit) return;
      std::vector<uint8_t> bytes = std::move(pending.front());
      pending.pop_front();
      lock.unlock();
      if (!bytes.empty())
        callback.handleIncomingMidiMessage(nullptr, juce::MidiMessage(bytes.data(), (int)bytes.size(), 0.0));
      deliveredCount.fetch_add(1);
      lock.lock();
    }
  }

  std::shared_ptr<FakeMidiState> state;
  const juce::String identifier;
  juce::MidiInputCallback& callback;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::vector<uint8_t>> pending;
  bool started = false, quit = false;
  std::thread thread;
};

bool FakeMidiState::deliver(const juce::String& id, std::vector<uint8_t> bytes)
{
  std::lock_guard<std::mutex> lock(mutex);
  auto it = openInputs.find(id);
  if (it == openInputs.end()) return false;
  it->second->queue(std::move(bytes));
  return true;
}

uint64_t FakeMidiState::delivered(const juce::String& id)
{
  std::lock_guard<std::mutex> lock(mutex);
  auto it = openInputs.find(id);
  return it == openInputs.end() ? 0 : it->second->deliveredCount.load();
}

class FakeMidiOutput : public sorvane::MidiOutputPort
{
public:
  FakeMidiOutput(std::shared_ptr<FakeMidiState> s, juce::String id) : state(std::move(s)), identifier(std::move(id)) {}
  void send(const juce::MidiMessage& message) override
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    const auto* raw = message.getRawData();
    state->sent.push_back({identifier, std::vector<uint8_t>(raw, raw + message.getRawDataSize())});
  }

private:
  std::shared_ptr<FakeMidiState> state;
  const juce::String identifier;
};

class FakeMidiDevices : public sorvane::MidiDeviceLayer
{
public:
  explicit FakeMidiDevices(std::shared_ptr<FakeMidiState> s) : state(std::move(s)) {}

  juce::Array<juce::MidiDeviceInfo> inputs() override
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->inputs;
  }
  juce::Array<juce::MidiDeviceInfo> outputs() override
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->outputs;
  }
  std::unique_ptr<sorvane::MidiInputPort> openInput(const juce::String& id, juce::MidiInputCallback& cb) override
  {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->inputOpens;
      if (!listed(state->inputs, id) || state->failing.contains(id) || state->openInputs.count(id) != 0)
        return nullptr;
    }
    auto port = std::make_unique<FakeMidiInput>(state, id, cb);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->openInputs[id] = port.get();
    return port;
  }
  std::unique_ptr<sorvane::MidiOutputPort> openOutput(const juce::String& id) override
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->outputOpens;
    if (!listed(state->outputs, id) || state->failing.contains(id)) return nullptr;
    return std::make_unique<FakeMidiOutput>(state, id);
  }

private:
  static bool listed(const juce::Array<juce::MidiDeviceInfo>& list, const juce::String& id)
  {
    for (const auto& d : list)
      if (d.identifier == id) return true;
    return false;
  }

  std::shared_ptr<FakeMidiState> state;
};

// A fresh fake for `mapper`; the returned state is the test's handle on it.
template <class Mapper>
std::shared_ptr<FakeMidiState> installFakeMidiDevices(Mapper& mapper)
{
  auto state = std::make_shared<FakeMidiState>();
  mapper.setDeviceLayer(std::make_unique<FakeMidiDevices>(state));
  return state;
}

} // namespace sorvane_test
