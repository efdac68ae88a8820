// A real processor with its OSC server started on 127.0.0.1, a surface
// (our own OSC peer) that sends control datagrams and receives the
// feedback, and helpers that wait (bounded) for the receive thread and run
// the posted drains by hand. The feedback timer is stopped: tests tick.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/osc_server.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"
#include "support/gui_test_env.h"
#include "support/osc_peer.h"
#include "support/wait_until.h"

namespace sorvane_test
{
namespace o = sorvane_test::osc;

// Another thread brings it about; generous for a loaded machine.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
  return WaitUntil(condition, timeoutMs);
}

inline NJClient::RemoteUserInfo oscUser(const std::string& name, std::vector<std::string> channels = {"ch"})
{
  NJClient::RemoteUserInfo u;
  std::strncpy(u.name, name.c_str(), sizeof(u.name) - 1);
  u.nameLen = (int)std::strlen(u.name);
  int index = 0;
  for (const auto& c : channels)
  {
    NJClient::RemoteChannelInfo ch;
    std::strncpy(ch.name, c.c_str(), sizeof(ch.name) - 1);
    ch.nameLen = (int)std::strlen(ch.name);
    ch.channelIndex = index;
    index += 2; // engine indices need not be positions
    u.channels.push_back(ch);
  }
  return u;
}

struct OscRig
{
  std::unique_ptr<LarkspanJuceProcessor> processor;
  o::UdpPeer surface;
  int receivePort = 0;

  OscRig()
  {
    EnsureJuce();
    processor = std::make_unique<LarkspanJuceProcessor>();
    // The MIDI mapper's timer carries parameter changes into commands of
    // its own; these tests look at what OSC pushes, so it stays still.
    if (processor->midiMapper != nullptr) processor->midiMapper->stopTimer();
  }
  ~OscRig()
  {
    processor.reset();
    pumpMessages();
  }

  OscServer& server() { return *processor->oscServer; }

  // Started on a free port, feeding back to the surface; retried over
  // fresh ports (another program may take one in between).
  bool start(const juce::String& target = "127.0.0.1")
  {
    for (int attempt = 0; attempt < 20; ++attempt)
    {
      receivePort = o::freeUdpPort();
      if (server().start(receivePort, target, surface.port()))
      {
        server().getFeedbackTimer().stopTimer();
        return true;
      }
    }
    return false;
  }

  // Sends one datagram, waits until the receive thread handled it and
  // runs the posted drains.
  bool deliver(const std::string& datagram, const o::UdpPeer* from = nullptr)
  {
    const uint64_t before = server().counters.datagrams.load();
    if (!(from != nullptr ? *from : surface).sendTo(receivePort, datagram)) return false;
    if (!waitFor([&] { return server().counters.datagrams.load() > before; })) return false;
    return waitFor([&] {
      pumpMessages();
      return server().pendingInbound() == 0;
    });
  }

  // One feedback tick and the messages it sent, in order.
  std::vector<o::Decoded> tick(int* datagramCount = nullptr)
  {
    surface.takeWaiting();
    const uint64_t before = server().counters.feedbackDatagrams.load();
    server().timerCallback();
    const int expected = (int)(server().counters.feedbackDatagrams.load() - before);
    std::vector<o::Decoded> out;
    for (int d = 0; d < expected; ++d)
    {
      std::string packet;
      if (!surface.receive(packet, 10000)) break;
      EXPECT_TRUE(o::decode(packet, out, d)) << "datagram " << d;
    }
    if (datagramCount != nullptr) *datagramCount = expected;
    return out;
  }

  void setRoster(std::vector<NJClient::RemoteUserInfo> users, bool assignSlots = true)
  {
    if (assignSlots) sorvane::storeRemoteSlots(*processor, sorvane::computeRemoteSlots(users));
    const std::lock_guard<std::mutex> lock(processor->usersMutex);
    processor->cachedUsers = std::move(users);
    processor->cachedUserCount.store((int)processor->cachedUsers.size());
    processor->rosterGeneration.fetch_add(1);
  }

  std::vector<larkspan::SessionCommand> popCommands()
  {
    std::vector<larkspan::SessionCommand> out;
    while (auto c = processor->commandQueue.try_pop()) out.push_back(std::move(*c));
    return out;
  }

  float raw(const juce::String& id) { return processor->parameters.getRawParameterValue(id)->load(); }
  void setRaw(const juce::String& id, float value)
  {
    auto* p = processor->parameters.getParameter(id);
    p->setValueNotifyingHost(p->convertTo0to1(value));
  }
};

// The messages of a tick sent to one address.
inline std::vector<o::Decoded> at(const std::vector<o::Decoded>& all, const std::string& address)
{
  std::vector<o::Decoded> out;
  for (const auto& d : all)
    if (d.address == address) out.push_back(d);
  return out;
}

} // namespace sorvane_test
