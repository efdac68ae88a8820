#pragma once

// NinjamRunThread ("NinjamRun"): drives the engine for the processor. Every
// mutating engine call after construction is made from this thread while it
// holds the processor's clientLock. Each pass: commands, room list, engine
// work, then the session's state published into the processor (status,
// roster, tempo, alignment, snapshots), deferred work, a short wait.

#include <atomic>
#include <cstdint>
#include <string>

#include <juce_core/juce_core.h>

#include "plugin/server_list.h"

class LarkspanJuceProcessor;
class NJClient;

class NinjamRunThread : public juce::Thread
{
public:
  explicit NinjamRunThread(LarkspanJuceProcessor& owner);
  // Calls stop(5000).
  ~NinjamRunThread() override;

  // Asks the thread to exit, refuses a waiting licence prompt and waits at
  // most timeoutMs for the thread to end. Never kills the thread: returns
  // false when it is still running (the caller must then keep alive
  // everything the thread can touch).
  bool stop(int timeoutMs);

  void run() override;

  // Pops and runs every waiting command (command_handlers.cpp). Session
  // thread only (or a caller standing in for it while it does not run).
  void processCommands(NJClient* client);

  // Ends the connection without racing the audio thread: publishes the
  // disconnected status, waits until the audio side has left the engine,
  // then disconnects and clears the session's published state. Returns
  // false, with nothing torn down, when the thread was asked to exit while
  // the audio side was still inside. Called with no lock held.
  bool safeDisconnect(NJClient* client);

  // Commands dropped because their values were out of range or their
  // roster index named someone else by the time they ran.
  uint64_t rejectedCommands() const { return rejected.load(std::memory_order_relaxed); }
  // True while the engine's connection is being torn down (tests check that
  // no audio block is inside the engine meanwhile).
  bool tearingDown() const { return teardown.load(std::memory_order_seq_cst); }
  // Teardowns begun so far: a change across an audio block means one began
  // while the block was inside the engine.
  uint64_t teardowns() const { return teardownCount.load(std::memory_order_seq_cst); }

  // Passes completed since the thread started.
  uint64_t passes() const { return passCount.load(std::memory_order_acquire); }

  // Waits (checking the exit request) until the audio thread is outside the
  // engine; false when the exit request came first.
  bool waitForAudioOutOfEngine();

private:
  struct Handlers;
  friend struct Handlers;

  // Steps 5 to 15 of a pass; false when the exit request was seen while
  // the engine kept reporting work (the lock is released, no deferred work).
  bool enginePass(NJClient* client);
  void publishStatusChange(NJClient* client, int status);
  void setUpLocalChannel(NJClient* client);
  void publishRoster(NJClient* client);
  void publishTempo(NJClient* client);
  void publishAlignment();
  void handleDelayProbe(NJClient* client);
  void publishSnapshots(NJClient* client, int status);
  // Clears everything the user interface shows of a session: roster, its
  // meters, tempo and positions.
  void clearSessionView(bool tellEditor);
  void resetDelayProbe(NJClient* client);
  // The room session ended (client mutex held): its login is forgotten, the
  // video companion drops the measured delay and shows an empty roster.
  void endVideoSession();
  void pushNotice(const std::string& text);
  static void runDeferredWork(NJClient* client);

  // An attempt that never reached the engine (bad address): its one outcome.
  void publishFailedAttempt(NJClient* client, const std::string& error, bool visit);
  // A visit ended by itself or by the user: flag cleared, event pushed.
  void endVisit(int state);

  LarkspanJuceProcessor& processor;
  ServerListFetcher listFetch;

  int lastPublishedStatus = -3;
  // Monotonic milliseconds at which the tempo grace after a connection ends; 0 = none.
  int64_t connectGraceEnd = 0;
  std::string listenHost;
  int listenPort = 0;
  uint32_t lastAlignmentChange = 0;

  // Monitoring commands made during a listen-only visit, merged per channel
  // (their set flags and values), applied to channel 0 when a room
  // connection sets it up.
  larkspan::SetLocalChannelMonitoringCommand monitorWish[4];

  std::atomic<uint64_t> rejected{0};
  std::atomic<bool> teardown{false};
  std::atomic<uint64_t> teardownCount{0};
  std::atomic<uint64_t> passCount{0};
};
