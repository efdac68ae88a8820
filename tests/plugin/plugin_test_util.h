// Shared fixture for tests of the processor and its session thread: a real
// processor, prepared, with an audio thread calling processBlock, a consumer
// that drains the event and chat rings as the editor's timer does, and
// helpers to wait (bounded) for what the session thread publishes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/njclient.h"
#include "plugin/processor.h"
#include "plugin/session_thread.h"
#include "support/juce_test_env.h"
#include "support/wait_until.h"

namespace sorvane_test
{


// Drains eventQueue and chatQueue on its own thread (the rings' one
// consumer, standing in for the editor's timer) and keeps what it read.
class SessionConsumer
{
public:
  explicit SessionConsumer(LarkspanJuceProcessor& p) : proc(p)
  {
    thread = std::thread([this] {
      while (!stopFlag.load())
      {
        drainOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      drainOnce();
    });
  }
  ~SessionConsumer() { stop(); }

  void stop()
  {
    stopFlag.store(true);
    if (thread.joinable()) thread.join();
  }

  std::vector<larkspan::SessionEvent> events() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return eventLog;
  }
  std::vector<ChatMessage> chat() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return chatLog;
  }
  size_t eventCount() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return eventLog.size();
  }
  // Completed drains of both rings.
  uint64_t drains() const { return drainCount.load(); }
  size_t chatCount() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return chatLog.size();
  }

  template <class E>
  static std::vector<E> only(const std::vector<larkspan::SessionEvent>& list, size_t from = 0)
  {
    std::vector<E> out;
    for (size_t i = from; i < list.size(); i++)
      if (auto* e = std::get_if<E>(&list[i])) out.push_back(*e);
    return out;
  }
  template <class E>
  std::vector<E> eventsOf(size_t from = 0) const
  {
    return only<E>(events(), from);
  }

  // Waits for an event of type E at or after index `from` that matches.
  template <class E>
  bool waitFor(const std::function<bool(const E&)>& match, size_t from = 0, int timeoutMs = 5000) const
  {
    return WaitUntil(
      [&] {
        for (const E& e : eventsOf<E>(from))
          if (match(e)) return true;
        return false;
      },
      timeoutMs);
  }

private:
  void drainOnce()
  {
    struct Count
    {
      std::atomic<uint64_t>& n;
      ~Count() { n.fetch_add(1); }
    } count{drainCount};
    std::vector<larkspan::SessionEvent> ev;
    std::vector<ChatMessage> ch;
    while (auto e = proc.eventQueue.try_pop()) ev.push_back(std::move(*e));
    while (auto c = proc.chatQueue.try_pop()) ch.push_back(std::move(*c));
    if (ev.empty() && ch.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& e : ev) eventLog.push_back(std::move(e));
    for (auto& c : ch) chatLog.push_back(std::move(c));
  }

  LarkspanJuceProcessor& proc;
  mutable std::mutex mutex;
  std::vector<larkspan::SessionEvent> eventLog;
  std::vector<ChatMessage> chatLog;
  std::atomic<bool> stopFlag{false};
  std::atomic<uint64_t> drainCount{0};
  std::thread thread;
};

// The host's audio thread: calls processBlock at about real time with a
// quiet sine on the input. Until the processor's own audio path drives the
// engine (seen by the engine's audio generation moving inside
// processBlock), it also stands in for that path by the same contract:
// metronome settings every block; mark inside the engine, test the
// published status, GetPosition and AudioProc only at status 0, unmark.
class HostAudioThread
{
public:
  HostAudioThread(LarkspanJuceProcessor& p, double rate, int block) : proc(p), sampleRate(rate), blockSize(block)
  {
    buffer.setSize(2, block);
    for (auto& ch : engineOut) ch.assign((size_t)block, 0.0f);
    for (auto& ch : engineIn) ch.assign((size_t)block, 0.0f);
  }
  ~HostAudioThread() { stop(); }

  void start()
  {
    stopFlag.store(false);
    thread = std::thread([this] { loop(); });
  }
  void stop()
  {
    stopFlag.store(true);
    if (thread.joinable()) thread.join();
  }

  int64_t blocks() const { return blockCount.load(); }
  // Waits until n more blocks ran.
  bool waitBlocks(int n, int timeoutMs = 5000) const
  {
    const int64_t target = blocks() + n;
    return WaitUntil([&] { return blocks() >= target; }, timeoutMs);
  }
  bool processorDrivesEngine() const { return realPathSeen.load(); }
  // Largest absolute sample of the main output seen since the last reset.
  float outputPeak() const { return peak.load(); }
  void resetOutputPeak() { peak.store(0.0f); }

private:
  void loop()
  {
    juce::ScopedNoDenormals noDenormals;
    juce::MidiBuffer midi;
    const auto period = std::chrono::duration<double>((double)blockSize / sampleRate);
    auto next = std::chrono::steady_clock::now();
    while (!stopFlag.load())
    {
      for (int c = 0; c < 2; c++)
      {
        float* d = buffer.getWritePointer(c);
        for (int i = 0; i < blockSize; i++) d[i] = 0.05f * std::sin((float)(phase + i) * 0.05f);
      }
      phase += blockSize;
      NJClient* client = proc.njClient.get();
      const uint64_t gen0 = client ? client->m_audio_generation.load() : 0;
      proc.processBlock(buffer, midi);
      if (client && !realPathSeen.load())
      {
        if (client->m_audio_generation.load() != gen0)
          realPathSeen.store(true);
        else
          standIn(*client);
      }
      float m = peak.load();
      for (int c = 0; c < 2; c++) m = std::max(m, buffer.getMagnitude(c, 0, blockSize));
      peak.store(m);
      blockCount.fetch_add(1);

      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      const auto now = std::chrono::steady_clock::now();
      if (next < now)
        next = now; // a late block is not made up for
      else
        std::this_thread::sleep_until(next);
    }
  }

  void standIn(NJClient& client)
  {
    const bool listening = proc.prelistenActive.load();
    if (!listening) client.m_metro_volume = proc.parameters.getRawParameterValue("metroVol")->load();
    else client.m_metro_volume = 0.0f;
    client.m_metro_mute = proc.parameters.getRawParameterValue("metroMute")->load() >= 0.5f;

    proc.audioInsideEngine.store(1, std::memory_order_seq_cst);
    if (client.m_cached_status.load(std::memory_order_seq_cst) == 0)
    {
      int pos = 0, len = 0;
      client.GetPosition(&pos, &len);
      float* in[2];
      for (int c = 0; c < 2; c++)
      {
        std::copy(buffer.getReadPointer(c), buffer.getReadPointer(c) + blockSize, engineIn[c].begin());
        in[c] = engineIn[c].data();
      }
      float* out[34];
      for (int c = 0; c < 34; c++) out[c] = engineOut[c].data();
      client.AudioProc(in, 2, out, 34, blockSize, (int)sampleRate);
      for (int c = 0; c < 2; c++)
      {
        float* d = buffer.getWritePointer(c);
        for (int i = 0; i < blockSize; i++) d[i] = out[c][i] + out[32 + c][i];
      }
    }
    proc.audioInsideEngine.store(0, std::memory_order_seq_cst);
  }

  LarkspanJuceProcessor& proc;
  double sampleRate;
  int blockSize;
  juce::AudioBuffer<float> buffer;
  std::vector<float> engineOut[34];
  std::vector<float> engineIn[2];
  int64_t phase = 0;
  std::atomic<bool> stopFlag{false};
  std::atomic<bool> realPathSeen{false};
  std::atomic<int64_t> blockCount{0};
  std::atomic<float> peak{0.0f};
  std::thread thread;
};

// A prepared processor with its session thread, an audio thread and a ring
// consumer. The test thread plays the message thread: it alone pushes
// commands.
class PluginHarness
{
public:
  explicit PluginHarness(double rate = 48000.0, int block = 512)
  {
    EnsureJuce();
    proc = std::make_unique<LarkspanJuceProcessor>();
    proc->setPlayConfigDetails(2, 2, rate, block);
    proc->prepareToPlay(rate, block);
    {
      const juce::ScopedLock lock(proc->clientLock);
      proc->njClient->SetMaxAudioBlockSize(block);
    }
    consumer = std::make_unique<SessionConsumer>(*proc);
    audio = std::make_unique<HostAudioThread>(*proc, rate, block);
  }
  ~PluginHarness() { shutdown(); }

  void shutdown()
  {
    if (!proc) return;
    if (audio) audio->stop();
    proc->releaseResources();
    if (consumer) consumer->stop();
    audio.reset();
    consumer.reset();
    proc.reset();
  }

  LarkspanJuceProcessor& p() { return *proc; }
  NJClient& engine() { return *proc->njClient; }
  NinjamRunThread& session() { return *proc->runThread; }
  SessionConsumer& events() { return *consumer; }
  HostAudioThread& host() { return *audio; }

  bool push(larkspan::SessionCommand command) { return proc->commandQueue.try_push(std::move(command)); }

  // The published status (what the audio thread and the editor read).
  int status() const { return proc->njClient->m_cached_status.load(std::memory_order_acquire); }

  template <class F>
  auto locked(F&& f) -> decltype(f())
  {
    const juce::ScopedLock lock(proc->clientLock);
    return f();
  }

  // Waits until every command pushed so far has run and every event and
  // chat line it (or the passes meanwhile) pushed has been read by the
  // consumer. Returns the number of events read then, or 0 on a timeout.
  size_t barrier(int timeoutMs = 5000)
  {
    // A pass that starts after this point drains the commands pushed
    // before it; two completed passes later one surely has.
    const uint64_t p0 = proc->runThread->passes();
    if (!WaitUntil([&] { return proc->runThread->passes() >= p0 + 2; }, timeoutMs)) return 0;
    const uint64_t d0 = consumer->drains();
    if (!WaitUntil([&] { return consumer->drains() >= d0 + 2; }, timeoutMs)) return 0;
    return std::max<size_t>(consumer->eventCount(), 1);
  }

private:
  std::unique_ptr<LarkspanJuceProcessor> proc;
  std::unique_ptr<SessionConsumer> consumer;
  std::unique_ptr<HostAudioThread> audio;
};

// A TCP port on 127.0.0.1 that refuses connections (bound once, then closed).
inline int RefusedPort()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = 0;
  if (fd >= 0 && ::bind(fd, (sockaddr*)&a, sizeof(a)) == 0 && ::getsockname(fd, (sockaddr*)&a, &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

} // namespace sorvane_test
