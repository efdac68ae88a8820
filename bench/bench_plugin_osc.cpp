// OSC server costs, each beside the bare operation it builds on:
//   - receiving: one datagram's round trip (send, wake, read) through the
//     server's receive thread (sender check, parse, ring) beside a bare
//     poll + recvfrom loop on a thread of its own;
//   - the first feedback tick with 16 users x 8 channels of 100-byte names
//     (about 70 KB, cut into datagrams) beside juce::OSCSender::send of the
//     same datagrams as prebuilt framework bundles;
//   - an idle tick (meters only), with an empty room and with 16 x 8;
//   - how long a tick holds usersMutex with a 1024 x 32 roster.
// Run from a Release build: build-release/bench/bench_plugin_osc
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_osc/juce_osc.h>

#include "control/osc_server.h"
#include "plugin/processor.h"
#include "plugin/remote_slots.h"
#include "support/osc_peer.h"

namespace o = sorvane_test::osc;

namespace
{
void ensureJuce()
{
  static auto* juce = new juce::ScopedJuceInitialiser_GUI; // kept: JUCE's statics end after ours
  (void)juce;
}

NJClient::RemoteUserInfo user(const std::string& name, int channels, size_t nameBytes)
{
  NJClient::RemoteUserInfo u;
  std::string n = name;
  n.resize(nameBytes, 'n');
  std::strncpy(u.name, n.c_str(), sizeof(u.name) - 1);
  u.nameLen = (int)std::strlen(u.name);
  for (int c = 0; c < channels; ++c)
  {
    NJClient::RemoteChannelInfo ch;
    std::string cn = "channel" + std::to_string(c);
    cn.resize(nameBytes, 'c');
    std::strncpy(ch.name, cn.c_str(), sizeof(ch.name) - 1);
    ch.nameLen = (int)std::strlen(ch.name);
    ch.channelIndex = c;
    ch.peakL = ch.peakR = 0.1f * (float)(c % 8);
    u.channels.push_back(ch);
  }
  return u;
}

std::vector<NJClient::RemoteUserInfo> roster(int users, int channels, size_t nameBytes)
{
  std::vector<NJClient::RemoteUserInfo> out;
  for (int u = 0; u < users; ++u) out.push_back(user("musician" + std::to_string(u) + "@", channels, nameBytes));
  return out;
}

// A processor whose OSC server feeds back to `sink`; its timer stopped.
struct Rig
{
  std::unique_ptr<LarkspanJuceProcessor> processor;
  o::UdpPeer sink;
  int port = 0;

  explicit Rig(std::vector<NJClient::RemoteUserInfo> users = {})
  {
    ensureJuce();
    processor = std::make_unique<LarkspanJuceProcessor>();
    sorvane::storeRemoteSlots(*processor, sorvane::computeRemoteSlots(users));
    processor->cachedUserCount = (int)users.size();
    processor->cachedUsers = std::move(users);
    restart();
  }
  OscServer& server() { return *processor->oscServer; }
  void restart()
  {
    for (int attempt = 0; attempt < 20; ++attempt)
      if (server().start(port = o::freeUdpPort(), "127.0.0.1", sink.port())) break;
    server().getFeedbackTimer().stopTimer();
  }
  void drainSink() { sink.takeWaiting(); }
  // Applies what the receive thread queued, as the message thread would.
  void drainInbound()
  {
    while (server().pendingInbound() > 1) server().drainInbound();
  }
};

const std::string kDatagram = o::message("/Larkspan/master/volume", {o::f(0.5f)});

void BM_ReceiveBareRecvfrom(benchmark::State& state)
{
  o::UdpPeer rx, tx;
  std::atomic<uint64_t> got{0};
  std::atomic<bool> stop{false};
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, (sockaddr*)&a, sizeof(a));
  ::getsockname(fd, (sockaddr*)&a, &len);
  const int port = ntohs(a.sin_port);
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    while (!stop.load())
    {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      if (::recvfrom(fd, buffer.data(), buffer.size(), 0, (sockaddr*)&from, &fromLen) > 0)
        got.fetch_add(1, std::memory_order_release);
    }
  });
  for (auto _ : state)
  {
    const uint64_t before = got.load(std::memory_order_acquire);
    tx.sendTo(port, kDatagram);
    while (got.load(std::memory_order_acquire) == before)
    {
    }
  }
  stop.store(true);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
}
BENCHMARK(BM_ReceiveBareRecvfrom)->UseRealTime();

void BM_ReceiveThroughServer(benchmark::State& state)
{
  Rig rig;
  o::UdpPeer tx;
  auto& counter = rig.server().counters.datagrams;
  int64_t n = 0;
  for (auto _ : state)
  {
    const uint64_t before = counter.load(std::memory_order_acquire);
    tx.sendTo(rig.port, kDatagram);
    while (counter.load(std::memory_order_acquire) == before)
    {
    }
    if (++n % 256 == 0)
    {
      state.PauseTiming();
      rig.drainInbound();
      state.ResumeTiming();
    }
  }
  state.counters["ringFull"] = (double)rig.server().counters.ringFull.load();
}
BENCHMARK(BM_ReceiveThroughServer)->UseRealTime();

void BM_FirstTick16x8SentBySender(benchmark::State& state)
{
  Rig rig(roster(16, 8, 100));
  // The same datagrams as framework bundles, built before the clock runs.
  std::vector<juce::OSCBundle> bundles;
  rig.server().writeFeedback = [&](const uint8_t* data, size_t size) {
    std::vector<o::Decoded> messages;
    o::decode(std::string((const char*)data, size), messages);
    juce::OSCBundle bundle;
    for (const auto& m : messages)
    {
      juce::OSCMessage message{juce::OSCAddressPattern(juce::String(m.address))};
      if (m.tag == 'f') message.addFloat32(m.f);
      if (m.tag == 'i') message.addInt32(m.i);
      if (m.tag == 's') message.addString(juce::String::fromUTF8(m.s.data(), (int)m.s.size()));
      bundle.addElement(message);
    }
    bundles.push_back(bundle);
    return true;
  };
  rig.server().timerCallback();
  rig.server().writeFeedback = nullptr;

  juce::DatagramSocket socket;
  socket.bindToPort(0, "127.0.0.1");
  juce::OSCSender sender;
  sender.connectToSocket(socket, "127.0.0.1", rig.sink.port());
  for (auto _ : state)
  {
    for (const auto& b : bundles) sender.send(b);
    state.PauseTiming();
    rig.drainSink();
    state.ResumeTiming();
  }
  state.counters["datagrams"] = (double)bundles.size();
}
BENCHMARK(BM_FirstTick16x8SentBySender)->Unit(benchmark::kMicrosecond);

void BM_FirstTick16x8(benchmark::State& state)
{
  Rig rig(roster(16, 8, 100));
  for (auto _ : state)
  {
    state.PauseTiming();
    rig.restart(); // every cache back to "never sent"
    rig.drainSink();
    state.ResumeTiming();
    rig.server().timerCallback();
  }
}
BENCHMARK(BM_FirstTick16x8)->Unit(benchmark::kMicrosecond);

void idleTick(benchmark::State& state, std::vector<NJClient::RemoteUserInfo> users)
{
  Rig rig(std::move(users));
  rig.server().timerCallback();
  int64_t n = 0;
  for (auto _ : state)
  {
    rig.server().timerCallback();
    if (++n % 64 == 0)
    {
      state.PauseTiming();
      rig.drainSink();
      state.ResumeTiming();
    }
  }
}
void BM_IdleTickEmptyRoom(benchmark::State& state) { idleTick(state, {}); }
void BM_IdleTick16x8(benchmark::State& state) { idleTick(state, roster(16, 8, 20)); }
BENCHMARK(BM_IdleTickEmptyRoom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleTick16x8)->Unit(benchmark::kMicrosecond);

// Exactly what a tick does under usersMutex.
void BM_RosterLockHeld1024x32(benchmark::State& state)
{
  ensureJuce();
  LarkspanJuceProcessor processor;
  processor.cachedUsers = roster(1024, 32, 24);
  std::vector<NJClient::RemoteUserInfo> into;
  sorvane::osc::copyFirstUsers(processor.cachedUsers, into);
  for (auto _ : state)
  {
    const std::lock_guard<std::mutex> lock(processor.usersMutex);
    benchmark::DoNotOptimize(sorvane::osc::copyFirstUsers(processor.cachedUsers, into));
  }
}
BENCHMARK(BM_RosterLockHeld1024x32)->Unit(benchmark::kMicrosecond);

void BM_Tick1024x32(benchmark::State& state) { idleTick(state, roster(1024, 32, 24)); }
BENCHMARK(BM_Tick1024x32)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
