// The licence rendezvous: the server's licence prompt reaches the user with
// clientLock free, ends on an answer, a refusal, the deadline, an abort or
// the thread's exit request, and a shutdown racing the prompt never holds the
// session thread for long.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "plugin_test_util.h"
#include "relay_test_util.h"
#include "support/ninjam_server.h"

using relay_test::EngineThread;
using sorvane_test::NinjamServer;
using sorvane_test::WaitUntil;

namespace
{

// Another thread than the caller can take the lock right now.
bool freeForOthers(const juce::CriticalSection& lock)
{
  bool got = false;
  std::thread other([&] {
    got = lock.tryEnter();
    if (got) lock.exit();
  });
  other.join();
  return got;
}

void refuseAsReleaseDoes(LarkspanJuceProcessor& p)
{
  {
    std::lock_guard<std::mutex> lock(p.licenseMutex);
    p.licenseResponse.store(-1);
  }
  p.licenseCondition.notify_all();
}

void connect(LarkspanJuceProcessor& p, const NinjamServer& server, const char* user)
{
  const juce::ScopedLock lock(p.clientLock);
  p.njClient->Connect(server.address().c_str(), user, "");
}

void disconnect(LarkspanJuceProcessor& p)
{
  const juce::ScopedLock lock(p.clientLock);
  p.njClient->Disconnect();
}

enum class Answer
{
  Accept,        // after 200 ms
  Refuse,
  None,          // the deadline ends it
  Shutdown,      // the session thread is stopped at the prompt
  ListenOnly,    // no prompt at all
};

TEST(LicenceThread, PromptThroughTheServer)
{
  struct Case
  {
    const char* name;
    Answer answer;
    int depth; // how often the pass holds clientLock
    bool accepted;
    int response; // licenseResponse afterwards
  } cases[] = {
    {"accepted after 200 ms", Answer::Accept, 1, true, 1},
    {"accepted, lock held twice by the pass", Answer::Accept, 2, true, 1},
    {"refused", Answer::Refuse, 1, false, -1},
    {"no answer before the deadline", Answer::None, 1, false, -1},
    {"shutdown at the prompt", Answer::Shutdown, 2, false, -1},
    {"listen-only visit", Answer::ListenOnly, 1, true, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NinjamServer::Options o;
    o.license = "be nice\r\nline \x01two";
    NinjamServer server(o);
    ASSERT_TRUE(server.ok());
    LarkspanJuceProcessor p;
    relay_test::installRelay(p);
    p.licenseTimeoutMs = c.answer == Answer::None ? 150 : 30000;
    p.prelistenActive = c.answer == Answer::ListenOnly;
    EngineThread t(p, c.depth);
    connect(p, server, "erin");
    t.startThread();

    if (c.answer != Answer::ListenOnly)
    {
      ASSERT_TRUE(WaitUntil([&] { return p.licensePending.load(); }));
      juce::String text;
      uint64_t prompt = 0;
      ASSERT_TRUE(readLicensePrompt(p, text, prompt));
      EXPECT_EQ(text, juce::String::fromUTF8("be nice\nline two"));
      // The pass waits with clientLock free for the window's other users.
      EXPECT_TRUE(freeForOthers(p.clientLock));
      // An answer meant for an earlier prompt does not count.
      EXPECT_FALSE(answerLicensePrompt(p, prompt - 1, true));
      switch (c.answer)
      {
      case Answer::Accept:
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(p.licensePending.load());
        EXPECT_TRUE(answerLicensePrompt(p, prompt, true));
        break;
      case Answer::Refuse: EXPECT_TRUE(answerLicensePrompt(p, prompt, false)); break;
      case Answer::Shutdown:
        t.signalThreadShouldExit();
        refuseAsReleaseDoes(p);
        EXPECT_TRUE(t.waitForThreadToExit(1000));
        break;
      default: break;
      }
    }
    if (c.answer != Answer::Shutdown)
    {
      const int id = server.WaitForClient(1);
      ASSERT_GE(id, 0);
      ASSERT_TRUE(server.WaitForLogin(id));
      EXPECT_EQ((server.Client(id).login.caps & 1u) != 0, c.accepted);
      if (c.accepted)
      {
        ASSERT_TRUE(WaitUntil([&] { return t.status.load() == 0; }));
        EXPECT_TRUE(server.Client(id).logged_in);
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return !p.licensePending.load(); }));
    EXPECT_EQ(p.licenseResponse.load(), c.response);
    EXPECT_EQ(p.licensePromptSeq.load(), c.answer == Answer::ListenOnly ? 0u : 1u);
    // The pass holds clientLock again after the prompt and lets it go whole.
    EXPECT_TRUE(t.stopThread(5000));
    EXPECT_TRUE(freeForOthers(p.clientLock));
    disconnect(p);
  }
}

TEST(LicenceThread, ShutdownRacingThePromptStopsTheThreadAtOnce)
{
  NinjamServer::Options o;
  o.license = "terms";
  NinjamServer server(o);
  ASSERT_TRUE(server.ok());
  LarkspanJuceProcessor p;
  relay_test::installRelay(p);

  for (int i = 0; i < 30; i++)
  {
    SCOPED_TRACE(i);
    resetLicenseAbort(p); // a new preparation's thread
    EngineThread t(p);
    connect(p, server, "racer");
    t.startThread();
    // Before, at and after the prompt's arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 10 * 2));
    switch (i % 3)
    {
    case 0: // releaseResources: exit first, then the refusal
      t.signalThreadShouldExit();
      refuseAsReleaseDoes(p);
      break;
    case 1: // the same through the relay's abort
      t.signalThreadShouldExit();
      abortLicensePrompt(p);
      break;
    default: // refusal first, then the exit request
      refuseAsReleaseDoes(p);
      t.signalThreadShouldExit();
      break;
    }
    EXPECT_TRUE(t.waitForThreadToExit(1000));
    EXPECT_FALSE(p.licensePending.load());
    disconnect(p);
  }

  // Still answered normally by a new thread afterwards.
  resetLicenseAbort(p);
  EngineThread t(p);
  connect(p, server, "after");
  t.startThread();
  ASSERT_TRUE(WaitUntil([&] { return p.licensePending.load(); }));
  juce::String text;
  uint64_t prompt = 0;
  ASSERT_TRUE(readLicensePrompt(p, text, prompt));
  EXPECT_TRUE(answerLicensePrompt(p, prompt, true));
  ASSERT_TRUE(WaitUntil([&] { return t.status.load() == 0; }));
  EXPECT_TRUE(t.stopThread(5000));
  disconnect(p);
}

// The callback called straight from a thread, for what the server cannot
// easily stage.
class PromptThread : public juce::Thread
{
public:
  PromptThread(LarkspanJuceProcessor& p, int depth, const char* text = "text")
    : juce::Thread("NinjamRun"), p(p), depth(depth), text(text)
  {
  }
  ~PromptThread() override
  {
    letGo = true;
    stopThread(5000);
  }
  void run() override
  {
    while (!go) juce::Thread::sleep(1);
    for (int i = 0; i < depth; i++) p.clientLock.enter();
    result = sorvaneLicenseCallback(&p, text);
    returned = true;
    while (!letGo) juce::Thread::sleep(1);
    for (int i = 0; i < depth; i++)
    {
      p.clientLock.exit();
      levelsLeft = depth - 1 - i;
      while (i + 1 < depth && !letGoMore) juce::Thread::sleep(1);
    }
  }

  LarkspanJuceProcessor& p;
  const int depth;
  const char* text;
  std::atomic<int> result{-1};
  std::atomic<bool> go{true}, returned{false}, letGo{false}, letGoMore{false};
  std::atomic<int> levelsLeft{-1};
};

TEST(LicenceThread, RendezvousEdgeCases)
{
  {
    SCOPED_TRACE("a lock held twice is released twice and retaken twice");
    LarkspanJuceProcessor p;
    PromptThread t(p, 2);
    t.startThread();
    ASSERT_TRUE(WaitUntil([&] { return p.licensePending.load(); }));
    EXPECT_TRUE(freeForOthers(p.clientLock));
    EXPECT_TRUE(answerLicensePrompt(p, p.licensePromptSeq.load(), true));
    ASSERT_TRUE(WaitUntil([&] { return t.returned.load(); }));
    EXPECT_EQ(t.result.load(), 1);
    EXPECT_FALSE(freeForOthers(p.clientLock));
    t.letGo = true;
    ASSERT_TRUE(WaitUntil([&] { return t.levelsLeft.load() == 1; }));
    EXPECT_FALSE(freeForOthers(p.clientLock)); // one level still held
    t.letGoMore = true;
    ASSERT_TRUE(t.waitForThreadToExit(5000));
    EXPECT_TRUE(freeForOthers(p.clientLock));
  }
  {
    SCOPED_TRACE("an abort stays set until the next thread, which is asked again");
    LarkspanJuceProcessor p;
    abortLicensePrompt(p);
    PromptThread refused(p, 1);
    refused.letGo = true;
    refused.startThread();
    ASSERT_TRUE(refused.waitForThreadToExit(5000));
    EXPECT_EQ(refused.result.load(), 0);
    EXPECT_EQ(p.licensePromptSeq.load(), 0u); // no prompt was shown
    EXPECT_EQ(p.licenseResponse.load(), -1);

    resetLicenseAbort(p);
    PromptThread asked(p, 1);
    asked.letGo = true;
    asked.startThread();
    ASSERT_TRUE(WaitUntil([&] { return p.licensePending.load(); }));
    EXPECT_TRUE(answerLicensePrompt(p, p.licensePromptSeq.load(), true));
    ASSERT_TRUE(asked.waitForThreadToExit(5000));
    EXPECT_EQ(asked.result.load(), 1);
  }
  {
    SCOPED_TRACE("a late answer to the previous prompt is ignored");
    LarkspanJuceProcessor p;
    p.licenseTimeoutMs = 50;
    PromptThread first(p, 1);
    first.letGo = true;
    first.startThread();
    ASSERT_TRUE(first.waitForThreadToExit(5000));
    EXPECT_EQ(first.result.load(), 0);
    const uint64_t old = p.licensePromptSeq.load();
    EXPECT_FALSE(answerLicensePrompt(p, old, true)); // nothing waits

    p.licenseTimeoutMs = 30000;
    PromptThread second(p, 1, nullptr);
    second.letGo = true;
    second.startThread();
    ASSERT_TRUE(WaitUntil([&] { return p.licensePending.load(); }));
    juce::String text = "x";
    uint64_t prompt = 0;
    ASSERT_TRUE(readLicensePrompt(p, text, prompt));
    EXPECT_TRUE(text.isEmpty()); // a null text reads as empty
    EXPECT_EQ(prompt, old + 1);
    EXPECT_FALSE(answerLicensePrompt(p, old, true));
    EXPECT_TRUE(p.licensePending.load());
    EXPECT_TRUE(answerLicensePrompt(p, prompt, false));
    EXPECT_FALSE(answerLicensePrompt(p, prompt, true)); // answered already
    ASSERT_TRUE(second.waitForThreadToExit(5000));
    EXPECT_EQ(second.result.load(), 0);
  }
  {
    SCOPED_TRACE("exit requested before the prompt: refused at once");
    LarkspanJuceProcessor p;
    PromptThread t(p, 1);
    t.letGo = true;
    t.go = false;
    t.startThread();
    t.signalThreadShouldExit();
    t.go = true;
    ASSERT_TRUE(t.waitForThreadToExit(5000));
    EXPECT_EQ(t.result.load(), 0);
    EXPECT_EQ(p.licensePromptSeq.load(), 0u);
  }
  {
    SCOPED_TRACE("the exit request alone ends a waiting prompt");
    LarkspanJuceProcessor p;
    PromptThread t(p, 1);
    t.letGo = true;
    t.startThread();
    ASSERT_TRUE(WaitUntil([&] { return p.licensePending.load(); }));
    t.signalThreadShouldExit(); // no refusal stored, nothing notified
    EXPECT_TRUE(t.waitForThreadToExit(1000));
    EXPECT_EQ(t.result.load(), 0);
    EXPECT_EQ(p.licenseResponse.load(), -1);
    EXPECT_FALSE(p.licensePending.load());
  }
  {
    SCOPED_TRACE("a caller that does not hold clientLock");
    LarkspanJuceProcessor p;
    PromptThread t(p, 0);
    t.letGo = true;
    t.startThread();
    ASSERT_TRUE(WaitUntil([&] { return p.licensePending.load(); }));
    EXPECT_TRUE(answerLicensePrompt(p, p.licensePromptSeq.load(), true));
    ASSERT_TRUE(t.waitForThreadToExit(5000));
    EXPECT_EQ(t.result.load(), 1);
    EXPECT_TRUE(freeForOthers(p.clientLock));
  }
}

} // namespace

// Hosts prepare again on every change of rate or block size, often without
// a release in between: the prompt of a licensed room still reaches the
// user through the session thread that preparation started.
TEST(LicenceThread, PromptReachesTheUserAfterTheHostPreparesAgain)
{
  struct Case
  {
    const char* name;
    std::function<void(LarkspanJuceProcessor&)> again;
  } cases[] = {
    {"prepared twice", [](LarkspanJuceProcessor& p) { p.prepareToPlay(44100.0, 256); }},
    {"prepared three times",
     [](LarkspanJuceProcessor& p) {
       p.prepareToPlay(44100.0, 256);
       p.prepareToPlay(48000.0, 512);
     }},
    {"released, then prepared",
     [](LarkspanJuceProcessor& p) {
       p.releaseResources();
       p.prepareToPlay(48000.0, 512);
     }},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NinjamServer::Options o;
    o.license = "play nicely";
    NinjamServer server(o);
    ASSERT_TRUE(server.ok());
    sorvane_test::PluginHarness h; // prepared once
    c.again(h.p());
    h.host().start();
    h.push(larkspan::ConnectCommand{server.address(), "erin", ""});

    ASSERT_TRUE(WaitUntil([&] { return h.p().licensePending.load(); }, 10000)) << "the prompt was refused unseen";
    juce::String text;
    uint64_t prompt = 0;
    ASSERT_TRUE(readLicensePrompt(h.p(), text, prompt));
    EXPECT_EQ(text, "play nicely");
    EXPECT_TRUE(answerLicensePrompt(h.p(), prompt, true));
    const int id = server.WaitForClient(1);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(server.WaitForLoggedIn(id, 10000));
    EXPECT_NE(server.Client(id).login.caps & 1u, 0u); // the licence was accepted
    EXPECT_TRUE(h.events().waitFor<larkspan::StatusChangedEvent>(
      [](const larkspan::StatusChangedEvent& e) { return e.status == 0; }, 0, 10000));
  }
}
