// Test drivers that stand in for the plug-in's threads around one NJClient:
// a session thread that drives the engine under a client mutex, and an audio
// thread that feeds it generated blocks while it is logged in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class NJClient;

namespace sorvane_test
{

// Drives the engine like the plug-in's session thread: each pass, under the
// client mutex, calls Run until it reports no further work, publishes the
// status, runs the hook and the deferred work, then waits 10 ms while
// connected and 50 ms otherwise.
class SessionDriver
{
public:
  explicit SessionDriver(NJClient* client);
  ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  void Start();
  void Stop();
  bool Running() const { return m_thread.joinable(); }

  // Runs f with the client mutex held, as the plug-in's command handlers do.
  template <class F>
  auto Locked(F&& f) -> decltype(f())
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return f();
  }
  std::recursive_mutex& Mutex() { return m_mutex; }

  // Called each pass under the mutex, after Run and before the deferred work.
  void SetPassHook(std::function<void(NJClient*)> hook);

  // Polls pred under the client mutex every few milliseconds; true once it
  // holds, false after timeout_ms.
  bool WaitFor(const std::function<bool()>& pred, int timeout_ms);

  // One pass without the thread, for tests that drive it by hand.
  void Pass();
  // Without the thread: runs passes (1 ms apart) on the calling thread until
  // pred holds (true) or timeout_ms ran out (false).
  bool PumpUntil(const std::function<bool()>& pred, int timeout_ms = 5000);
  // Without the thread: passes for about ms milliseconds.
  void PumpFor(int ms);

  int64_t Passes() const { return m_passes.load(std::memory_order_relaxed); }
  // Largest number of Run calls that returned 0 in a row within one pass.
  int64_t LongestBusyRun() const { return m_longest_busy.load(std::memory_order_relaxed); }

private:
  void Loop();

  NJClient* m_client;
  std::recursive_mutex m_mutex;
  std::function<void(NJClient*)> m_hook;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_passes{0};
  std::atomic<int64_t> m_longest_busy{0};
  std::thread m_thread;
};

// Calls NJClient::AudioProc from its own thread with generated input, only
// while the engine's published status is 0, paced at a multiple of real time
// (a late block is not made up for, as a host that glitches). Further engines
// can be driven from the same thread in lockstep, block for block, so their
// clocks keep a fixed distance whatever the scheduling.
class AudioDriver
{
public:
  // Fills inputs[c][0..frames) for the frames starting at absolute frame pos
  // (frames counted over all blocks passed to that engine so far).
  using Generator = std::function<void(float** inputs, int channels, int frames, int64_t pos)>;
  // Receives the engine's outputs for the same frames.
  using Sink = std::function<void(float** outputs, int channels, int frames, int64_t pos)>;

  // An interval boundary an engine crossed.
  struct Boundary
  {
    int64_t frame;        // absolute frame of that engine
    int64_t tick;         // the driver's block clock, in frames, at that point
    int interval_count;
    std::chrono::steady_clock::time_point when;
  };

  AudioDriver(NJClient* client, int srate, int block_frames, int in_channels = 2,
              int out_channels = 34);
  ~AudioDriver();
  AudioDriver(const AudioDriver&) = delete;
  AudioDriver& operator=(const AudioDriver&) = delete;

  // Before Start: another engine on the same thread, entered only once the
  // driver's block clock has reached start_tick frames. Returns its index
  // (the first engine is 0).
  int AddClient(NJClient* client, int64_t start_tick = 0);

  void SetGenerator(Generator g, int index = 0) { m_clients[(size_t)index].gen = std::move(g); }
  void SetSink(Sink s, int index = 0) { m_clients[(size_t)index].sink = std::move(s); }

  // speed: 1.0 real time, 2.0 twice as fast; 0 runs without pacing.
  void Start(double speed = 1.0);
  void Stop();

  int64_t FramesProcessed(int index = 0) const { return m_clients[(size_t)index].pos->load(std::memory_order_acquire); }
  // The block clock: frames of every block period since the first engine
  // was first entered.
  int64_t Ticks() const { return m_tick.load(std::memory_order_acquire); }
  std::vector<Boundary> Boundaries(int index = 0);
  int SampleRate() const { return m_srate; }

private:
  struct Client
  {
    NJClient* client = nullptr;
    int64_t start_tick = 0;
    Generator gen;
    Sink sink;
    std::shared_ptr<std::atomic<int64_t>> pos = std::make_shared<std::atomic<int64_t>>(0);
    std::vector<Boundary> boundaries; // under m_boundary_mutex
  };
  void Loop();
  void RunBlock(Client& c, float** in, float** out);

  int m_srate;
  int m_block;
  int m_inch;
  int m_outch;
  double m_speed = 1.0;
  std::vector<Client> m_clients;
  std::atomic<bool> m_stop{false};
  std::atomic<int64_t> m_tick{0};
  std::mutex m_boundary_mutex;
  std::thread m_thread;
};

} // namespace sorvane_test
