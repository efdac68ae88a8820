/*
 * Runs the UDP side of the control server: it opens and closes the sockets, filters and parses
 * what arrives, and writes feedback datagrams. The Receiver thread puts decoded messages on the
 * inbound ring, and a call posted to the message thread takes them off and hands them to the
 * handlers. The shared life object, with its flag and lock, lets posted calls and timer ticks find
 * out whether the server still exists. start always closes the previous connection first, and sets
 * up the sender filter before the receive thread runs.
 */
#include "control/osc_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "control/osc_server_internal.h"
#include "plugin/processor.h"

namespace sorvane::osc
{

bool parseIpv4(const juce::String& text, uint32_t& address)
{
  if (text == "localhost")
  {
    address = 0x7f000001u;
    return true;
  }
  in_addr a{};
  if (text.isEmpty() || text.length() > 15 || inet_pton(AF_INET, text.toRawUTF8(), &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

// The address is tested first, so a foreign host is Refused whatever its port. ownPort is the port
// the feedback socket sends from: a datagram from there is the server's own output coming back, as
// happens when the target is its own receive port.
SenderVerdict checkSender(const SenderFilter& filter, uint32_t source, int sourcePort)
{
  if (!isLoopback(source) && source != filter.target) return SenderVerdict::Refused;
  if (sourcePort == filter.ownPort) return SenderVerdict::OwnFeedback;
  return SenderVerdict::Accepted;
}

} // namespace sorvane::osc

using namespace sorvane::osc;

// Reads datagrams until told to stop. The socket is woken by a shutdown of
// its descriptor; the 100 ms wait only bounds a missed wake-up.
class OscServer::Receiver : public juce::Thread
{
public:
  explicit Receiver(OscServer& s) : juce::Thread("OscReceive"), server(s), buffer(kMaxDatagramBytes) {}
  ~Receiver() override { stop(); }

  void stop()
  {
    // The exit flag must be set before the two wake-ups, or the thread could wake, see no request
    // and wait again. notify ends the 20 ms pause in run, and the shutdown ends the wait on the
    // socket.
    signalThreadShouldExit();
    notify();
    if (server.receiveSocket != nullptr) ::shutdown(server.receiveSocket->getRawSocketHandle(), SHUT_RDWR);
    // A timed stop would kill the thread; it ends within one wait.
    waitForThreadToExit(-1);
  }

  void run() override
  {
    // This reference stays valid because closeSockets joins the thread before it frees the socket.
    auto& socket = *server.receiveSocket;
    while (!threadShouldExit())
    {
      const int ready = socket.waitUntilReady(true, 100);
      if (threadShouldExit()) break;
      if (ready < 0)
      {
        // An error can come back at once on every call, so the pause keeps the loop from spinning.
        wait(20);
        continue;
      }
      if (ready == 0) continue;
      juce::String ip;
      int port = 0;
      const int n = socket.read(buffer.data(), (int)buffer.size(), false, ip, port);
      if (n > 0) server.receiveDatagram(buffer.data(), (size_t)n, ip, port);
    }
  }

private:
  OscServer& server;
  std::vector<uint8_t> buffer;
};

// The feedback timer. It reaches the server only through the shared
// liveness flag, under the lock beside it, so a tick never meets a server
// being destroyed on another thread.
class OscServer::FeedbackTimer : public juce::Timer
{
public:
  FeedbackTimer(std::shared_ptr<Life> l, OscServer* s) : life(std::move(l)), server(s) {}
  ~FeedbackTimer() override { stopTimer(); }
  void timerCallback() override
  {
    const std::lock_guard<std::recursive_mutex> lock(life->guard);
    if (life->alive.load(std::memory_order_acquire)) server->timerCallback();
  }

private:
  std::shared_ptr<Life> life;
  OscServer* server;
};

// Looks up parameters and encodes the feedback addresses once, so that ticks need not build
// strings for them. No socket is opened here and the timer is not started; start does both.
OscServer::OscServer(LarkspanJuceProcessor& owner)
  : processor(owner), inbound(std::make_unique<larkspan::SpscRing<InboundItem, kInboundSlots>>())
{
  addressMap.buildMap();
  timer = std::make_unique<FeedbackTimer>(life, this);

  // Kept in step with addressMap.entries: index n in one belongs to index n in the other, so an
  // entry without a parameter still takes a place, as nullptr.
  for (const auto& e : addressMap.entries)
    entryParameter.push_back(e.paramId.isEmpty() ? nullptr : processor.parameters.getParameter(e.paramId));
  const char* const families[4] = {"remoteVol_", "remotePan_", "remoteMute_", "remoteSolo_"};
  for (int s = 0; s < kRemoteUsers; ++s)
    for (int k = 0; k < 4; ++k)
    {
      const juce::String id = families[k] + juce::String(s);
      remoteParameter[s][k] = processor.parameters.getParameter(id);
      remoteRaw[s][k] = processor.parameters.getRawParameterValue(id);
    }

  feedbackAddresses = std::make_unique<RemoteAddresses>();
  auto& a = *feedbackAddresses;
  for (const auto& e : addressMap.entries)
    a.table.emplace_back(e.address);
  const char* const leaves[RemoteAddresses::LeafCount] = {"/name", "/volume", "/volume/db", "/pan",
                                                          "/mute", "/solo",   "/vu/left",   "/vu/right"};
  // Both lists are flat, with the leaf varying fastest: leaf l of user u is at u * LeafCount + l,
  // and that of channel c at (u * kRemoteChannels + c) * LeafCount + l. Numbers in addresses start
  // at 1 and parameter ids at 0, so remoteVol_0 goes with "/Larkspan/remote/1/volume".
  for (int u = 0; u < kRemoteUsers; ++u)
  {
    const juce::String user = "/Larkspan/remote/" + juce::String(u + 1);
    for (const char* leaf : leaves)
      a.users.emplace_back(user + leaf);
    for (int c = 0; c < kRemoteChannels; ++c)
      for (const char* leaf : leaves)
        a.channels.emplace_back(user + "/ch/" + juce::String(c + 1) + leaf);
  }

  rosterCopy.resize(kRemoteUsers);
  resetCaches();
}

OscServer::~OscServer()
{
  // Cleared before taking the lock, so a tick or posted call that gets the lock afterwards sees
  // the flag and does nothing.
  life->alive.store(false, std::memory_order_release);
  {
    // A tick or drain running on the message thread ends before anything
    // is torn down.
    const std::lock_guard<std::recursive_mutex> lock(life->guard);
    timer->stopTimer();
  }
  // This uses the timer, so it has to run before the timer is given away below.
  closeSockets();

  // The timer may only be deleted where timers are called (a call already
  // picked may still be on its way); it is stopped and reaches nothing.
  auto* mm = juce::MessageManager::getInstanceWithoutCreating();
  if (mm == nullptr || mm->isThisTheMessageThread() || mm->currentThreadHasLockedMessageManager())
    timer.reset();
  else
  {
    // The posted function must be copyable, which a captured unique_ptr would prevent; hence the
    // move into a shared_ptr.
    std::shared_ptr<juce::Timer> keep(std::move(timer));
    juce::MessageManager::callAsync([keep] {});
  }
}

// Puts the caches back to their unsent marks and drops pending echo flags, so nothing remembered
// from an earlier connection counts as known to the new target. The multi-dimensional arrays are
// filled as one run from their first element, so the counts here must match their declared sizes.
void OscServer::resetCaches()
{
  std::fill(std::begin(lastSentValue), std::end(lastSentValue), kUnsent);
  std::fill(std::begin(echoFlag), std::end(echoFlag), false);
  lastSentBpm = -1.0f;
  lastSentBpi = -1;
  lastSentBeat = -1;
  lastSentStatus = -999;
  lastSentUserCount = -1;
  lastSentSampleRate = -1.0f;
  lastSentCodec = {};
  std::fill(&remoteUserLastSent[0][0], &remoteUserLastSent[0][0] + kRemoteUsers * 4, kUnsent);
  std::fill(&remoteChannelLastSent[0][0][0], &remoteChannelLastSent[0][0][0] + kRemoteUsers * kRemoteChannels * 4,
            kUnsent);
  std::fill(&remoteUserEcho[0][0], &remoteUserEcho[0][0] + kRemoteUsers * 3, false);
  std::fill(&remoteChannelEcho[0][0][0], &remoteChannelEcho[0][0][0] + kRemoteUsers * kRemoteChannels * 4, false);
  lastRoster = RosterNames{};
  lastSentVideoActive = -1.0f;
}

// Also serves as cleanup after a start that failed halfway, so the receiver and either socket may
// be null. The receive thread is joined before the filter and sockets are reset, because it reads
// them without a lock. Items already on the ring stay there; discardInbound removes those.
void OscServer::closeSockets()
{
  timer->stopTimer();
  if (receiver != nullptr)
  {
    receiver->stop();
    receiver.reset();
  }
  targetAddress = {};
  sendSocket.reset();
  receiveSocket.reset();
  filter = {};
  running = false;
  senderConnected = false;
}

// Takes the consumer's side of the ring, so it must not run at the same time as drainInbound.
void OscServer::discardInbound()
{
  while (inbound->peek() != nullptr)
    inbound->consume();
}

// Returns true only with both sockets bound, the thread started and the timer running. On failure
// everything is closed again and lastError holds the text, while the requested ports and address
// stay stored.
bool OscServer::start(int newReceivePort, const juce::String& newSendIp, int newSendPort)
{
  closeSockets();
  receivePort = newReceivePort;
  sendIp = newSendIp;
  sendPort = newSendPort;

  auto fail = [this](const juce::String& text) {
    closeSockets();
    startFailed = true;
    lastError = text;
    return false;
  };
  const juce::String bindError = "Failed to bind port " + juce::String(receivePort);
  const juce::String senderError = "Failed to connect sender to " + sendIp + ":" + juce::String(sendPort);

  // Checked before any socket: the framework asserts on such ports, and a
  // host name would be looked up, blocking, on every tick while it fails.
  if (receivePort < 1 || receivePort > 65535) return fail(bindError);
  uint32_t target = 0;
  if (sendPort < 1 || sendPort > 65535 || !parseIpv4(sendIp, target)) return fail(senderError);

  // A loopback target means a local surface: nobody else need reach us.
  const juce::String bindAddress = isLoopback(target) ? juce::String("127.0.0.1") : juce::String();
  // Without SO_REUSEADDR: two such UDP sockets would share the port
  // silently, the later one taking the datagrams.
  receiveSocket = std::make_unique<juce::DatagramSocket>(false);
  receiveSocket->setEnablePortReuse(false);
  if (!receiveSocket->bindToPort(receivePort, bindAddress)) return fail(bindError);

  sendSocket = std::make_unique<juce::DatagramSocket>(true);
  sendSocket->setEnablePortReuse(false);
  in_addr t{};
  t.s_addr = htonl(target);
  char targetText[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &t, targetText, sizeof(targetText));
  // Port 0 lets the system pick a free one. The number is known only after the bind, which is why
  // ownPort is read from the socket further down.
  if (!sendSocket->bindToPort(0, bindAddress)) return fail(senderError);
  targetAddress = targetText;

  filter.target = target;
  filter.ownPort = sendSocket->getBoundPort();
  // With the old thread joined and the new one not yet started, nothing can push here, so
  // leftovers of the previous connection cannot be applied to this one.
  discardInbound();
  receiver = std::make_unique<Receiver>(*this);
  if (!receiver->startThread()) return fail(bindError);

  senderConnected = true;
  startFailed = false;
  lastError = {};
  running = true;
  // Done before the timer starts, so the first tick already compares against empty caches.
  resetCaches();
  timer->startTimer(kFeedbackIntervalMs);
  return true;
}

void OscServer::stop()
{
  closeSockets();
  discardInbound();
}

// Returns before the start has happened, so its result is not available to the caller. The
// settings are captured by value, and the life object is held by the call itself because the
// server may be gone when it runs.
void OscServer::startOnMessageThread(int newReceivePort, const juce::String& newSendIp, int newSendPort)
{
  auto keep = life;
  OscServer* self = this;
  juce::MessageManager::callAsync([keep, self, newReceivePort, newSendIp, newSendPort] {
    const std::lock_guard<std::recursive_mutex> lock(keep->guard);
    if (keep->alive.load(std::memory_order_acquire)) self->start(newReceivePort, newSendIp, newSendPort);
  });
}

// A posted drain counts as one more: 3 items with a drain on its way give 4. The two parts are
// read one after the other, so the sum is a snapshot while other threads work.
size_t OscServer::pendingInbound() const
{
  return inbound->size() + (drainPosted.load(std::memory_order_acquire) ? 1 : 0);
}

juce::Timer& OscServer::getFeedbackTimer() { return *timer; }

int OscServer::getFeedbackSourcePort() const { return sendSocket != nullptr ? sendSocket->getBoundPort() : -1; }

// Runs on the receive thread and goes from sender check to parsing to ring, with a counter for
// each reason to drop something. A refused or malformed datagram is dropped whole, while a
// non-finite number or a full ring costs just that message. Messages whose first argument is
// missing or of another type are passed over without a count.
void OscServer::receiveDatagram(const uint8_t* data, size_t size, const juce::String& ip, int port)
{
  // Counted once everything the datagram carried is on the ring.
  struct Count
  {
    std::atomic<uint64_t>& n;
    ~Count() { n.fetch_add(1, std::memory_order_release); }
  } count{counters.datagrams};

  uint32_t source = 0;
  const SenderVerdict verdict = parseIpv4(ip, source) ? checkSender(filter, source, port) : SenderVerdict::Refused;
  if (verdict != SenderVerdict::Accepted)
  {
    (verdict == SenderVerdict::OwnFeedback ? counters.ownFeedback : counters.refusedSenders)
      .fetch_add(1, std::memory_order_relaxed);
    return;
  }

  // The receive thread's scratch list (only this thread parses).
  thread_local std::vector<Message> messages;
  if (parsePacket(data, size, messages) != PacketError::None)
  {
    counters.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  bool pushed = false;
  for (const Message& m : messages)
  {
    if (m.kind == FirstArgument::NonFinite)
    {
      counters.nonFinite.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (m.kind != FirstArgument::Number && m.kind != FirstArgument::String) continue;
    InboundItem* item = inbound->producer_slot();
    if (item == nullptr)
    {
      counters.ringFull.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The parsed views point into the receive buffer, which the next read overwrites, so address
    // and text are copied into the item. The parser's limit of 127 address bytes is what lets the
    // length fit in a uint8_t.
    std::memcpy(item->address, m.address.data(), m.address.size());
    item->address[m.address.size()] = 0;
    item->addressLength = (uint8_t)m.address.size();
    item->isString = m.kind == FirstArgument::String;
    item->number = m.number;
    if (item->isString)
      item->text.assign(m.text.data(), m.text.size());
    else
      item->text.clear();
    // Published only after all fields are filled, since the consumer may read the item from this
    // moment on.
    inbound->commit();
    pushed = true;
  }
  if (pushed) scheduleDrain();
}

void OscServer::scheduleDrain()
{
  // Whoever turns the flag from false to true posts the call; others return. Ten datagrams
  // arriving before the drain runs thus cost one posted call.
  if (drainPosted.exchange(true, std::memory_order_acq_rel)) return;
  auto keep = life;
  OscServer* self = this;
  const bool posted = juce::MessageManager::callAsync([keep, self] {
    const std::lock_guard<std::recursive_mutex> lock(keep->guard);
    if (keep->alive.load(std::memory_order_acquire)) self->drainInbound();
  });
  // Without this, a post that failed would leave the flag set and block every later drain.
  if (!posted) drainPosted.store(false, std::memory_order_release);
}

// Handles at most kDrainBatch items per call, so a flood of messages cannot hold the message
// thread; the rest gets a newly posted call. While the server is not running, items are removed
// without being handled.
void OscServer::drainInbound()
{
  for (int i = 0; i < kDrainBatch; ++i)
  {
    InboundItem* item = inbound->peek();
    if (item == nullptr) break;
    if (running)
    {
      const juce::String address = juce::String::fromUTF8(item->address, item->addressLength);
      if (item->isString)
        handleStringMessage(address, juce::String::fromUTF8(item->text.data(), (int)item->text.size()));
      else
        handleNumberMessage(address, item->number);
    }
    // The slot goes back to the receive thread here, so the item must not be touched afterwards.
    inbound->consume();
  }
  // Cleared before looking again, so an item pushed meanwhile is never
  // left without a drain on its way.
  drainPosted.store(false, std::memory_order_seq_cst);
  if (!inbound->empty()) scheduleDrain();
}

// Keeps the last kCommandSlotsKeptFree places of the queue out of reach for commands sent through
// here: with exactly that many left, the command is held back. A false return means it was not
// queued.
bool OscServer::pushCommand(larkspan::SessionCommand&& command)
{
  if (processor.commandQueue.write_available() <= kCommandSlotsKeptFree)
  {
    counters.commandsHeldBack.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return processor.commandQueue.try_push(std::move(command));
}

// Counts as written only if the socket took all bytes, so a short write is a failure. When
// writeFeedback is set it replaces the socket completely and its answer decides.
bool OscServer::writeDatagram(const uint8_t* data, size_t size)
{
  const bool ok = writeFeedback ? writeFeedback(data, size)
                                : sendSocket != nullptr &&
                                    sendSocket->write(targetAddress, sendPort, data, (int)size) == (int)size;
  (ok ? counters.feedbackDatagrams : counters.feedbackWriteFailures).fetch_add(1, std::memory_order_relaxed);
  return ok;
}
