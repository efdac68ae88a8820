#pragma once

// OscServer: remote control over OSC (UDP). A controller drives the master,
// the metronome, the local channels (through OscAddressMap), the remote
// musicians and their channels, joining and leaving a room and the video
// companion; every 100 ms the state is fed back to a configured target.
//
// Where each area lives:
//   osc_server.cpp    construction, start/stop, sockets, the receive
//                     thread, the sender filter, the inbound ring
//   osc_dispatch.cpp  what an incoming message does (table entries,
//                     remote musicians, session commands, video)
//   osc_feedback.cpp  the 100 ms feedback tick
//
// Threads. The receive thread only reads datagrams, checks the sender,
// parses (control/osc_packet.h) and pushes what it found onto a 1024-slot
// ring; one posted call at a time drains it on the message thread. All
// else (start, stop, dispatch, the tick, the settings dialog) runs on the
// message thread. The destructor may run on another thread (the host's,
// before a window is attached): it clears the shared liveness flag, waits
// for a running tick or drain to finish (a lock beside the flag), stops the
// timer, joins the receive thread and closes the sender.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "control/osc_address_map.h"
#include "control/osc_feedback_batch.h"
#include "control/osc_packet.h"
#include "engine/njclient.h"
#include "engine/spsc_ring.h"
#include "plugin/session_records.h"

class LarkspanJuceProcessor;

namespace sorvane::osc
{
inline constexpr int kRemoteUsers = 16;
inline constexpr int kRemoteChannels = 8;
inline constexpr int kTableCacheSlots = 64;
inline constexpr size_t kInboundSlots = 1024;
inline constexpr int kDrainBatch = 256;
// Commands from OSC wait while the command ring has this many slots free
// or fewer, so a flood never crowds out the window's own commands.
inline constexpr size_t kCommandSlotsKeptFree = 64;
inline constexpr int kFeedbackIntervalMs = 100;
inline constexpr float kUnsent = -999.0f;

// IPv4 in host byte order from a dotted quad; "localhost" is 127.0.0.1.
// Host names are refused: a failed lookup would block on every tick.
bool parseIpv4(const juce::String& text, uint32_t& address);
inline bool isLoopback(uint32_t address) { return (address >> 24) == 127; }

// Who may control the plug-in: loopback senders and the feedback target,
// any source port, but never our own feedback socket (a send port equal to
// the receive port would loop).
struct SenderFilter
{
  uint32_t target = 0;
  int ownPort = -1;
};
enum class SenderVerdict
{
  Accepted,
  Refused,
  OwnFeedback
};
SenderVerdict checkSender(const SenderFilter& filter, uint32_t source, int sourcePort);

// What the feedback holds the roster lock for: the first 16 entries copied
// into storage kept from the last tick (no allocation once it has grown).
// Returns how many were copied.
int copyFirstUsers(const std::vector<NJClient::RemoteUserInfo>& roster, std::vector<NJClient::RemoteUserInfo>& into);

// One message on its way from the receive thread to the message thread.
struct InboundItem
{
  char address[kMaxAddressBytes + 1] = {};
  uint8_t addressLength = 0;
  bool isString = false;
  float number = 0.0f;
  std::string text;
};

// The names the roster feedback last sent: the first 16 users' raw names
// and, per user, the raw names of its first 8 channels. count -1: none yet.
struct RosterNames
{
  int count = -1;
  std::array<std::string, kRemoteUsers> users;
  std::array<std::vector<std::string>, kRemoteUsers> channels;
};
} // namespace sorvane::osc

class OscServer
{
public:
  explicit OscServer(LarkspanJuceProcessor& processor);
  ~OscServer();

  // ---- lifecycle (message thread) ----
  // (Re)starts with these settings; true on success. Ports must be
  // 1..65535 and the target a numeric IPv4 address or "localhost"; a
  // failure leaves both sockets closed and the text in getLastError().
  bool start(int receivePort, const juce::String& sendIp, int sendPort);
  void stop();
  // Any thread: posts start() to the message thread (the state restore);
  // does nothing once the server is gone.
  void startOnMessageThread(int receivePort, const juce::String& sendIp, int sendPort);

  bool isRunning() const { return running; }
  bool hasError() const { return startFailed; }
  const juce::String& getLastError() const { return lastError; }
  int getReceivePort() const { return receivePort; }
  const juce::String& getSendIp() const { return sendIp; }
  int getSendPort() const { return sendPort; }
  // Local port of the feedback socket; -1 while stopped.
  int getFeedbackSourcePort() const;
  // Received messages not yet applied (plus one while a drain is posted).
  size_t pendingInbound() const;
  // The 100 ms timer that calls timerCallback (tests drive ticks by hand).
  juce::Timer& getFeedbackTimer();

  // ---- table conversions (message thread) ----
  float getCurrentValue(int index) const;
  void applyEntryValue(int index, float value);

  // ---- inbound (message thread) ----
  void handleNumberMessage(const juce::String& address, float value);
  void handleStringMessage(const juce::String& address, const juce::String& value);
  void handleVideoOsc(const juce::String& address, float value);
  // Applies up to kDrainBatch received messages; posts itself again while
  // more wait.
  void drainInbound();

  // ---- feedback (message thread): one tick ----
  void timerCallback();

  struct Counters
  {
    std::atomic<uint64_t> datagrams{0};       // read from the socket and handled
    std::atomic<uint64_t> refusedSenders{0};  // not loopback, not the target
    std::atomic<uint64_t> ownFeedback{0};     // our own feedback coming back
    std::atomic<uint64_t> malformed{0};       // dropped whole
    std::atomic<uint64_t> nonFinite{0};       // NaN/infinity messages dropped
    std::atomic<uint64_t> ringFull{0};        // messages dropped on a full ring
    std::atomic<uint64_t> commandsHeldBack{0}; // commands not pushed: ring low
    std::atomic<uint64_t> feedbackDatagrams{0}; // written whole
    std::atomic<uint64_t> feedbackWriteFailures{0};
  };
  Counters counters;

  // Seam for tests: writes one feedback datagram in place of the socket and
  // says whether it went out whole. Unset: the feedback socket writes it.
  std::function<bool(const uint8_t* data, size_t size)> writeFeedback;

  LarkspanJuceProcessor& processor;
  OscAddressMap addressMap;

  // ---- caches and echo flags (message thread; reset by start) ----
  float lastSentValue[sorvane::osc::kTableCacheSlots];
  bool echoFlag[sorvane::osc::kTableCacheSlots];
  float lastSentBpm;
  int lastSentBpi, lastSentBeat, lastSentStatus, lastSentUserCount;
  float lastSentSampleRate;
  juce::String lastSentCodec;
  float remoteUserLastSent[sorvane::osc::kRemoteUsers][4];
  float remoteChannelLastSent[sorvane::osc::kRemoteUsers][sorvane::osc::kRemoteChannels][4];
  bool remoteUserEcho[sorvane::osc::kRemoteUsers][3];
  bool remoteChannelEcho[sorvane::osc::kRemoteUsers][sorvane::osc::kRemoteChannels][4];
  sorvane::osc::RosterNames lastRoster; // what the names last sent say
  float lastSentVideoActive;

  struct RemoteAddresses; // the feedback's fixed addresses (osc_server_internal.h)

private:
  struct Life
  {
    std::atomic<bool> alive{true};
    std::recursive_mutex guard; // held by a tick, a drain or a posted start
  };
  class Receiver;
  class FeedbackTimer;

  void resetCaches();
  void closeSockets();
  void discardInbound();
  void receiveDatagram(const uint8_t* data, size_t size, const juce::String& ip, int port);
  void scheduleDrain();
  bool pushCommand(larkspan::SessionCommand&& command);
  void handleRemote(const juce::String& rest, float value);
  bool writeDatagram(const uint8_t* data, size_t size);

  // Feedback steps (osc_feedback.cpp).
  void copyRoster();
  void addTableEntries(sorvane::osc::FeedbackBatch& batch);
  void addSessionReadouts(sorvane::osc::FeedbackBatch& batch);
  void addLocalMeters(sorvane::osc::FeedbackBatch& batch);
  bool addRosterNames(sorvane::osc::FeedbackBatch& batch);
  void sendDirtyRemoteUsers(sorvane::osc::FeedbackBatch& batch);
  void addRemoteMeters(sorvane::osc::FeedbackBatch& batch);
  void addVideoState(sorvane::osc::FeedbackBatch& batch);

  std::shared_ptr<Life> life = std::make_shared<Life>();
  std::unique_ptr<juce::Timer> timer;
  std::unique_ptr<juce::DatagramSocket> receiveSocket, sendSocket;
  std::unique_ptr<Receiver> receiver;
  // The feedback is written by our own OSC writer onto sendSocket, whose
  // port the sender filter knows.
  juce::String targetAddress; // numeric, as the socket writes to it
  bool senderConnected = false;
  sorvane::osc::FeedbackBatch feedbackBatch;
  sorvane::osc::SenderFilter filter;
  std::unique_ptr<larkspan::SpscRing<sorvane::osc::InboundItem, sorvane::osc::kInboundSlots>> inbound;
  std::atomic<bool> drainPosted{false};

  bool running = false, startFailed = false;
  juce::String lastError;
  int receivePort = 9000;
  juce::String sendIp{"127.0.0.1"};
  int sendPort = 9001;

  // Looked up once: the table's parameters, the remote slots' parameters
  // (volume, pan, mute, solo per slot) and their raw values.
  std::vector<juce::RangedAudioParameter*> entryParameter;
  juce::RangedAudioParameter* remoteParameter[sorvane::osc::kRemoteUsers][4] = {};
  std::atomic<float>* remoteRaw[sorvane::osc::kRemoteUsers][4] = {};

  // Feedback addresses, tokenised once.
  std::unique_ptr<RemoteAddresses> feedbackAddresses;

  // The tick's copy of the first 16 roster entries (storage reused) and
  // the remote slot standing for each position (-1: none).
  std::vector<NJClient::RemoteUserInfo> rosterCopy;
  int rosterCount = 0;
  int slotOfPosition[sorvane::osc::kRemoteUsers] = {};
  sorvane::osc::RosterNames pendingRoster;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OscServer)
};
